// The hook thread on the test display, with a focused window and the user's keys faked on the
// "Xvfb keyboard" / "Xvfb mouse" devices: what the window sees, what is published on
// "inproc://hook-thread", and that the keyboard never stays held or frozen.
#include "engine/hook_thread.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <filesystem>
#include <sched.h>
#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/hook_event.h"
#include "engine/hooks.h"
#include "engine/keys.h"
#include "engine/keys_raw.h"
#include "foundation/cli_args.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/util.h"
#include "platform/async_key_state.h"
#include "platform/synthetic_input.h"
#include "platform/xi2_grab.h"
#include "tests/support/settings_records.h"
#include "tests/support/test_window.h"
#include "tests/support/x_cut_proxy.h"
#include <X11/Xatom.h>

namespace {

using namespace std::chrono_literals;

constexpr unsigned KC_A = 38, KC_F8 = 74, KC_F9 = 75;
constexpr uint32_t VK_A = 0x41, VK_F8 = 0x77, VK_F9 = 0x78, VK_MBUTTON = 0x04;

// Plays the voice monitor's part: alive with a meter while it beats.
struct engine_beat {
    std::atomic<bool> on{false};
    std::thread t;
    void start() {
        on = true;
        hooks_engine_alive(get_ticks_ms());
        t = std::thread([this] {
            while (on) {
                hooks_engine_alive(get_ticks_ms());
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    void stop() {
        if (!on) return;
        on = false;
        t.join();
        hooks_engine_gone();
    }
};

settings_ptr profile_settings(uint32_t mode, uint32_t ptt, uint32_t extra = 0, bool consume = false) {
    settings_ptr s{settings_v3_new_defaults_v11()};
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    ps->activation_mode = static_cast<morvane_activation_mode_t>(mode);
    ps->open_mic_to_ptt_consume_input = consume;
    append_push_to_talk_key(ps, 10, ptt);
    if (extra) {
        morvane_key_t e = MORVANE_KEY_INIT_ZERO;
        e.which_variant = MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG;
        e.variant.key_extra_trigger.key_group_id = 10;
        e.variant.key_extra_trigger.has_key = true;
        hotkey_v3_add(&e.variant.key_extra_trigger.key, extra);
        morvane_keys_append(ps, &e);
    }
    return s;
}

enum : uint32_t { AUTOMATIC = 0, MANUAL_OM = 4 };

const hook_thread_options k_options = {nullptr, false};

class HookThread : public ::testing::Test {
protected:
    static inline test_window w;
    static inline void* ctx = nullptr;
    void* sub = nullptr;
    engine_beat engine;

    static void SetUpTestSuite() {
        const char* argv[] = {"morvane"};
        cli_args_init_at(1, argv, "/opt/morvane/morvane");
        ASSERT_TRUE(w.open("hook thread test"));
        ctx = zmq_ctx_new();
        keys_raw_init(nullptr);
        keys_init();
    }
    static void TearDownTestSuite() {
        keys_deinit();
        keys_raw_deinit();
        synthetic_input_deinit();
        zmq_ctx_term(ctx);
        w.close();
        cli_args_deinit();
    }

    void SetUp() override {
        hook_thread_spawn_with(ctx, &k_options);
        sub = zmq_socket(ctx, ZMQ_SUB);
        zmq_setsockopt(sub, ZMQ_SUBSCRIBE, HOOK_EVENT_TOPIC, 1);
        ASSERT_EQ(zmq_connect(sub, HOOK_EVENT_ENDPOINT), 0);
        hook_thread_set_enabled(1);
    }
    void TearDown() override {
        engine.stop();
        hook_thread_kill();
        hook_thread_set_enabled(0);
        zmq_close(sub);
        w.wait_for(0, 50);
        w.seen.clear();
        // Nothing left held.
        EXPECT_FALSE(w.keycode_down(KC_F9));
        EXPECT_FALSE(w.keycode_down(KC_A));
    }

    // Settings reach the thread, and its grabs are in place (a short bounded wait: the grab
    // thread places them right after).
    void configure(const settings_ptr& s) {
        hook_thread_configure(s.get());
        std::this_thread::sleep_for(150ms);
    }

    // Published events within the wait, per key in their order ("A: down phys, up phys | F9:
    // ..."): raw events and grabbed ones come on two connections, so only each key's own
    // order is defined.
    std::string published(size_t count, int timeout_ms = 2000) {
        std::map<std::string, std::string> by_key;
        size_t n = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (n < count && std::chrono::steady_clock::now() < deadline) {
            zmq_pollitem_t item = {sub, 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 20) <= 0) continue;
            char topic[8];
            hook_event e = {};
            zmq_recv(sub, topic, sizeof topic, 0);
            if (zmq_recv(sub, &e, sizeof e, 0) != (int)sizeof e) continue;
            std::string name = e.key == VK_F9 ? "F9" : e.key == VK_A ? "A" : e.key == VK_F8 ? "F8"
                             : e.key == VK_MBUTTON ? "MB" : std::to_string(e.key);
            std::string t = e.down ? "down" : "up";
            if (e.physical) t += " phys";
            if (e.own_injected) t += " own";
            if (e.blocked) t += " blocked";
            std::string& k = by_key[name];
            k += (k.empty() ? "" : ", ") + t;
            n++;
        }
        std::string s;
        for (const auto& k : by_key) s += (s.empty() ? "" : " | ") + k.first + ": " + k.second;
        return s;
    }

    // Whether another client can place a grab of that key now (it cannot while we hold one).
    static bool grabbable_by_others(unsigned keycode) {
        int kbd = test_window::device_id(w.dpy, "Xvfb keyboard");
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
        XIEventMask mask = {kbd, (int)sizeof bits, bits};
        XISetMask(bits, XI_KeyPress);
        XIGrabModifiers mods = {(int)XIAnyModifier, 0};
        int failed = XIGrabKeycode(w.dpy, kbd, (int)keycode, DefaultRootWindow(w.dpy), XIGrabModeAsync, XIGrabModeAsync,
                                   False, &mask, 1, &mods);
        if (failed == 0) XIUngrabKeycode(w.dpy, kbd, (int)keycode, DefaultRootWindow(w.dpy), 1, &mods);
        XSync(w.dpy, False);
        return failed == 0;
    }
};

TEST_F(HookThread, KeyInNoHotkeyPassesAndIsNeverGrabbed) {
    engine.start();
    configure(profile_settings(MANUAL_OM, VK_F9, VK_F8, true));
    EXPECT_TRUE(grabbable_by_others(KC_A));
    EXPECT_FALSE(grabbable_by_others(KC_F9));
    w.physical_key(KC_A, true);
    w.physical_key(KC_A, false);
    w.wait_for(2);
    EXPECT_EQ(w.text(), "press 38; release 38");
    EXPECT_EQ(published(2), "A: down phys, up phys");
}

TEST_F(HookThread, OpenMicWithConsumeSwallowsTheUsersKeyOnly) {
    configure(profile_settings(MANUAL_OM, VK_F9, VK_F8, true));
    w.physical_key(KC_F9, true);
    // Typing goes on while the swallowed key is held.
    w.physical_key(KC_A, true);
    w.physical_key(KC_A, false);
    w.physical_key(KC_F9, false);
    w.wait_for(2);
    EXPECT_EQ(w.text(), "press 38; release 38");
    EXPECT_EQ(published(4), "A: down phys, up phys | F9: down phys blocked, up phys blocked");
    w.seen.clear();

    // Another program's synthetic key passes; a synthetic secondary key is swallowed.
    w.synthetic_key(KC_F9, true);
    w.synthetic_key(KC_F9, false);
    w.wait_for(2);
    EXPECT_EQ(w.text(), "press 75; release 75");
    EXPECT_EQ(published(2), "F9: down, up");
    w.seen.clear();
    w.synthetic_key(KC_F8, true);
    w.synthetic_key(KC_F8, false);
    w.wait_for(0, 300);
    EXPECT_EQ(w.text(), "");
    EXPECT_EQ(published(2), "F8: down blocked, up blocked");
    w.seen.clear();

    // Disabled, nothing is grabbed or blocked.
    hook_thread_set_enabled(0);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(grabbable_by_others(KC_F9));
    w.physical_key(KC_F9, true);
    w.physical_key(KC_F9, false);
    w.wait_for(2);
    EXPECT_EQ(w.text(), "press 75; release 75");
    EXPECT_EQ(published(2), "F9: down phys, up phys");
}

TEST_F(HookThread, OpenMicWithConsumeSwallowsTheMiddleButton) {
    configure(profile_settings(MANUAL_OM, VK_MBUTTON, 0, true));
    w.physical_button(2, true);
    w.physical_button(2, false);
    w.physical_button(1, true);  // other buttons work again once it is up
    w.physical_button(1, false);
    w.wait_for(2);
    EXPECT_EQ(w.text(), "bpress 1; brelease 1");
    EXPECT_EQ(published(2), "MB: down phys blocked, up phys blocked");
}

TEST_F(HookThread, AutomaticHoldsTheReleaseUntilTheEngineReleases) {
    engine.start();
    configure(profile_settings(AUTOMATIC, VK_F9));
    w.physical_key(KC_F9, true);
    w.wait_for(1, 0);
    EXPECT_EQ(w.text(), "press 75");
    w.physical_key(KC_A, true);
    w.physical_key(KC_A, false);
    w.physical_key(KC_F9, false);
    w.wait_for(3, 300);
    EXPECT_EQ(w.text(), "press 75; press 38; release 38");
    EXPECT_EQ(published(4), "A: down phys, up phys | F9: down phys, up phys blocked");
    // Held for the window and for the engine's key tests, answered from the fed state.
    EXPECT_TRUE(async_key_state_fed());
    EXPECT_TRUE(async_key_state_is_down(VK_F9));
    EXPECT_TRUE(w.keycode_down(KC_F9));

    // The engine's release after its release delay.
    synthetic_input ev = {SYNTHETIC_INPUT_KEY, (uint16_t)VK_F9, false, true};
    synthetic_input_send(&ev, 1);
    w.wait_for(4);
    EXPECT_EQ(w.text(), "press 75; press 38; release 38; release 75");
    EXPECT_FALSE(async_key_state_is_down(VK_F9));
}

TEST_F(HookThread, AutomaticWithoutEngineReleasesAtOnce) {
    configure(profile_settings(AUTOMATIC, VK_F9));
    EXPECT_TRUE(grabbable_by_others(KC_F9));  // nothing to hold back: not grabbed
    w.physical_key(KC_F9, true);
    w.physical_key(KC_F9, false);
    w.wait_for(2);
    EXPECT_EQ(w.text(), "press 75; release 75");
    EXPECT_EQ(published(2), "F9: down phys, up phys");
}

TEST_F(HookThread, AHeldBackKeyIsReleasedWhenTheEngineStops) {
    engine.start();
    configure(profile_settings(AUTOMATIC, VK_F9));
    w.physical_key(KC_F9, true);
    w.physical_key(KC_F9, false);
    w.wait_for(1, 100);
    EXPECT_EQ(w.text(), "press 75");
    auto stopped = std::chrono::steady_clock::now();
    engine.stop();
    w.wait_for(2);
    ASSERT_EQ(w.text(), "press 75; release 75");
    EXPECT_LT(w.seen[1].at - stopped, 1s);
}

TEST_F(HookThread, KeysLeftHeldByAnEarlierRunAreReleasedAtStart) {
    w.synthetic_key(KC_F9, true);  // as a crashed run would leave it
    w.wait_for(1, 0);
    ASSERT_TRUE(w.keycode_down(KC_F9));
    configure(profile_settings(MANUAL_OM, VK_F9));
    w.wait_for(2, 50);
    EXPECT_EQ(w.text(), "press 75; release 75");
    EXPECT_FALSE(w.keycode_down(KC_F9));
}

TEST_F(HookThread, ShutdownLeavesNoGrabAndNoHeldKey) {
    engine.start();
    configure(profile_settings(AUTOMATIC, VK_F9));
    w.physical_key(KC_F9, true);
    w.physical_key(KC_F9, false);
    w.wait_for(1, 100);
    ASSERT_TRUE(w.keycode_down(KC_F9));
    hook_thread_kill();
    w.wait_for(2);
    EXPECT_EQ(w.text(), "press 75; release 75");
    EXPECT_TRUE(grabbable_by_others(KC_F9));
    hook_thread_spawn_with(ctx, &k_options);  // for TearDown
}

// What the system-wide key state said of each synthetic event's key as the event went out.
struct publish_check {
    static inline hooks_io real;
    static inline std::mutex lock;
    static inline int checked = 0, wrong = 0;
    static inline std::string first_wrong;
    static void publish(const hook_event* e) {
        if (!e->physical) {
            std::lock_guard<std::mutex> l(lock);
            checked++;
            if (async_key_state_is_down(e->key) != (e->down != 0) && wrong++ == 0)
                first_wrong = "key " + std::to_string(e->key) + (e->down ? " down" : " up");
        }
        real.publish(e);
    }
    static int published() {
        std::lock_guard<std::mutex> l(lock);
        return checked;
    }
};

// Synthetic input's transitions (another program's XTest keys and buttons, the engine's own
// release) are in the system-wide key state when their events go out: the engine step the
// event wakes reads the key there, and an inactive group lets another program's press up only
// when that step finds it down.
TEST_F(HookThread, SyntheticTransitionsAreInTheKeyStateWhenPublished) {
    hook_thread_kill();
    publish_check::checked = publish_check::wrong = 0;
    publish_check::real = hooks_io_real();
    hooks_io io = publish_check::real;
    io.publish = publish_check::publish;
    hook_thread_options options = k_options;
    options.io = &io;
    hook_thread_spawn_with(ctx, &options);
    configure(profile_settings(MANUAL_OM, VK_F9));
    for (int i = 0; i < 20; i++) {
        w.synthetic_key(KC_F9, true);
        w.synthetic_key(KC_F9, false);
        w.synthetic_key(KC_A, true);
        XTestFakeButtonEvent(w.dpy, 2, True, CurrentTime);
        w.synthetic_key(KC_A, false);
        XTestFakeButtonEvent(w.dpy, 2, False, CurrentTime);
        w.synthetic_key(KC_F9, true);
        synthetic_input ev = {SYNTHETIC_INPUT_KEY, (uint16_t)VK_F9, false, true};  // the engine's release
        synthetic_input_send(&ev, 1);
    }
    for (int i = 0; i < 300 && publish_check::published() < 160; i++) std::this_thread::sleep_for(10ms);
    hook_thread_kill();
    EXPECT_EQ(publish_check::checked, 160);
    EXPECT_EQ(publish_check::wrong, 0) << "the first: " << publish_check::first_wrong;
    hook_thread_spawn_with(ctx, &k_options);  // for TearDown
}

// The hook thread ended and started again at once (as a test does; the program's restart is a
// new process), all threads of the process on one processor so that the messaging library's own
// thread, which gives up a closed socket's address, runs late: the new thread binds the address
// every time, with events waiting unread for the subscriber.
TEST_F(HookThread, StartsAgainAtOnceOnTheSameAddress) {
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    auto pin_every_thread = [](const cpu_set_t& set) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            sched_setaffinity((pid_t)std::stoi(task.path().filename().string()), sizeof set, &set);
    };
    pin_every_thread(one);
    configure(profile_settings(MANUAL_OM, VK_F9));
    for (int round = 0; round < 300; round++) {
        w.synthetic_key(KC_A, true);
        w.synthetic_key(KC_A, false);
        hook_thread_kill();
        hook_thread_spawn_with(ctx, &k_options);  // a failed bind ends the process here
    }
    pin_every_thread(all);
}

// The grab module alone, its consumer stalled or its connection killed: the keyboard is never
// frozen, and a release is decided on the grab's own thread.
class Grab : public ::testing::Test {
protected:
    static inline test_window w;
    static inline std::atomic<bool> hold{false};
    xi2_grab* g = nullptr;
    static bool hold_back(void*, uint16_t vk, uint64_t) { return vk == VK_F9 && hold.load(); }
    static void SetUpTestSuite() { ASSERT_TRUE(w.open("grab test")); }
    static void TearDownTestSuite() { w.close(); }
    // Waits until the grab reports its plan of plan_size entries in place.
    static bool placed(xi2_grab* grab, size_t plan_size) {
        for (int i = 0; i < 400; i++) {
            size_t n = 0;
            if (xi2_grab_placed(grab, &n) > 0 && n == plan_size) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // The server's time now, from a property change on the test window.
    static uint32_t server_time() {
        XSelectInput(w.dpy, w.win,
                     PropertyChangeMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                         StructureNotifyMask);
        Atom a = XInternAtom(w.dpy, "GRAB_TEST_TIME", False);
        XChangeProperty(w.dpy, w.win, a, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
        XSync(w.dpy, False);
        XEvent ev;
        return XCheckTypedWindowEvent(w.dpy, w.win, PropertyNotify, &ev) ? (uint32_t)ev.xproperty.time : 0;
    }
    // A grab of F9 alone, in place.
    void start_grab() {
        xi2_grab_options o = {nullptr, hold_back, nullptr};
        g = xi2_grab_start(&o, nullptr);
        ASSERT_NE(g, nullptr);
        xi2_grab_key plan[] = {{(uint16_t)VK_F9, XI2_GRAB_SUBSTITUTE}};
        xi2_grab_set_plan(g, plan, 1);
        ASSERT_TRUE(placed(g, 1));
    }
    void SetUp() override {
        hold = false;
        ASSERT_NO_FATAL_FAILURE(start_grab());
        w.seen.clear();
    }
    void TearDown() override {
        xi2_grab_stop(g);
        w.wait_for(0, 50);
        EXPECT_FALSE(w.keycode_down(KC_F9));
        w.seen.clear();
    }
};

// Nobody takes the events: the release is decided all the same, on the grab's thread, and the
// user's transitions are published before their copies reach the window.
TEST_F(Grab, AReleaseIsDecidedWithoutTheConsumer) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held back" : "passed");
        hold = held;
        w.seen.clear();
        w.physical_key(KC_F9, true);
        w.wait_for(1, 0);
        EXPECT_TRUE(async_key_state_is_physically_down(VK_F9) || !async_key_state_fed());
        w.physical_key(KC_A, true);
        w.physical_key(KC_A, false);
        auto released = std::chrono::steady_clock::now();
        w.physical_key(KC_F9, false);
        if (!held) {
            w.wait_for(4);
            ASSERT_EQ(w.text(), "press 75; press 38; release 38; release 75");
            EXPECT_LT(w.seen[3].at - released, 200ms);
            continue;
        }
        w.wait_for(3, 300);
        EXPECT_EQ(w.text(), "press 75; press 38; release 38");
        EXPECT_EQ(xi2_grab_held_count(g), 1u);
        xi2_grab_release_held(g);
        w.wait_for(4);
        EXPECT_EQ(w.text(), "press 75; press 38; release 38; release 75");
    }
}

// The engine releases a key held back: the next press reaches the window again, once.
TEST_F(Grab, AHeldBackKeyReleasedByTheEngineIsPressedAgain) {
    hold = true;
    w.physical_key(KC_F9, true);
    w.physical_key(KC_F9, false);
    w.wait_for(1, 100);
    ASSERT_EQ(w.text(), "press 75");
    w.synthetic_key(KC_F9, false);  // the engine's release
    w.wait_for(2, 50);
    w.physical_key(KC_F9, true);
    w.wait_for(3, 50);
    EXPECT_EQ(w.text(), "press 75; release 75; press 75");
    hold = false;
    w.physical_key(KC_F9, false);
    w.wait_for(4);
    EXPECT_EQ(w.text(), "press 75; release 75; press 75; release 75");
}

// A key another program has grabbed is reported and observed only.
TEST_F(Grab, ARefusedGrabIsReportedAndLeftToRawEvents) {
    xi2_grab_stop(g);
    int kbd = test_window::device_id(w.dpy, "Xvfb keyboard");
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    XIEventMask mask = {kbd, (int)sizeof bits, bits};
    XISetMask(bits, XI_KeyPress);
    XIGrabModifiers mods = {(int)XIAnyModifier, 0};
    ASSERT_EQ(XIGrabKeycode(w.dpy, kbd, (int)KC_F9, DefaultRootWindow(w.dpy), XIGrabModeAsync, XIGrabModeAsync, False,
                            &mask, 1, &mods),
              0);
    XSync(w.dpy, False);
    xi2_grab_options o = {nullptr, hold_back, nullptr};
    g = xi2_grab_start(&o, nullptr);
    xi2_grab_key plan[] = {{(uint16_t)VK_F9, XI2_GRAB_SUBSTITUTE}, {(uint16_t)VK_A, XI2_GRAB_SUBSTITUTE}};
    xi2_grab_set_plan(g, plan, 2);
    uint16_t refused[4];
    size_t n = 0;
    for (int i = 0; i < 200 && n == 0; i++) {
        n = xi2_grab_take_refused(g, refused, 4);
        if (n == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(refused[0], VK_F9);
    EXPECT_FALSE(xi2_grab_covers(g, false, KC_F9, false, true, 0));
    EXPECT_TRUE(xi2_grab_covers(g, false, KC_A, false, true, 0));
    XIUngrabKeycode(w.dpy, kbd, (int)KC_F9, DefaultRootWindow(w.dpy), 1, &mods);
    XSync(w.dpy, False);
}

// The raw events of a press the server handled before the grab was in place can be read after
// it is: that press never came through the grab, nor does its release, so both are the raw
// observer's; a press after it is the grab's, and so is its release.
TEST_F(Grab, APressFromBeforeTheGrabIsLeftToTheRawObserver) {
    xi2_grab_stop(g);
    const uint32_t before = server_time();
    ASSERT_NE(before, 0u);
    std::this_thread::sleep_for(3ms);  // the grab's time is later than the press's
    ASSERT_NO_FATAL_FAILURE(start_grab());
    const uint32_t after = server_time();
    EXPECT_FALSE(xi2_grab_covers(g, false, KC_F9, false, true, before));
    EXPECT_FALSE(xi2_grab_covers(g, false, KC_F9, false, false, after));
    EXPECT_TRUE(xi2_grab_covers(g, false, KC_F9, false, true, after));
    EXPECT_TRUE(xi2_grab_covers(g, false, KC_F9, false, false, after + 1));
    EXPECT_FALSE(xi2_grab_covers(g, false, KC_A, false, true, after));
}

// The connection is killed while the user holds F9: typing goes on at once, and F9 stays down at
// the window until the user lets it go (X keeps one down bit per key: a release of the copy the
// grab holds would be the user's own). Then nothing is held and the grabs are back.
TEST_F(Grab, AKilledConnectionLeavesTheUsersKeyDownUntilTheLetGo) {
    w.physical_key(KC_F9, true);
    w.wait_for(1, 50);
    ASSERT_EQ(w.text(), "press 75");
    XKillClient(w.dpy, xi2_grab_resource_id(g));
    XSync(w.dpy, False);
    w.physical_key(KC_A, true);
    w.physical_key(KC_A, false);
    w.wait_for(3, 800);
    EXPECT_EQ(w.text(), "press 75; press 38; release 38");
    EXPECT_TRUE(w.keycode_down(KC_F9));
    w.physical_key(KC_F9, false);
    w.wait_for(4);
    EXPECT_EQ(w.text(), "press 75; press 38; release 38; release 75");
    EXPECT_FALSE(w.keycode_down(KC_F9));
    EXPECT_EQ(xi2_grab_connections(g), 2u);
    // The grabs are back.
    w.seen.clear();
    w.physical_key(KC_F9, true);
    w.physical_key(KC_F9, false);
    w.wait_for(2);
    EXPECT_EQ(w.text(), "press 75; release 75");
    xi2_grab_event events[8];
    size_t n = 0, got = 0;
    while ((n = xi2_grab_take(g, events, 8)) > 0) got += n;
    EXPECT_GE(got, 2u);
}

// The user lets go of F9 after the grab's connection was killed and before a new one is back
// (the test holds the server meanwhile). The release reached the window as it would without the
// grab, and whoever reads its raw event (the observer) then, before or after the new connection
// took over, exactly one of the two reports it: the observer when xi2_grab_covers says the release
// is not the grab's, else the grab.
TEST_F(Grab, ALetGoWhileTheConnectionIsLostIsReportedOnce) {
    enum class observer_reads { while_the_grab_is_in_place, while_none_is, after_the_take_over };
    for (observer_reads when : {observer_reads::while_the_grab_is_in_place, observer_reads::while_none_is,
                                observer_reads::after_the_take_over}) {
        SCOPED_TRACE((int)when);
        xi2_grab_event events[16];
        while (xi2_grab_take(g, events, 16) > 0) {
        }
        w.seen.clear();
        w.physical_key(KC_F9, true);
        w.wait_for(1, 50);
        ASSERT_EQ(w.text(), "press 75");
        ASSERT_TRUE(xi2_grab_covers(g, false, KC_F9, false, true, 0));  // the observer's view of the press
        const uint32_t connections = xi2_grab_connections(g);
        bool observer_reports = false;
        if (when == observer_reads::while_the_grab_is_in_place)
            observer_reports = !xi2_grab_covers(g, false, KC_F9, false, false, 0);
        XGrabServer(w.dpy);
        XKillClient(w.dpy, xi2_grab_resource_id(g));
        w.physical_key(KC_F9, false);
        if (when == observer_reads::while_none_is) observer_reports = !xi2_grab_covers(g, false, KC_F9, false, false, 0);
        XUngrabServer(w.dpy);
        XSync(w.dpy, False);
        for (int i = 0; i < 400 && xi2_grab_connections(g) == connections; i++) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(xi2_grab_connections(g), connections + 1);
        std::this_thread::sleep_for(200ms);  // the new connection took over
        if (when == observer_reads::after_the_take_over)
            observer_reports = !xi2_grab_covers(g, false, KC_F9, false, false, 0);
        int grab_reports = 0;
        size_t n = 0;
        while ((n = xi2_grab_take(g, events, 16)) > 0)
            for (size_t i = 0; i < n; i++) grab_reports += events[i].vk == VK_F9 && !events[i].down;
        EXPECT_EQ(grab_reports + (observer_reports ? 1 : 0), 1) << "grab " << grab_reports << ", observer " << observer_reports;
        w.wait_for(2);
        EXPECT_EQ(w.text(), "press 75; release 75");
        EXPECT_FALSE(w.keycode_down(KC_F9));
        EXPECT_TRUE(placed(g, 1));
    }
}

// The engine releases a key held back for it while the grab's connection is lost (the test holds
// the server until then): the next connection hears nothing of that release, finds the copy gone
// and forgets it, so the user's next press reaches the window.
TEST_F(Grab, AHeldBackCopyReleasedWhileTheConnectionIsLostIsForgotten) {
    hold = true;
    w.physical_key(KC_F9, true);
    w.physical_key(KC_F9, false);
    w.wait_for(1, 100);
    ASSERT_EQ(w.text(), "press 75");
    ASSERT_EQ(xi2_grab_held_count(g), 1u);
    const uint32_t connections = xi2_grab_connections(g);
    XGrabServer(w.dpy);
    XKillClient(w.dpy, xi2_grab_resource_id(g));
    w.synthetic_key(KC_F9, false);  // the engine's release
    XUngrabServer(w.dpy);
    XSync(w.dpy, False);
    for (int i = 0; i < 400 && xi2_grab_connections(g) == connections; i++) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(xi2_grab_connections(g), connections + 1);
    ASSERT_TRUE(placed(g, 1));
    std::this_thread::sleep_for(200ms);  // the new connection took over
    EXPECT_EQ(xi2_grab_held_count(g), 0u);
    hold = false;
    w.wait_for(2, 0);
    w.seen.clear();
    w.physical_key(KC_F9, true);
    w.physical_key(KC_F9, false);
    w.wait_for(2);
    EXPECT_EQ(w.text(), "press 75; release 75");
}

// The connection goes inside the request that presses the copy of the user's F9 (the server ends
// it there, as at a fatal error): the copy never reached the server. The next connection presses
// it, and the user's release lets it up.
TEST_F(Grab, AConnectionLostInsideTheCopysPressPressesItOnTheNext) {
    xi2_grab_stop(g);
    int opcode = 0, event = 0, error = 0;
    ASSERT_TRUE(XQueryExtension(w.dpy, "XTEST", &opcode, &event, &error));
    // The grab's XTest requests: its version at the connection's set-up, then the copy's press;
    // the next connection passes on whole.
    program::x_cut_proxy proxy(DisplayString(w.dpy), opcode, 2, 1);
    ASSERT_FALSE(proxy.display().empty());
    xi2_grab_options o = {proxy.display().c_str(), hold_back, nullptr};
    g = xi2_grab_start(&o, nullptr);
    ASSERT_NE(g, nullptr);
    xi2_grab_key plan[] = {{(uint16_t)VK_F9, XI2_GRAB_SUBSTITUTE}};
    xi2_grab_set_plan(g, plan, 1);
    ASSERT_TRUE(placed(g, 1));
    w.seen.clear();
    w.physical_key(KC_F9, true);
    for (int i = 0; i < 400 && proxy.cuts() == 0; i++) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(proxy.cuts(), 1);
    w.wait_for(1, 300);
    EXPECT_EQ(w.text(), "press 75");
    EXPECT_TRUE(w.keycode_down(KC_F9));
    EXPECT_EQ(xi2_grab_connections(g), 2u);
    w.physical_key(KC_F9, false);
    w.wait_for(2);
    EXPECT_EQ(w.text(), "press 75; release 75");
}

}  // namespace
