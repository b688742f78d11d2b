// The raw-input child on the test display: started by the channel as the real program, it turns
// key and button transitions of the "Xvfb keyboard" and "Xvfb mouse" devices into records with
// those devices' handles, and synthetic (XTest) input into records of the null handle; it
// switches raw input once per change; a killed child is replaced by a new one with new names
// that is asked for raw input at once; and nothing stays in shared memory after the stop.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/devices_monitor.h"
#include "engine/keys_raw.h"
#include "engine/ric.h"
#include "foundation/cli_args.h"
#include "foundation/util.h"
#include "platform/wakeup.h"
#include "tests/support/hotkeys.h"
#include "tests/support/temp_files.h"
// Xlib after the project's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;

namespace {

bool shm_exists(const std::string& name, mode_t* mode = nullptr) {
    struct stat st;
    if (stat(("/dev/shm" + name).c_str(), &st) != 0) return false;
    if (mode) *mode = st.st_mode & 0777;
    return true;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

int no_push(uint32_t) { return 1; }

struct RawInputChild : ::testing::Test {
    static temp_dir* dir;
    static std::string program;
    static Display* dpy;
    static int keyboard_id, mouse_id;
    static XDevice* keyboard;
    static XDevice* mouse;

    static int find_device(const char* name) {
        int n = 0, id = -1;
        XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
        for (int i = 0; i < n; i++)
            if (std::string(info[i].name) == name) id = info[i].deviceid;
        XIFreeDeviceInfo(info);
        return id;
    }

    static void SetUpTestSuite() {
        // The program runs from its own folder, where it writes its log.
        dir = new temp_dir("morvane-ric-desktop-");
        program = (dir->path / "Morvane").string();
        fs::copy_file(MORVANE_PROGRAM, program);
        const char* argv[] = {"Morvane"};
        cli_args_init_at(1, argv, program.c_str());
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        keyboard_id = find_device("Xvfb keyboard");
        mouse_id = find_device("Xvfb mouse");
        ASSERT_GT(keyboard_id, 0);
        ASSERT_GT(mouse_id, 0);
        keyboard = XOpenDevice(dpy, (XID)keyboard_id);
        mouse = XOpenDevice(dpy, (XID)mouse_id);
        ASSERT_NE(keyboard, nullptr);
        ASSERT_NE(mouse, nullptr);
        devices_monitor_config config = {0x8000, nullptr, 0, no_push};
        devices_monitor_spawn(&config);
        keys_raw_init(devices_monitor_describe_device);
    }
    static void TearDownTestSuite() {
        keys_raw_deinit();
        devices_monitor_kill();
        if (dpy) XCloseDisplay(dpy);
        cli_args_deinit();
        delete dir;
    }

    ric_channel ch = {};
    ric_options options = {};
    std::vector<std::string> bases;  // every channel this test made

    void SetUp() override {
        options = {program.c_str(), dir->path.c_str(), nullptr};
        start();
    }
    void TearDown() override {
        pid_t pid = ch.child.pid;
        ric_deinit(&ch);
        for (const std::string& b : bases) {
            EXPECT_FALSE(shm_exists(b + ".shm.1")) << b;
            EXPECT_FALSE(shm_exists(b + ".shm.2")) << b;
        }
        if (pid > 0) {
            EXPECT_NE(kill(pid, 0), 0);
        }
    }
    void start() {
        ric_init(&ch, &options, get_ticks_ms());
        bases.push_back(ch.names.base);
    }

    std::string log() { return read_file(dir->path / "Morvane_RawInput.log"); }
    // Waits (bounded) until the current child's log holds `what` `times` times.
    bool wait_log(const std::string& what, size_t times = 1) {
        for (int i = 0; i < 500; i++) {
            std::string text = log();
            if (text.find(std::string("producer_path: ") + ch.names.ring1) != std::string::npos &&
                count(text, what) >= times)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no \"" << what << "\" in the child's log:\n" << log();
        return false;
    }
    // Records until `n` arrived or 5 s passed, then whatever else comes within 100 ms.
    std::vector<ric_record> records(size_t n) {
        std::vector<ric_record> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool extra = false;
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            if (out.size() >= n && !extra) {
                deadline = now + std::chrono::milliseconds(100);
                extra = true;
            }
            if (now >= deadline) break;
            pollfd p = {ric_consumer_fd(&ch), POLLIN, 0};
            int ms = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            if (poll(&p, 1, ms) != 1) continue;
            ric_record batch[64];
            int32_t got;
            while ((got = ric_read(&ch, batch, 64)) > 0) out.insert(out.end(), batch, batch + got);
        }
        return out;
    }
    void raw_input_on() {
        ASSERT_TRUE(ric_set_raw_input(&ch, true));
        ASSERT_TRUE(wait_log("is_raw_input_hooked: 1"));
        records(0);  // the child's hello
    }

    static unsigned keycode(KeySym ks) { return XKeysymToKeycode(dpy, ks); }
    static void physical_key(KeySym ks, bool down) {
        XTestFakeDeviceKeyEvent(dpy, keyboard, keycode(ks), down, nullptr, 0, CurrentTime);
        XSync(dpy, False);
    }
    static void physical_button(unsigned button, bool down) {
        XTestFakeDeviceButtonEvent(dpy, mouse, button, down, nullptr, 0, CurrentTime);
        XSync(dpy, False);
    }
    static void synthetic_key(KeySym ks, bool down) {
        XTestFakeKeyEvent(dpy, keycode(ks), down, CurrentTime);
        XSync(dpy, False);
    }
    static void synthetic_button(unsigned button, bool down) {
        XTestFakeButtonEvent(dpy, button, down, CurrentTime);
        XSync(dpy, False);
    }
    static void apply(const std::vector<ric_record>& rs) {
        for (const ric_record& r : rs) {
            uint64_t device;
            uint32_t key;
            uint8_t down;
            if (ric_record_key(&r, &device, &key, &down)) keys_raw_set_down(device, key, down);
        }
    }
};
temp_dir* RawInputChild::dir = nullptr;
std::string RawInputChild::program;
Display* RawInputChild::dpy = nullptr;
int RawInputChild::keyboard_id = 0;
int RawInputChild::mouse_id = 0;
XDevice* RawInputChild::keyboard = nullptr;
XDevice* RawInputChild::mouse = nullptr;

TEST_F(RawInputChild, RingsArePrivateWhileInUse) {
    mode_t mode = 0;
    // Until the child has them mapped the names exist, for the owner only.
    ASSERT_TRUE(shm_exists(ch.names.ring1, &mode));
    EXPECT_EQ(mode, 0600u);
    ASSERT_TRUE(shm_exists(ch.names.ring2, &mode));
    EXPECT_EQ(mode, 0600u);
    ASSERT_TRUE(wait_log("producer_event opened"));
    records(0);
    EXPECT_FALSE(shm_exists(ch.names.ring1));
    EXPECT_FALSE(shm_exists(ch.names.ring2));
    std::string text = log();
    EXPECT_NE(text.find(std::string("consumer_path: ") + ch.names.ring2), std::string::npos) << text;
}

TEST_F(RawInputChild, PhysicalAndSyntheticKeysAndButtons) {
    raw_input_on();
    physical_key(XK_a, true);
    physical_key(XK_a, false);
    std::vector<ric_record> got = records(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, RIC_RECORD_KEYBOARD);
    EXPECT_EQ(got[0].device, (uint64_t)keyboard_id);
    EXPECT_EQ(got[0].vk, VK_A);
    EXPECT_EQ(got[0].code, 0x1E);
    EXPECT_EQ(got[0].down, 1);
    EXPECT_EQ(got[1].down, 0);
    physical_key(XK_Control_R, true);
    physical_key(XK_Control_R, false);
    got = records(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].vk, VK_RCTRL);
    EXPECT_EQ(got[0].code, 0xE01D);

    synthetic_key(XK_b, true);
    synthetic_key(XK_b, false);
    got = records(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].device, 0u);
    EXPECT_EQ(got[0].vk, 0x42);

    physical_button(1, true);
    physical_button(1, false);
    synthetic_button(8, true);
    synthetic_button(8, false);
    synthetic_button(4, true);  // a wheel step is no mouse key
    synthetic_button(4, false);
    got = records(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, RIC_RECORD_MOUSE);
    EXPECT_EQ(got[0].device, (uint64_t)mouse_id);
    EXPECT_EQ(got[0].code, 1);
    EXPECT_EQ(got[0].vk, 1);  // down
    EXPECT_EQ(got[1].vk, 0);
    EXPECT_EQ(got[2].device, 0u);
    EXPECT_EQ(got[2].code, 5);

    // In the key state: the physical keyboard by its name, synthetic input as virtual.
    physical_key(XK_a, true);
    synthetic_key(XK_b, true);
    std::vector<ric_record> held = records(2);
    apply(held);
    EXPECT_EQ(keys_raw_is_physical((uint64_t)keyboard_id), 1);
    EXPECT_EQ(keys_raw_is_physical(0), 0);
    morvane_hotkey_t a = make({VK_A}), b = make({0x42});
    EXPECT_TRUE(keys_raw_hotkey_down_on_physical(&a));
    EXPECT_FALSE(keys_raw_hotkey_down_on_physical(&b));
    std::string names;
    keys_raw_for_each_down_key(
        [](const keys_raw_key_info* i) {
            *static_cast<std::string*>(i->user) += std::string(i->name) + ";";
            return true;
        },
        &names);
    EXPECT_EQ(names, "Xvfb keyboard;" KEYS_RAW_VIRTUAL_NAME ";");
    physical_key(XK_a, false);
    synthetic_key(XK_b, false);
    apply(records(2));
    EXPECT_FALSE(keys_raw_hotkey_down_on_physical(&a));

    // Off: nothing more arrives.
    ASSERT_TRUE(ric_set_raw_input(&ch, false));
    ASSERT_TRUE(wait_log("is_raw_input_hooked: 0"));
    physical_key(XK_a, true);
    physical_key(XK_a, false);
    EXPECT_EQ(records(0).size(), 0u);
}

TEST_F(RawInputChild, SwitchingOnTwiceRegistersOnce) {
    for (bool on : {true, true, false}) {
        ric_record r = ric_record_switch(on);
        ASSERT_TRUE(shm_spsc_producer_write(ch.producer, &r, sizeof r));
        ASSERT_EQ(platform_wakeup_signal(ch.producer_event), 0);
    }
    ASSERT_TRUE(wait_log("is_raw_input_hooked: 0"));
    EXPECT_EQ(count(log(), "is_raw_input_hooked: 1"), 1u) << log();
}

TEST_F(RawInputChild, KilledChildIsReplacedAndAskedForRawInputAtOnce) {
    raw_input_on();
    physical_key(XK_F1, true);
    apply(records(1));
    morvane_hotkey_t f1 = make({VK_F1});
    EXPECT_TRUE(keys_raw_hotkey_down_on_physical(&f1));

    std::string old_base = ch.names.base;
    ASSERT_EQ(kill(ch.child.pid, SIGKILL), 0);
    pollfd p = {ric_child_fd(&ch), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ric_on_child_ended(&ch, get_ticks_ms());
    EXPECT_FALSE(keys_raw_hotkey_down_on_physical(&f1));  // not left down for good
    int64_t wait = ric_restart_timeout_ms(&ch, get_ticks_ms());
    ASSERT_GE(wait, 0);
    ASSERT_LE(wait, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    ASSERT_TRUE(ric_restart_if_due(&ch, get_ticks_ms()));
    bases.push_back(ch.names.base);
    EXPECT_NE(old_base, ch.names.base);
    ASSERT_TRUE(wait_log("is_raw_input_hooked: 1"));

    physical_key(XK_F1, false);
    std::vector<ric_record> got = records(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].vk, VK_F1);
    EXPECT_EQ(got[0].down, 0);
}

// The resource base of the X client that process `pid` runs (0: none), as the server tells it.
XID client_of(Display* dpy, pid_t pid) {
    XResClientIdSpec all = {0, XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(dpy, 1, &all, &n, &ids) != Success) return 0;
    XID found = 0;
    for (long i = 0; i < n; i++)
        if (XResGetClientPid(&ids[i]) == pid) found = ids[i].spec.client;
    XResClientIdsDestroy(n, ids);
    return found;
}

// The child's own X connection dropped while the server lives on (a client kill, as `xkill -id`
// does): the child says so in one plain line, with no assertion, and ends with its code for "no
// display"; it is started again once the display is usable (as the program's own connection
// tells; here it is), with new names, and raw input works again.
TEST_F(RawInputChild, AChildThatLostItsConnectionSaysSoAndIsStartedAgain) {
    raw_input_on();
    XID client = 0;
    for (int i = 0; i < 250 && !client; i++) {
        client = client_of(dpy, ch.child.pid);
        if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(client, 0u);
    XKillClient(dpy, client);
    XSync(dpy, False);
    pollfd p = {ric_child_fd(&ch), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    testing::internal::CaptureStdout();
    ric_on_child_ended(&ch, get_ticks_ms());
    const std::string parent_said = testing::internal::GetCapturedStdout();
    EXPECT_NE(parent_said.find("raw input process has no X display --> restart once the display is usable"),
              std::string::npos)
        << parent_said;
    const std::string child_said = log();
    EXPECT_EQ(count(child_said, "Morvane raw input: lost its connection to the X server " +
                                    std::string(DisplayString(dpy)) + "; raw input ends here"),
              1u)
        << child_said;
    EXPECT_EQ(child_said.find("ASSERTION"), std::string::npos) << child_said;
    EXPECT_EQ(ric_restart_timeout_ms(&ch, get_ticks_ms() + 60000), -1);  // until the display is usable

    ric_set_display_usable(&ch, true);
    int64_t wait = ric_restart_timeout_ms(&ch, get_ticks_ms());
    ASSERT_GE(wait, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    ASSERT_TRUE(ric_restart_if_due(&ch, get_ticks_ms()));
    bases.push_back(ch.names.base);
    ASSERT_TRUE(wait_log("is_raw_input_hooked: 1"));
    physical_key(XK_F2, true);
    physical_key(XK_F2, false);
    std::vector<ric_record> got = records(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].vk, VK_F2);
}

// A child started without a reachable display says so in one plain line, with no assertion, and
// ends with its code for "no display".
TEST_F(RawInputChild, AChildWithoutADisplaySaysSoInOneLine) {
    ric_deinit(&ch);
    const std::string was = getenv("DISPLAY");
    setenv("DISPLAY", ":65530", 1);  // no X server of the machine takes it
    start();
    setenv("DISPLAY", was.c_str(), 1);
    pollfd p = {ric_child_fd(&ch), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    testing::internal::CaptureStdout();
    ric_on_child_ended(&ch, get_ticks_ms());
    const std::string parent_said = testing::internal::GetCapturedStdout();
    EXPECT_NE(parent_said.find("raw input process has no X display"), std::string::npos) << parent_said;
    const std::string child_said = log();
    EXPECT_EQ(count(child_said, "Morvane raw input: cannot connect to the X server :65530; raw input ends here"), 1u)
        << child_said;
    EXPECT_EQ(child_said.find("ASSERTION"), std::string::npos) << child_said;
}

TEST_F(RawInputChild, FullRingDropsReportsAndGoesOn) {
    // Fill ring 1 in the child's place while its name still exists (before the first read).
    shm_spsc_args args = {ch.names.ring1, RIC_RING_CAPACITY};
    shm_spsc* filler = shm_spsc_producer_open(&args);
    ASSERT_NE(filler, nullptr);
    std::vector<uint8_t> zeros(RIC_RING_CAPACITY, 0);
    ASSERT_TRUE(shm_spsc_producer_write(filler, zeros.data(), (int32_t)zeros.size()));
    shm_spsc_producer_close(filler);
    ASSERT_TRUE(ric_set_raw_input(&ch, true));
    ASSERT_TRUE(wait_log("is_raw_input_hooked: 1"));

    physical_key(XK_a, true);
    physical_key(XK_a, false);
    ASSERT_TRUE(wait_log("records dropped"));
    EXPECT_EQ(records(5000).size(), 5000u);  // the filler, read as records of kind 0

    physical_key(XK_a, true);
    physical_key(XK_a, false);
    std::vector<ric_record> got = records(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, RIC_RECORD_LOST);
    EXPECT_EQ(got[0].device, 2u);
    EXPECT_EQ(got[1].kind, RIC_RECORD_KEYBOARD);
    EXPECT_EQ(got[1].down, 1);
    EXPECT_EQ(got[2].down, 0);
    EXPECT_EQ(kill(ch.child.pid, 0), 0);  // still running
}

}  // namespace
