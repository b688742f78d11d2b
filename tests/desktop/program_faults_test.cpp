// The fault suite: the real program holds its push-to-talk key (F8, a one-group voice-activity
// profile on the synthetic route) because speech is playing into its microphone, and then
// something goes wrong: the program is killed (SIGKILL, with and without its key guardian), asked
// to end, loses its microphone or its sound server, is killed while it saves its settings, meets
// IPC clients that misbehave, switches its output route to a key device and back, loses that
// device, or loses its X server (on a server of the test's own). In every case the key comes up,
// and the program stays alive where it should; without a display it ends in order, or does not
// start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <random>

#include "engine/hid_report.h"
#include "tests/unit/fake_sysfs.h"
#include "platform/key_guardian.h"
#include "platform/synthetic_input.h"
#include "tests/support/busy_load.h"
#include "tests/support/mic_feeder.h"
#include "tests/support/monitor_rig.h"
#include "app/main_ipc_io.h"
#include "tests/support/pipe_mic.h"
#include "tests/support/program.h"
#include "tests/support/run_command.h"
#include "tests/support/synthetic_connection.h"
// Xlib after the project's headers.
#include "tests/support/test_window.h"
#include <X11/keysym.h>

using namespace program;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kReleaseDelayMs = 300;
// How long a client may wait for the greeting while the program is abused. The sanitizer build
// handles a settings record of megabytes several times slower, and on a loaded machine past 2 s;
// the ordinary build holds 2 s.
#ifdef __SANITIZE_ADDRESS__
constexpr int kAbusedGreetingMs = 6000;
#else
constexpr int kAbusedGreetingMs = 2000;
#endif

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A sound server of the test's own (the harness's must outlive the test), with one pipe source
// "fmic" and, unless asked otherwise, one sink. PULSE_SERVER points at it while it lives. The
// kernel kills it with the test, also where the test ends without its destructors.
struct private_sound_server {
    temp_dir dir{"morvane-pulse-"};
    pid_t pid = 0;
    std::string saved_server;
    std::string fifo() const { return (dir.path / "mic.fifo").string(); }
    bool start(bool with_sink = true) {
        std::string socket = (dir.path / "native").string();
        std::string cmd = "XDG_RUNTIME_DIR='" + dir.path.string() + "' HOME='" + dir.path.string() +
                          "' exec setpriv --pdeathsig KILL -- pulseaudio --daemonize=no --system=false --exit-idle-time=-1 -n --disallow-exit "
                          "--use-pid-file=no --load='module-native-protocol-unix auth-anonymous=1 socket=" +
                          socket + "' " + (with_sink ? "--load='module-null-sink sink_name=fsink' " : "") +
                          "--load='module-pipe-source source_name=fmic file=" + fifo() +
                          " format=s16le rate=16000 channels=1' >'" + (dir.path / "pulse.log").string() + "' 2>&1";
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
        saved_server = getenv("PULSE_SERVER") ? getenv("PULSE_SERVER") : "";
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        // (Each call bounded: a server that takes the connection and never answers would hold pactl.)
        return wait_for([] { return trimmed(run_command("timeout -k 1 5 pactl info >/dev/null 2>&1 && echo ok")) == "ok"; },
                        10000);
    }
    void kill9() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = 0;
    }
    ~private_sound_server() {
        kill9();
        setenv("PULSE_SERVER", saved_server.c_str(), 1);
    }
};

// A one-group voice-activity profile on the source, F8 on the given route (or the same group in
// another mode).
void write_speaking_settings(const installed& p, const std::string& source,
                             morvane_input_method_t route = MORVANE_INPUT_METHOD_VIRTUAL,
                             morvane_activation_mode_t mode = MORVANE_ACTIVATION_MODE_AUTOMATIC,
                             uint32_t release_delay_ms = kReleaseDelayMs) {
    Profile prof = mic_profile(mode);
    prof.ps->input_method = route;
    xfree(prof.ps->device_uuid);
    prof.ps->device_uuid = xstrdup(source.c_str());
    prof.ps->threshold = 0.1;
    prof.ps->release_delay_ms = release_delay_ms;
    prof.group("F8");
    settings_v3_set_ipc_addr(prof.s.get(), p.ipc_addr.c_str());
    prof.s->stats.launch_count = 1;  // no first-time setup, which holds the engine back
    settings_v3_save(prof.s.get(), p.settings_path().c_str());
}

// A one-group profile in the mode (AUTOMATIC or TAP_PTT) on the source, F8, whose threshold a
// silent microphone does not reach: the user's key alone activates it, and its release is held
// back for the release delay or the activation window.
void write_held_back_settings(const installed& p, const std::string& source, morvane_activation_mode_t mode,
                              uint32_t release_delay_ms, uint32_t window_ms) {
    Profile prof = mic_profile(mode);
    xfree(prof.ps->device_uuid);
    prof.ps->device_uuid = xstrdup(source.c_str());
    prof.ps->threshold = 0.5;
    prof.ps->release_delay_ms = release_delay_ms;
    prof.ps->activation_window_enabled = true;
    prof.ps->activation_window_ms = window_ms;
    prof.group("F8");
    settings_v3_set_ipc_addr(prof.s.get(), p.ipc_addr.c_str());
    prof.s->stats.launch_count = 1;
    settings_v3_save(prof.s.get(), p.settings_path().c_str());
}

// The same, then a second profile (plain push-to-talk, nothing presses) after it; its id in id_out.
void write_two_profile_settings(const installed& p, const std::string& source, uint8_t id_out[16]) {
    write_speaking_settings(p, source);
    settings_ptr s = read_settings(p.settings_path());
    morvane_profile_t* profiles = static_cast<morvane_profile_t*>(xcalloc(2, sizeof(morvane_profile_t)));
    profiles[0] = s->profiles[0];
    morvane_profile_copy(&profiles[1], &s->profiles[0]);
    xfree(s->profiles);
    s->profiles = profiles;
    s->profiles_count = 2;
    s->profile = 0;
    profiles[1].id[0] ^= 0x5A;
    profiles[1].settings.activation_mode = MORVANE_ACTIVATION_MODE_MANUAL;
    memcpy(id_out, profiles[1].id, 16);
    settings_v3_save(s.get(), p.settings_path().c_str());
}

// The source's mute as the sound server says it: "yes", "no", or "" when it cannot be read.
std::string source_mute(const std::string& source) {
    std::string out = trimmed(run_command("pactl get-source-mute " + source + " 2>/dev/null"));
    return out.rfind("Mute: ", 0) == 0 ? out.substr(6) : "";
}

// An IPC client that has said hello, so that the program takes new settings from it.
struct settings_client : ipc_peer {
    bool open(const std::string& addr) {
        if (!connect(addr)) return false;
        morvane_ipc_message_t hello = MORVANE_IPC_MESSAGE_INIT_ZERO;
        hello.which_message = MORVANE_IPC_MESSAGE_CLIENT_HELLO_TAG;
        hello.message.client_hello.ipc_version = IPC_VERSION;
        hello.message.client_hello.ipc_tag = const_cast<char*>("fault suite");
        send(hello);
        return true;
    }
    void send_settings(const morvane_settings_t& settings) {
        morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
        msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG;
        msg.message.request_update_settings.has_settings = true;
        msg.message.request_update_settings.settings = settings;
        send(msg);
    }
};

// A key device that the device-seam program finds in a fake sysfs tree (named to it through the
// environment while this lives): the Dorvik port as a pseudo-terminal whose other side the test
// reads (the port's node in the fake device folder links to it), or the FakerInput node as a
// plain file that the reports are appended to.
struct fake_device {
    morvane_input_method_t route;
    fake_sysfs::TempTree tree;
    int master = -1;
    std::string read_so_far;  // from the pseudo-terminal

    explicit fake_device(morvane_input_method_t r) : route(r) {
        if (route == MORVANE_INPUT_METHOD_DORVIK) {
            master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
            tree.add_usb("1-1", "1209", "e1e1", "0100", "Dorvik", {"ttyACM0"});
            fs::create_symlink(ptsname(master), tree.dev / "ttyACM0");
        } else {
            tree.add_hid("0003:FE0F:00FF.0001", "hidraw0", fake_sysfs::k_faker_id, fake_sysfs::k_faker_descriptor,
                         {"kbd", "mouse"}, 0, fake_sysfs::k_faker_name);
        }
        setenv("MORVANE_TEST_SYSFS_ROOT", tree.root.c_str(), 1);
        setenv("MORVANE_TEST_DEV_DIR", tree.dev.c_str(), 1);
    }
    ~fake_device() {
        unsetenv("MORVANE_TEST_SYSFS_ROOT");
        unsetenv("MORVANE_TEST_DEV_DIR");
        close_port();
    }
    bool ok() const { return route != MORVANE_INPUT_METHOD_DORVIK || master >= 0; }
    size_t report_size() const {
        return route == MORVANE_INPUT_METHOD_DORVIK ? DORVIK_REPORT_SIZE : FAKER_OUTPUT_REPORT_SIZE;
    }
    // The report that holds F8 (usage 0x41) alone, or nothing.
    std::string report(bool f8) const {
        std::string r(report_size(), '\0');
        size_t first_key = 2;
        if (route == MORVANE_INPUT_METHOD_DORVIK) {
            r[0] = 0x02;
        } else {
            r[0] = 0x40, r[1] = 0x09, r[2] = 0x01;
            first_key = 5;
        }
        if (f8) r[first_key] = 0x41;
        return r;
    }
    // Every byte written to the device so far.
    std::string bytes() {
        if (route == MORVANE_INPUT_METHOD_FAKER) return read_file(tree.dev / "hidraw0");
        char buf[512];
        ssize_t n;
        // EIO while no one has the port open: what was written before stays readable.
        while (master >= 0 && (n = read(master, buf, sizeof buf)) > 0) read_so_far.append(buf, (size_t)n);
        return read_so_far;
    }
    // The last whole report written; empty when none was.
    std::string last() {
        std::string b = bytes();
        size_t whole = b.size() / report_size();
        return whole ? b.substr((whole - 1) * report_size(), report_size()) : std::string();
    }
    bool last_becomes(bool f8, int wait_ms = WAIT_MS) {
        return wait_for([&] { return last() == report(f8); }, wait_ms);
    }
    // The Dorvik device unplugged as sysfs sees it; the program keeps the port it opened.
    void unplug() {
        fs::remove(tree.root / "bus" / "usb" / "devices" / "1-1");
        fs::remove(tree.root / "bus" / "usb" / "devices" / "1-1:1.0");
    }
    // The port's other side gone: the program's writes fail from now on.
    void close_port() {
        if (master >= 0) close(master);
        master = -1;
    }
};

// A device pair added to the X server and removed again: a device change, after which the
// program looks for its key device again.
void announce_device_change() {
    run_command("xinput create-master morvane-fault 2>&1");
    run_command("xinput remove-master 'morvane-fault pointer' 2>&1");
}

morvane_ipc_message_t switch_profile_message(const uint8_t id[16]) {
    morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
    msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_SWITCH_PROFILE_TAG;
    memcpy(msg.message.request_switch_profile.profile_id, id, 16);
    return msg;
}

pid_t guardian_of(const installed& p) {
    for (pid_t pid : processes_in(p.dir.path)) {
        if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find(KEY_GUARDIAN_OPTION) != std::string::npos)
            return pid;
    }
    return 0;
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// The log's lines about the push-to-talk key, the grab and the key output, for a fault's report.
std::string key_lines(const std::string& log) {
    std::string out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        for (const char* word : {"ptt[0]", "grab", "key (", "release", "held by the user", "activity_state", "external"})
            if (line.find(word) != std::string::npos) {
                out += line + "\n";
                break;
            }
    }
    return out;
}

// The greeting of a new connection, and how long it took from the connect.
// The resident memory of the process (0 when it cannot be read).
uint64_t rss_bytes(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

// Lines of the log that contain the text.
size_t count_lines(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) n++;
    return n;
}

// The warnings of the log, one a line.
std::string warnings_of(const std::string& log) {
    std::string out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("WARN") != std::string::npos) out += line + "\n";
    return out;
}

size_t encoded_size(const morvane_settings_t* s) {
    byte_span b = settings_v3_serialize_realloc(s);
    xfree(b.data);
    return (size_t)b.size;
}

bool greeted(const std::string& addr, int wait_ms, Clock::duration* took = nullptr) {
    ipc_peer peer;
    auto start = Clock::now();
    if (!peer.connect(addr, wait_ms)) return false;
    morvane_ipc_message_t msg;
    if (!peer.next(&msg, wait_ms)) return false;
    if (took) *took = Clock::now() - start;
    bool hello = msg.which_message == MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG;
    ipc_message_release(&msg);
    return hello;
}

class ProgramFaults : public ::testing::Test {
protected:
    static inline test_window window;

    // The program still runs and answers; SIGTERM then ends it with exit code 0 and no key down.
    void expect_answering_then_ended_by_sigterm(const installed& p, program::run& r) {
        EXPECT_TRUE(alive(r.pid));
        EXPECT_TRUE(greeted(p.ipc_addr, 2000));
        kill(r.pid, SIGTERM);
        ASSERT_TRUE(r.wait_end());
        EXPECT_EQ(r.exit_code, 0) << r.out();
        EXPECT_FALSE(f8_down());
    }
    static inline KeyCode f8 = 0;

    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);  // a feeder whose source went away
        ASSERT_TRUE(window.open("fault suite"));
        f8 = XKeysymToKeycode(window.dpy, XK_F8);
    }
    static void TearDownTestSuite() { window.close(); }

    void SetUp() override {
        ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh";
        ASSERT_GT(speech().size(), 16000u) << "espeak-ng or sox failed";
        ASSERT_FALSE(f8_down()) << "F8 held before the test";
    }
    void TearDown() override {
        // Whatever a failed case left held goes up, so that the next one starts clean.
        window.synthetic_key(f8, false);
    }

    bool f8_down() { return window.keycode_down(f8); }
    // F8's own auto-repeat setting on the server.
    bool f8_repeats() {
        XKeyboardState state;
        XGetKeyboardControl(window.dpy, &state);
        return (state.auto_repeats[f8 / 8] >> (f8 % 8)) & 1;
    }
    // Presses of the keycode the window received since its record was last cleared.
    size_t presses_of(unsigned keycode) {
        window.drain();
        size_t n = 0;
        for (const test_window_event& e : window.seen) n += e.type == KeyPress && e.code == keycode;
        return n;
    }
    // X's key repeat on, as on a desktop, for the scope (the suite's window turns it off).
    struct key_repeat_on {
        key_repeat_on() {
            XAutoRepeatOn(window.dpy);
            XSync(window.dpy, False);
        }
        ~key_repeat_on() {
            XAutoRepeatOff(window.dpy);
            XSync(window.dpy, False);
        }
    };
    bool f8_up_within(int wait_ms) {
        return wait_for([&] { return !f8_down(); }, wait_ms);
    }
    // Once the grab is in place, the user holds F8 for at least hold_ms (as long as the engine
    // needs to see it) and lets go; the program holds the release back.
    ::testing::AssertionResult hold_f8_and_let_go(const installed& p, int hold_ms) {
        if (!p.wait_log("grabs in place: 1 keys")) return ::testing::AssertionFailure() << "no grab: " << p.log();
        auto pressed = Clock::now();
        window.physical_key(f8, true);
        // A hold the engine has seen (a tap shorter than its step would not make the group active).
        if (!p.wait_log("activity_state[0]: inactive --> active", 2000))
            return ::testing::AssertionFailure() << "the press made nothing active: " << p.log();
        if (!wait_for([&] { return f8_down(); }, 1000))  // the line comes before the key
            return ::testing::AssertionFailure() << "F8 not down";
        std::this_thread::sleep_until(pressed + std::chrono::milliseconds(hold_ms));
        window.physical_key(f8, false);
        if (!p.wait_log("released key is part of active ptt key", 2000))
            return ::testing::AssertionFailure() << "the release was not decided: " << p.log();
        if (!f8_down()) return ::testing::AssertionFailure() << "the release was not held back";
        return ::testing::AssertionSuccess();
    }
    // Silence for a microphone (the feeder reads it while it runs).
    static const std::vector<char>& silence_pcm() {
        static const std::vector<char> zeros(32000, 0);
        return zeros;
    }

    // The program on a microphone of the test's own, and the speech that makes it hold F8.
    struct speaking {
        pipe_mic mic{"fault_mic"};
        installed p{MORVANE_PROGRAM};
        std::unique_ptr<program::run> r;
        std::unique_ptr<MicFeeder> feeder;
    };
    // Starts s's program (its settings written) while speech plays; true once it holds F8.
    bool speak(speaking& s, std::vector<std::string> args = {}) {
        EXPECT_TRUE(s.mic.loaded()) << s.mic.module;
        return s.mic.loaded() && start_speaking(s.p, &s.r, &s.feeder, s.mic.fifo, std::move(args));
    }

    // The device-seam program with a fake key device of the route.
    struct on_device {
        fake_device dev;
        installed p{MORVANE_DEVICE_SEAM_PROGRAM};
        std::unique_ptr<program::run> r;
        std::unique_ptr<MicFeeder> feeder;
        explicit on_device(morvane_input_method_t route) : dev(route) {}
    };
    // Starts d's program on its device route (its settings written) while speech plays into the
    // microphone; true once the device holds F8.
    bool speak_on_device(on_device& d, const pipe_mic& mic) {
        EXPECT_TRUE(d.dev.ok());
        write_speaking_settings(d.p, mic.name, d.dev.route);
        d.feeder = std::make_unique<MicFeeder>(mic.fifo, speech(), true);
        if (!d.dev.ok() || !d.feeder->ok()) return false;
        d.r = std::make_unique<program::run>(d.p);
        return d.dev.last_becomes(true);
    }

    // Starts the program on the source while speech plays into fifo; true once it holds F8.
    bool start_speaking(const installed& p, std::unique_ptr<program::run>* r, std::unique_ptr<MicFeeder>* feeder,
                        const std::string& fifo, std::vector<std::string> args = {}) {
        *feeder = std::make_unique<MicFeeder>(fifo, speech(), true);
        if (!(*feeder)->ok()) return false;
        *r = std::make_unique<program::run>(p, std::move(args));
        return wait_for([&] { return f8_down(); });
    }
};

TEST_F(ProgramFaults, sigkill_while_the_key_is_held_releases_it_through_the_guardian) {
    speaking s;
    write_speaking_settings(s.p, s.mic.name);
    ASSERT_TRUE(speak(s)) << s.p.log();
    auto& [mic, p, r, feeder] = s;
    ASSERT_TRUE(alive(guardian_of(p))) << "no key guardian";
    kill(r->pid, SIGKILL);
    auto killed = Clock::now();
    EXPECT_TRUE(f8_up_within(1000)) << "F8 still held 1 s after the kill";
    EXPECT_LT(Clock::now() - killed, std::chrono::milliseconds(1000));
    EXPECT_TRUE(f8_repeats()) << "F8's auto-repeat left off";
    ASSERT_TRUE(r->wait_end());
    // The guardian ends once it has released.
    EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); }, 5000));
    EXPECT_NE(r->out().find("Morvane key guardian: released 1 keys"), std::string::npos) << r->out();
}

// A program that ends between turning a key's auto-repeat off for its press and back on: the
// guardian turns on what it was last told of, and only that.
TEST_F(ProgramFaults, the_guardian_turns_back_on_the_auto_repeat_it_was_last_told_of) {
    auto set_f8_repeat = [](bool on) {
        XKeyboardControl c = {};
        c.key = f8;
        c.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
        XChangeKeyboardControl(window.dpy, KBKey | KBAutoRepeatMode, &c);
        XSync(window.dpy, False);
    };
    ASSERT_TRUE(f8_repeats());
    uint8_t told[32] = {}, none[32] = {};
    told[f8 / 8] = (uint8_t)(1u << (f8 % 8));
    for (bool withdrawn : {false, true}) {
        SCOPED_TRACE(withdrawn ? "withdrawn" : "told");
        ASSERT_EQ(key_guardian_start(MORVANE_PROGRAM), 0);
        pid_t guardian = key_guardian_pid();
        key_guardian_note_repeat(told);
        if (withdrawn) key_guardian_note_repeat(none);
        set_f8_repeat(false);
        key_guardian_stop(5000);
        EXPECT_FALSE(alive(guardian));
        EXPECT_EQ(f8_repeats(), !withdrawn);
        set_f8_repeat(true);
    }
}

// In the open-microphone modes the program mutes the microphone while no one talks. SIGKILL then:
// the guardian gives it its mute back (unmuted, as it was before the start) within 1 s, so other
// programs keep the microphone.
TEST_F(ProgramFaults, sigkill_in_an_open_mic_mode_gives_the_microphone_its_mute_back) {
    for (morvane_activation_mode_t mode :
         {MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT, MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT}) {
        SCOPED_TRACE(morvane_activation_mode_name(mode));
        pipe_mic mic{"fault_mic"};
        ASSERT_TRUE(mic.loaded()) << mic.module;
        ASSERT_EQ(source_mute(mic.name), "no");
        installed p{MORVANE_PROGRAM};
        write_speaking_settings(p, mic.name, MORVANE_INPUT_METHOD_VIRTUAL, mode);
        program::run r(p);
        ASSERT_TRUE(wait_for([&] { return source_mute(mic.name) == "yes"; })) << p.log();
        ASSERT_TRUE(alive(guardian_of(p))) << "no key guardian";
        kill(r.pid, SIGKILL);
        auto killed = Clock::now();
        EXPECT_TRUE(wait_for([&] { return source_mute(mic.name) == "no"; }, 1000)) << "still muted 1 s after the kill";
        auto took = Clock::now() - killed;
        EXPECT_LT(took, std::chrono::milliseconds(1000));
        printf("microphone unmuted %lld ms after the kill\n",
               (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        ASSERT_TRUE(r.wait_end());
        EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); }, 5000));
        EXPECT_NE(r.out().find("Morvane key guardian: microphone fault_mic unmuted"), std::string::npos) << r.out();
        EXPECT_FALSE(f8_down());
    }
}

// The user lets go of the push-to-talk key while its release is held back (AUTOMATIC: the
// release delay; TAP_PTT: the activation window), and the program is killed then: the copy of
// the key that the grab holds for the focused program comes up through the guardian within 1 s.
TEST_F(ProgramFaults, sigkill_during_a_held_back_release_leaves_no_key_down) {
    pipe_mic mic("fault_mic");
    ASSERT_TRUE(mic.loaded()) << mic.module;
    for (morvane_activation_mode_t mode : {MORVANE_ACTIVATION_MODE_AUTOMATIC, MORVANE_ACTIVATION_MODE_TAP_PTT}) {
        SCOPED_TRACE(mode);
        installed p(MORVANE_PROGRAM);
        write_held_back_settings(p, mic.name, mode, 5000, 8000);  // the kill comes well inside either
        MicFeeder silence(mic.fifo, silence_pcm(), true);
        program::run r(p);
        ASSERT_TRUE(hold_f8_and_let_go(p, 0));
        ASSERT_TRUE(alive(guardian_of(p))) << "no key guardian";
        kill(r.pid, SIGKILL);
        EXPECT_TRUE(f8_up_within(1000)) << "F8 still held 1 s after the kill";
        EXPECT_TRUE(f8_repeats()) << "F8's auto-repeat left off";
        ASSERT_TRUE(r.wait_end());
        EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); }, 5000));
        EXPECT_NE(r.out().find("Morvane key guardian: released 1 keys"), std::string::npos) << r.out();
    }
}

// X repeats a key held through XTest like one the user holds. With its key repeat on (the
// default), the focused window counts the presses of F8 over 2 s of speech, and from the user's
// press of F8 until the program lets its held-back release go (AUTOMATIC: the release delay;
// TAP_PTT: the activation window): one press each. Another key the user holds meanwhile still
// repeats, and F8's own auto-repeat is on again once the program let it go.
TEST_F(ProgramFaults, a_key_the_program_holds_does_not_repeat_at_the_focused_window) {
    key_repeat_on repeat;
    ASSERT_TRUE(f8_repeats());
    const unsigned a_key = XKeysymToKeycode(window.dpy, XK_a);
    {
        SCOPED_TRACE("speech");
        speaking s;
        write_speaking_settings(s.p, s.mic.name, MORVANE_INPUT_METHOD_VIRTUAL, MORVANE_ACTIVATION_MODE_AUTOMATIC, 1500);
        window.drain();
        window.seen.clear();
        ASSERT_TRUE(speak(s, {"--minimized"})) << s.p.log();  // the test window keeps the focus
        auto held = Clock::now();
        bool stayed_down = true;
        while (Clock::now() - held < std::chrono::milliseconds(2000)) {
            stayed_down = stayed_down && f8_down();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(stayed_down) << "F8 went up during the speech: " << s.p.log();
        size_t presses = presses_of(f8);
        printf("presses of F8 over 2 s of speech: %zu\n", presses);
        EXPECT_EQ(presses, 1u) << window.text() << "\n" << s.p.log();
        EXPECT_TRUE(f8_repeats()) << "the held key's auto-repeat setting changed";
        // The user's own key, held for 1 s while the program holds F8, repeats as before.
        window.seen.clear();
        window.physical_key(a_key, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        window.physical_key(a_key, false);
        window.wait_for(0, 100);
        EXPECT_GT(presses_of(a_key), 5u) << "the user's own key did not repeat: " << window.text();
        EXPECT_TRUE(f8_down());
        s.feeder->stop();
        EXPECT_TRUE(f8_up_within(WAIT_MS));
        EXPECT_TRUE(f8_repeats()) << "F8's auto-repeat not put back";
        kill(s.r->pid, SIGTERM);
        ASSERT_TRUE(s.r->wait_end());
    }
    pipe_mic mic("fault_mic");
    ASSERT_TRUE(mic.loaded()) << mic.module;
    for (morvane_activation_mode_t mode : {MORVANE_ACTIVATION_MODE_AUTOMATIC, MORVANE_ACTIVATION_MODE_TAP_PTT}) {
        SCOPED_TRACE(morvane_activation_mode_name(mode));
        installed p(MORVANE_PROGRAM);
        write_held_back_settings(p, mic.name, mode, 1500, 2000);
        MicFeeder silence(mic.fifo, silence_pcm(), true);
        program::run r(p, {"--minimized"});
        window.drain();
        window.seen.clear();
        ASSERT_TRUE(hold_f8_and_let_go(p, 1000));
        EXPECT_TRUE(f8_repeats());
        EXPECT_TRUE(f8_up_within(WAIT_MS)) << p.log();
        size_t presses = presses_of(f8);
        printf("presses of F8 from the user's press to the held-back release (%s): %zu\n",
               morvane_activation_mode_name(mode), presses);
        EXPECT_EQ(presses, 1u) << window.text();
        EXPECT_TRUE(f8_repeats()) << "F8's auto-repeat not put back";
        kill(r.pid, SIGTERM);
        ASSERT_TRUE(r.wait_end());
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST_F(ProgramFaults, the_next_start_releases_what_nothing_released) {
    speaking s;
    write_speaking_settings(s.p, s.mic.name);
    ASSERT_TRUE(speak(s)) << s.p.log();
    auto& [mic, p, r, feeder] = s;
    // The guardian first, then the program: the X server keeps the key down.
    pid_t guardian = guardian_of(p);
    ASSERT_TRUE(alive(guardian));
    kill(guardian, SIGKILL);
    kill(r->pid, SIGKILL);
    ASSERT_TRUE(r->wait_end());
    feeder->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(f8_down()) << "the X server released the key by itself";
    // The program changed nothing else that lasts.
    EXPECT_TRUE(f8_repeats()) << "F8's auto-repeat left off";
    // The next start, on a silent microphone, lets it go.
    program::run again(p, {}, "again");
    EXPECT_TRUE(f8_up_within(WAIT_MS)) << p.log();
    kill(again.pid, SIGTERM);
    ASSERT_TRUE(again.wait_end());
    EXPECT_EQ(again.exit_code, 0);
}

TEST_F(ProgramFaults, an_orderly_end_while_the_key_is_held_releases_it) {
    pipe_mic mic("fault_mic");
    ASSERT_TRUE(mic.loaded()) << mic.module;
    installed p(MORVANE_PROGRAM);
    write_speaking_settings(p, mic.name);
    // Every signal with which a terminal or a session ends a program, and a client's request.
    for (const char* how : {"SIGTERM", "SIGHUP", "SIGINT", "SIGQUIT", "request_quit"}) {
        SCOPED_TRACE(how);
        std::unique_ptr<program::run> r;
        std::unique_ptr<MicFeeder> feeder;
        ASSERT_TRUE(start_speaking(p, &r, &feeder, mic.fifo)) << p.log();
        ipc_peer peer;
        ASSERT_TRUE(peer.connect(p.ipc_addr));
        const std::string h = how;
        if (h == "SIGTERM") kill(r->pid, SIGTERM);
        else if (h == "SIGHUP") kill(r->pid, SIGHUP);
        else if (h == "SIGINT") kill(r->pid, SIGINT);
        else if (h == "SIGQUIT") kill(r->pid, SIGQUIT);
        else peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
        ASSERT_TRUE(r->wait_end()) << r->out();
        EXPECT_EQ(r->exit_code, 0) << r->out();
        // By its end, not by the guardian.
        EXPECT_FALSE(f8_down());
        EXPECT_TRUE(f8_repeats());
        EXPECT_EQ(r->out().find("key guardian: released"), std::string::npos) << r->out();
        EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); }, 5000));
    }
}

// The X server drops the connection the program sends its keys on, and only that one: in silence
// (the next speech must press F8) or while speech holds F8 (it must stay down until the speech
// and the release delay are over, then come up once), a few rounds in one run, idle and beside 8
// busy processes. Each loss is logged once and a new connection made at once; the engine's key
// lines do not pile up; the program then ends in order with code 0, nothing held, F8's
// auto-repeat on.
TEST_F(ProgramFaults, the_synthetic_input_connection_lost_alone_is_made_again) {
    constexpr uint32_t release_delay_ms = 1500;  // longer than the speech's pauses
    constexpr int rounds = 3;
    for (int busy : {0, 8}) {
        busy_load load(busy);
        for (bool held : {false, true}) {
            SCOPED_TRACE(std::to_string(busy) + " busy processes, " + (held ? "while speech holds F8" : "in silence"));
            pipe_mic mic("fault_mic");
            ASSERT_TRUE(mic.loaded()) << mic.module;
            installed p(MORVANE_PROGRAM);
            write_speaking_settings(p, mic.name, MORVANE_INPUT_METHOD_VIRTUAL, MORVANE_ACTIVATION_MODE_AUTOMATIC,
                                    release_delay_ms);
            std::atomic<bool> speaking{false};
            MicFeeder feeder(mic.fifo, speech(), true, &speaking);
            ASSERT_TRUE(feeder.ok());
            program::run r(p, {"--minimized"});  // the test window keeps the focus
            ASSERT_TRUE(p.wait_log("grabs in place: 1 keys")) << p.log();
            // The connection the log named last is dropped; false when it was dropped before
            // (its number may name another client by now) or the server refused. The program
            // must name a new one at once.
            size_t named_at_last_drop = 0;
            auto drop_connection = [&] {
                const size_t named = synthetic_connection::count_named(p);
                const unsigned long base = synthetic_connection::last_named(p);
                if (named <= named_at_last_drop) return false;
                named_at_last_drop = named;
                if (!synthetic_connection::kill(window.dpy, base)) return false;
                EXPECT_TRUE(wait_for([&] { return synthetic_connection::count_named(p) > named; }, 3000))
                    << "no new connection after the loss";
                return true;
            };
            int dropped = 0;
            for (int round = 0; round < rounds; round++) {
                SCOPED_TRACE("round " + std::to_string(round));
                window.drain();
                window.seen.clear();
                if (!held && !drop_connection()) break;
                speaking = true;
                EXPECT_TRUE(wait_for([&] { return f8_down(); }, 3000)) << "speech not pressed";
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (held && !drop_connection()) break;
                dropped++;
                bool stayed_down = true;
                for (auto end = Clock::now() + std::chrono::milliseconds(600); Clock::now() < end;) {
                    stayed_down = stayed_down && f8_down();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                EXPECT_TRUE(stayed_down) << "F8 went up during the speech";
                speaking = false;
                const auto tone_off = Clock::now();
                EXPECT_TRUE(f8_up_within((int)release_delay_ms + 3000)) << "F8 still held after the speech";
                const long up_after_ms =
                    (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tone_off).count();
                // The delay may have begun in a pause of the speech a little before the tone went off.
                if (stayed_down) {
                    EXPECT_GE(up_after_ms, (long)release_delay_ms / 2) << "F8 up before the delay";
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                window.drain();
                size_t presses = 0, releases = 0;
                for (const test_window_event& e : window.seen) {
                    presses += e.type == KeyPress && e.code == f8;
                    releases += e.type == KeyRelease && e.code == f8;
                }
                EXPECT_EQ(presses, 1u) << window.text();
                EXPECT_EQ(releases, 1u) << window.text();
                printf("%d busy, %s, round %d: F8 up %ld ms after the speech, %zu presses, %zu releases\n", busy,
                       held ? "held" : "silence", round, up_after_ms, presses, releases);
            }
            EXPECT_EQ(dropped, rounds) << "the connection the log named last was dropped before, or the server refused";
            const std::string log = p.log();
            const size_t losses = count_lines(log, "X connection of synthetic input lost"),
                         press_lines = count_lines(log, "active but key not down --> press"),
                         release_lines = count_lines(log, "inactive but key virtually down --> release");
            printf("%d busy, %s: %zu losses logged, %zu press lines, %zu release lines for %d losses\n", busy,
                   held ? "held" : "silence", losses, press_lines, release_lines, dropped);
            EXPECT_EQ(losses, (size_t)dropped) << warnings_of(log);
            EXPECT_LE(press_lines, 2u * rounds);
            EXPECT_LE(release_lines, 2u * rounds);
            kill(r.pid, SIGTERM);
            ASSERT_TRUE(r.wait_end()) << r.out();
            EXPECT_EQ(r.exit_code, 0) << r.out() << warnings_of(p.log());
            const std::string crashes = p.crash_reports();
            EXPECT_TRUE(crashes.empty()) << crashes.substr(0, crashes.find("memory map:"));
            EXPECT_FALSE(f8_down());
            EXPECT_TRUE(f8_repeats()) << "F8's auto-repeat left off";
            EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); }, 5000)) << "a process of it was left";
        }
    }
}

TEST_F(ProgramFaults, a_removed_microphone_releases_the_key_and_the_program_goes_on) {
    speaking s;
    write_speaking_settings(s.p, s.mic.name);
    ASSERT_TRUE(speak(s)) << s.p.log();
    auto& [mic, p, r, feeder] = s;
    mic.unload();
    EXPECT_TRUE(f8_up_within((int)kReleaseDelayMs + 2000)) << p.log();
    feeder.reset();
    EXPECT_TRUE(alive(r->pid));
    EXPECT_TRUE(greeted(p.ipc_addr, 2000));
    // The microphone back, the program hears it again.
    mic.load();
    ASSERT_TRUE(mic.loaded());
    feeder = std::make_unique<MicFeeder>(mic.fifo, speech(), true);
    EXPECT_TRUE(wait_for([&] { return f8_down(); })) << "the returned microphone is not heard";
    feeder.reset();
    kill(r->pid, SIGTERM);
    ASSERT_TRUE(r->wait_end());
    EXPECT_EQ(r->exit_code, 0) << r->out();
    EXPECT_FALSE(f8_down());
}

TEST_F(ProgramFaults, a_killed_sound_server_releases_the_key_and_the_program_goes_on) {
    std::unique_ptr<MicFeeder> feeder;  // ends after the server: its writes fail then
    private_sound_server pulse;
    ASSERT_TRUE(pulse.start());
    installed p(MORVANE_PROGRAM);
    write_speaking_settings(p, "fmic");
    std::unique_ptr<program::run> r;
    ASSERT_TRUE(start_speaking(p, &r, &feeder, pulse.fifo())) << p.log();
    pulse.kill9();
    EXPECT_TRUE(f8_up_within((int)kReleaseDelayMs + 2000)) << p.log();
    feeder.reset();
    expect_answering_then_ended_by_sigterm(p, *r);
}

// A sound server with no output device at all (a microphone only) once crashed the start in the
// event library's sound driver: the program now runs without sound effects.
TEST_F(ProgramFaults, a_sound_server_without_output_devices_leaves_the_program_working) {
    std::unique_ptr<MicFeeder> feeder;
    private_sound_server pulse;
    ASSERT_TRUE(pulse.start(false));
    installed p(MORVANE_PROGRAM);
    write_speaking_settings(p, "fmic");
    std::unique_ptr<program::run> r;
    ASSERT_TRUE(start_speaking(p, &r, &feeder, pulse.fifo())) << p.log() << r->out();
    EXPECT_NE(p.log().find("the sound server has no output device: sound effects are off"), std::string::npos);
    kill(r->pid, SIGTERM);
    ASSERT_TRUE(r->wait_end());
    EXPECT_EQ(r->exit_code, 0) << r->out();
    EXPECT_FALSE(f8_down());
}

// While the key is held because speech plays: a switch to another profile over IPC (plain
// push-to-talk there, so nothing presses again), and new settings over IPC that give the group
// another key. Either way the held key comes up, and the program goes on.
TEST_F(ProgramFaults, a_profile_switch_or_new_settings_over_ipc_release_the_held_key) {
    pipe_mic mic("fault_mic");
    ASSERT_TRUE(mic.loaded()) << mic.module;
    installed p(MORVANE_PROGRAM);
    uint8_t other_id[16];
    for (const char* how : {"switch profile", "new key"}) {
        SCOPED_TRACE(how);
        write_two_profile_settings(p, mic.name, other_id);
        std::unique_ptr<program::run> r;
        std::unique_ptr<MicFeeder> feeder;
        ASSERT_TRUE(start_speaking(p, &r, &feeder, mic.fifo)) << p.log();
        settings_client peer;
        ASSERT_TRUE(peer.open(p.ipc_addr));
        morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
        settings_ptr next;
        if (std::string(how) == "switch profile") {
            msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_SWITCH_PROFILE_TAG;
            memcpy(msg.message.request_switch_profile.profile_id, other_id, sizeof other_id);
        } else {
            next = read_settings(p.settings_path());
            ASSERT_TRUE(next);
            morvane_profile_settings_t* ps = &settings_v3_get_current_profile(next.get())->settings;
            *morvane_key_get_hotkey(&ps->keys[0]) = hotkey("F6");
        }
        if (next) peer.send_settings(*next);
        else peer.send(msg);
        EXPECT_TRUE(f8_up_within((int)kReleaseDelayMs + 2000)) << p.log();
        feeder.reset();
        expect_answering_then_ended_by_sigterm(p, *r);
    }
}

// Plain push-to-talk with the group held by an IPC client (its secondary push-to-talk): the
// program holds F8. The user presses F8 and lets go; X keeps one down bit per key, so the
// user's release lets F8 up at the window, while the XTEST device keeps its own hold of it. The
// program, still holding the group for the client, presses F8 again at once (a press of a key
// that device has down is dropped by the server: it goes out after that hold's release), and
// lets it up when the client lets go.
TEST_F(ProgramFaults, a_key_the_program_holds_goes_down_again_after_the_users_release_lets_it_up) {
    pipe_mic mic("fault_mic");
    ASSERT_TRUE(mic.loaded()) << mic.module;
    installed p(MORVANE_PROGRAM);
    write_speaking_settings(p, mic.name, MORVANE_INPUT_METHOD_VIRTUAL, MORVANE_ACTIVATION_MODE_MANUAL);
    MicFeeder silence(mic.fifo, silence_pcm(), true);
    program::run r(p, {"--minimized"});  // no window of its own to take the focus
    settings_client peer;
    ASSERT_TRUE(peer.open(p.ipc_addr));
    auto external_ptt = [&](bool active) {
        morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
        msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_SET_EXTERNAL_PTT_TAG;
        msg.message.request_set_external_ptt.key_group_index = 0;
        msg.message.request_set_external_ptt.active = active;
        peer.send(msg);
    };
    ASSERT_TRUE(p.wait_log("mouse hooked")) << p.log();
    XSetInputFocus(window.dpy, window.win, RevertToParent, CurrentTime);
    XSync(window.dpy, False);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        external_ptt(true);
        ASSERT_TRUE(wait_for([&] { return f8_down(); }, 3000)) << key_lines(p.log());
        window.physical_key(f8, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        window.drain();
        window.seen.clear();
        window.physical_key(f8, false);
        // The user's release reaches the window, and the program's press follows it.
        auto pressed_again = [&] {
            window.drain();
            bool released = false;
            for (const test_window_event& e : window.seen) {
                if (e.code != f8) continue;
                if (e.type == KeyRelease) released = true;
                if (e.type == KeyPress && released) return f8_down();
            }
            return false;
        };
        EXPECT_TRUE(wait_for(pressed_again, 1000)) << window.text() << "\n" << key_lines(p.log());
        external_ptt(false);
        EXPECT_TRUE(f8_up_within(1000)) << key_lines(p.log());
    }
    // Not a press every step that never lands.
    const std::string log = p.log();
    EXPECT_LT(count_lines(log, "active but key not down --> press"), 30u) << key_lines(log);
    kill(r.pid, SIGTERM);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
}

// Kills at random moments of the save at the end (request_quit, then SIGKILL 0-40 ms later):
// the file is always a whole record, the one before the save or the one after.
TEST_F(ProgramFaults, the_settings_file_survives_sigkill_during_saves) {
    installed p(MORVANE_PROGRAM);
    std::mt19937 rng(20);
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        settings_ptr before = read_settings(p.settings_path());
        ASSERT_TRUE(before);
        uint64_t launches = before->stats.launch_count;
        {
            program::run r(p);
            ASSERT_TRUE(greeted(p.ipc_addr, WAIT_MS));
            ipc_peer peer;
            ASSERT_TRUE(peer.connect(p.ipc_addr));
            peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
            kill(r.pid, SIGKILL);
            ASSERT_TRUE(r.wait_end());
        }
        settings_ptr after = read_settings(p.settings_path());
        ASSERT_TRUE(after) << "not a whole record: " << read_file(p.settings_path()).size() << " bytes";
        EXPECT_TRUE(after->stats.launch_count == launches || after->stats.launch_count == launches + 1)
            << after->stats.launch_count << " after " << launches;
        EXPECT_STREQ(after->ipc_addr, p.ipc_addr.c_str());
        ASSERT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); }, 5000));
    }
    // The next start removes what the cut saves left beside it.
    {
        program::run r(p);
        ASSERT_TRUE(greeted(p.ipc_addr, WAIT_MS));
        kill(r.pid, SIGTERM);
        ASSERT_TRUE(r.wait_end());
    }
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(p.dir.path))
        if (e.path().filename().string().find("settings") != std::string::npos) files++;
    EXPECT_EQ(files, 1u);
}

// IPC under load and bad input while the key is held: 200 clients at once, garbage, an
// over-long length prefix, half a message then silence, connect/disconnect loops, bursts of
// clients that write and close at once, clients that write the same and wait for the answer, a
// client that never reads. Throughout, a new client is greeted (within 2 s; the times are
// printed), every message of the clients that wait for their answer is handled, and the key stays
// as the speech holds it; at the end it comes up. The clients that close at once are counted and
// the figure printed, not checked: beside this flood the endpoint may not judge such a client
// before the kernel forgets its owner, and then refuses it (the limit the README states; the
// waiting kind is the sure one).
TEST_F(ProgramFaults, ipc_abuse_leaves_the_program_answering_and_no_key_held) {
    speaking s;
    write_speaking_settings(s.p, s.mic.name);
    ASSERT_TRUE(speak(s)) << s.p.log();
    auto& [mic, p, r, feeder] = s;
    int port = std::stoi(p.ipc_addr.substr(p.ipc_addr.rfind(':') + 1));

    std::atomic<bool> stop{false};
    std::vector<std::thread> abusers;
    // 200 clients connecting at once, held open.
    std::vector<std::unique_ptr<tcp::client>> crowd;
    for (int i = 0; i < 200; i++) crowd.push_back(std::make_unique<tcp::client>("127.0.0.1", port));
    // Garbage, an over-long length prefix, half a message: each on a connection of its own, again
    // and again.
    abusers.emplace_back([&] {
        std::mt19937 rng(7);
        while (!stop.load()) {
            tcp::client c("127.0.0.1", port);
            if (c.fd < 0) continue;
            std::vector<uint8_t> junk(1 + rng() % 4096);
            for (uint8_t& b : junk) b = (uint8_t)rng();
            ::send(c.fd, junk.data(), junk.size(), MSG_NOSIGNAL);
            const uint8_t too_long[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
            tcp::client c2("127.0.0.1", port);
            if (c2.fd >= 0) ::send(c2.fd, too_long, sizeof too_long, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::unique_ptr<tcp::client>> half_open;
    for (int i = 0; i < 20; i++) {
        half_open.push_back(std::make_unique<tcp::client>("127.0.0.1", port));
        const uint8_t half[] = {0x40, 0x08, 0x01};  // 64 bytes announced, 2 sent
        if (half_open.back()->fd >= 0) ::send(half_open.back()->fd, half, sizeof half, MSG_NOSIGNAL);
    }
    // Connect and disconnect as fast as it goes.
    abusers.emplace_back([&] {
        while (!stop.load()) tcp::client c("127.0.0.1", port);
    });
    // Bursts of clients that connect, write and close at once, and after each burst a client that
    // writes as much and waits for the answer to a request sent behind it (1, 101 or 1000
    // messages each, of members only the program sends, which it logs as unhandled and otherwise
    // ignores: one member for the clients that close at once, another for those that wait).
    const auto encoded = [](pb_size_t tag) {
        morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
        m.which_message = tag;
        if (tag == MORVANE_IPC_MESSAGE_IDLE_TIMES_TAG) m.message.idle_times.ms_since_last_input = 1;
        if (tag == MORVANE_IPC_MESSAGE_MIC_INACTIVE_CHANGED_TAG) m.message.mic_inactive_changed.is_mic_inactive = true;
        ipc_buffer b = {};
        EXPECT_TRUE(ipc_message_encode(&m, &b, nullptr));
        tcp::bytes out(b.data, b.data + b.size);
        ipc_buffer_free(&b);
        return out;
    };
    const pb_size_t kQuickTag = MORVANE_IPC_MESSAGE_IDLE_TIMES_TAG, kWaitingTag = MORVANE_IPC_MESSAGE_MIC_INACTIVE_CHANGED_TAG;
    std::atomic<int> quick_sent{0}, waiting_sent{0}, waiting_clients{0}, waiting_answered{0};
    abusers.emplace_back([&] {
        const tcp::bytes quick = encoded(kQuickTag), waiting = encoded(kWaitingTag),
                         ask = encoded(MORVANE_IPC_MESSAGE_REQUEST_IDLE_TIMES_TAG);
        for (int i = 0; i < 15 && !stop.load(); i++) {
            const int n = i % 3 == 0 ? 1 : i % 3 == 1 ? 101 : 1000;
            tcp::bytes all;
            for (int k = 0; k < n; k++) all.insert(all.end(), quick.begin(), quick.end());
            for (int burst = 0; burst < 3; burst++) {
                tcp::client c("127.0.0.1", port);
                if (c.fd >= 0 && ::send(c.fd, all.data(), all.size(), MSG_NOSIGNAL) == (ssize_t)all.size()) quick_sent += n;
            }
            // Messages on a connection are handled in order: the answer to the request behind
            // them says that all of them were.
            ipc_peer waiter;
            if (!waiter.connect(p.ipc_addr, WAIT_MS)) {
                ADD_FAILURE() << "a client that waits could not connect";
                continue;
            }
            all.clear();
            for (int k = 0; k < n; k++) all.insert(all.end(), waiting.begin(), waiting.end());
            all.insert(all.end(), ask.begin(), ask.end());
            waiter.conn->write(all);
            waiting_clients++;
            waiting_sent += n;
            morvane_ipc_message_t answer;
            if (next_of(waiter, MORVANE_IPC_MESSAGE_IDLE_TIMES_TAG, &answer, WAIT_MS)) {
                waiting_answered++;
                ipc_message_release(&answer);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // A client that never reads, its receive buffer as small as it goes.
    tcp::client deaf("127.0.0.1", port);
    int small = 1;
    setsockopt(deaf.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    std::vector<double> greet_ms;
    auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
        Clock::duration took{};
        EXPECT_TRUE(greeted(p.ipc_addr, kAbusedGreetingMs, &took));
        greet_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        EXPECT_TRUE(f8_down()) << "the key went up while the speech goes on";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop.store(true);
    for (std::thread& t : abusers) t.join();
    // Every greeting came (within the bound above); how fast is a figure, not a check: the target
    // (100 ms) is for a quiet machine, and a busy one stretches it.
    std::sort(greet_ms.begin(), greet_ms.end());
    ASSERT_FALSE(greet_ms.empty());
    printf("greetings under load: p50 %.1f ms, p90 %.1f ms, max %.1f ms\n", greet_ms[greet_ms.size() / 2],
           greet_ms[greet_ms.size() * 9 / 10], greet_ms.back());
    EXPECT_TRUE(alive(r->pid));
    // Every client that waited was answered, and every message of theirs was handled (garbage
    // that happens to decode as the same member could only add to the count).
    const auto unhandled = [](pb_size_t tag) { return "unhandled message type " + std::to_string(tag) + "\n"; };
    EXPECT_GT(waiting_clients.load(), 0);
    EXPECT_EQ(waiting_answered.load(), waiting_clients.load()) << "clients that waited for their answer went unanswered\n"
                                                               << warnings_of(p.log());
    EXPECT_TRUE(wait_for([&] { return count_lines(p.log(), unhandled(kWaitingTag)) >= (size_t)waiting_sent.load(); }))
        << count_lines(p.log(), unhandled(kWaitingTag)) << " of " << waiting_sent.load() << " handled\n"
        << warnings_of(p.log());
    // The clients that closed at once: what was handled once the log stops growing.
    size_t quick_handled = 0;
    wait_for(
        [&, last = Clock::now()]() mutable {
            const size_t now = count_lines(p.log(), unhandled(kQuickTag));
            if (now != quick_handled) quick_handled = now, last = Clock::now();
            return quick_handled >= (size_t)quick_sent.load() || Clock::now() - last > std::chrono::seconds(1);
        },
        20000);
    printf("clients that waited for their answer: %d of %d answered, %zu of %d messages handled; clients that wrote "
           "and closed at once: %zu of %d messages handled\n",
           waiting_answered.load(), waiting_clients.load(), count_lines(p.log(), unhandled(kWaitingTag)),
           waiting_sent.load(), quick_handled, quick_sent.load());

    // Ten clients that never read while settings of 3.4 MB go to every client twenty times: what
    // waits for each of them is bounded (they are cut off, with a log line), the program's memory
    // stays within its bound, and a client that reads is still greeted within 2 s throughout.
    crowd.clear();
    half_open.clear();
    close(deaf.fd);
    deaf.fd = -1;
    const uint64_t rss_before = rss_bytes(r->pid);
    std::vector<std::unique_ptr<tcp::client>> deaf_ones;
    for (int i = 0; i < 10; i++) {
        deaf_ones.push_back(std::make_unique<tcp::client>("127.0.0.1", port));
        setsockopt(deaf_ones.back()->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    settings_client sender;
    ASSERT_TRUE(sender.open(p.ipc_addr));
    settings_ptr big;
    {
        morvane_ipc_message_t msg;
        ASSERT_TRUE(next_of(sender, MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG, &msg));
        big.reset(settings_v3_clone(&msg.message.settings_changed.settings));
        ipc_message_release(&msg);
    }
    add_profiles_before_last(big.get(), {"a", "b", "c", "d"});
    big->profile = big->profiles_count - 1;  // the speaking profile stays current
    for (pb_size_t i = 0; i + 1 < big->profiles_count; i++) {
        morvane_profile_t* profile = &big->profiles[i];
        profile->activation_triggers = static_cast<morvane_activation_trigger_t*>(
            xcalloc(210, sizeof(morvane_activation_trigger_t)));
        profile->activation_triggers_count = 210;
        for (int t = 0; t < 210; t++) profile->activation_triggers[t].text = xstrdup(std::string(4000, 'z').c_str());
    }
    std::atomic<bool> sending{true};
    std::atomic<uint64_t> rss_max{rss_before};
    std::thread sampler([&] {
        while (sending.load()) {
            rss_max.store(std::max(rss_max.load(), rss_bytes(r->pid)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The sender reads everything it is sent (it is a reading client too).
    std::thread drain([&] {
        uint8_t buf[65536];
        while (sending.load()) {
            pollfd pf = {sender.conn->fd, POLLIN, 0};
            if (poll(&pf, 1, 50) == 1 && ::recv(sender.conn->fd, buf, sizeof buf, 0) <= 0) break;
        }
    });
    std::vector<double> greet_big_ms;
    for (int i = 0; i < 20; i++) {
        snprintf(big->profiles[0].name, sizeof big->profiles[0].name, "large %d", i);  // each one new
        morvane_ipc_message_t update = MORVANE_IPC_MESSAGE_INIT_ZERO;
        update.which_message = MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG;
        update.message.request_update_settings.has_settings = true;
        update.message.request_update_settings.settings = *big;
        sender.send(update);
        Clock::duration took{};
        EXPECT_TRUE(greeted(p.ipc_addr, kAbusedGreetingMs, &took)) << "update " << i;
        greet_big_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(p.wait_log("it does not read")) << p.log().substr(0, 4000);
    sending.store(false);
    sampler.join();
    drain.join();
    std::sort(greet_big_ms.begin(), greet_big_ms.end());
    // What may wait for the ten, and the copies of the record the program's threads, buffers and
    // allocator hold (without the bound on what waits, the growth was some 800 MB).
    const uint64_t bound = 10 * MAIN_IPC_QUEUED_MAX_BYTES + 48 * (uint64_t)encoded_size(big.get());
    printf("ten clients that never read, twenty settings of %zu bytes: RSS %.1f MB before, %.1f MB at most "
           "(growth bound %.1f MB); greetings p50 %.1f ms, max %.1f ms\n",
           encoded_size(big.get()), rss_before / 1e6, rss_max.load() / 1e6, bound / 1e6,
           greet_big_ms[greet_big_ms.size() / 2], greet_big_ms.back());
#ifndef __SANITIZE_ADDRESS__  // the sanitizer holds freed memory back: its peak says nothing here
    EXPECT_LE(rss_max.load(), rss_before + bound);
#endif
    EXPECT_EQ(count_lines(p.log(), "it does not read"), 10u);
    EXPECT_TRUE(alive(r->pid));

    feeder.reset();
    EXPECT_TRUE(f8_up_within((int)kReleaseDelayMs + 2000)) << "the key stayed held after the speech";
    kill(r->pid, SIGTERM);
    ASSERT_TRUE(r->wait_end());
    EXPECT_EQ(r->exit_code, 0) << r->out();
}

// Route switches over IPC while speech holds F8: to a key device (the key comes up in X, the
// device holds it while the speech goes on), back to the synthetic route (the device gets the
// all-zero report, X the key), and to the device again; then a switch to a plain push-to-talk
// profile on the same device (nothing presses there), back, and request_quit. The device's last
// report is the all-zero one, and it only ever got whole reports.
TEST_F(ProgramFaults, a_route_switch_moves_the_held_key_and_leaves_the_device_released) {
    pipe_mic mic("fault_mic");
    ASSERT_TRUE(mic.loaded()) << mic.module;
    for (morvane_input_method_t route : {MORVANE_INPUT_METHOD_DORVIK, MORVANE_INPUT_METHOD_FAKER}) {
        SCOPED_TRACE(morvane_input_method_name(route));
        on_device d(route);
        auto& [dev, p, r, feeder] = d;
        ASSERT_TRUE(dev.ok());
        uint8_t other_id[16];
        write_two_profile_settings(p, mic.name, other_id);
        ASSERT_TRUE(start_speaking(p, &r, &feeder, mic.fifo)) << p.log();
        settings_client peer;
        ASSERT_TRUE(peer.open(p.ipc_addr));
        settings_ptr s = read_settings(p.settings_path());
        ASSERT_TRUE(s);
        auto set_route = [&](morvane_input_method_t method) {
            for (pb_size_t i = 0; i < s->profiles_count; i++) s->profiles[i].settings.input_method = method;
            peer.send_settings(*s);
        };
        set_route(route);
        EXPECT_TRUE(dev.last_becomes(true)) << p.log();
        EXPECT_TRUE(f8_up_within(2000)) << "F8 still held in X on the device route";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(dev.last(), dev.report(true)) << "the device let go while the speech goes on";
        EXPECT_FALSE(f8_down());

        set_route(MORVANE_INPUT_METHOD_VIRTUAL);
        EXPECT_TRUE(dev.last_becomes(false)) << p.log();
        EXPECT_TRUE(wait_for([&] { return f8_down(); })) << "X did not get the key back";

        set_route(route);
        EXPECT_TRUE(dev.last_becomes(true)) << p.log();
        EXPECT_TRUE(f8_up_within(2000));

        peer.send(switch_profile_message(other_id));
        EXPECT_TRUE(dev.last_becomes(false, (int)kReleaseDelayMs + 2000)) << p.log();
        EXPECT_FALSE(f8_down());
        peer.send(switch_profile_message(s->profiles[0].id));
        EXPECT_TRUE(dev.last_becomes(true)) << p.log();

        peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
        ASSERT_TRUE(r->wait_end()) << r->out();
        EXPECT_EQ(r->exit_code, 0) << r->out();
        EXPECT_EQ(dev.last(), dev.report(false));
        EXPECT_EQ(dev.bytes().size() % dev.report_size(), 0u);
        EXPECT_FALSE(f8_down());
        EXPECT_EQ(r->out().find("key guardian: released"), std::string::npos) << r->out();
    }
}

// A profile switch that moves the key output between synthetic input and a key device while the
// user holds F8 (voice activity, F8 in one group on each route, a microphone that is silent but
// for a tone where the case asks for speech). The switch lets up nothing the user holds: the
// focused window sees no release of F8 before the let-go, though the old route may hold F8 too
// (the synthetic route's press for the tone). Once the user has let go, and the tone and the
// release delay are over, nothing of either route is left down: F8 is up in X (the grab's copy
// of the user's key, held back at the let-go, goes up through X even on the device route), and
// the device's last report is the all-zero one.
TEST_F(ProgramFaults, a_route_switch_while_the_user_holds_the_key_lets_up_nothing_of_the_user_and_leaves_nothing_down) {
    pipe_mic mic("fault_mic");
    ASSERT_TRUE(mic.loaded()) << mic.module;
    struct route_case {
        const char* what;
        bool to_device;
        bool tone;  // the synthetic route holds F8 as well
    };
    const route_case cases[] = {
        {"synthetic input to the device", true, false},
        {"synthetic input to the device, a tone holding F8 too", true, true},
        {"the device to synthetic input", false, false},
    };
    constexpr int kRounds = 2;
    for (morvane_input_method_t route : {MORVANE_INPUT_METHOD_DORVIK, MORVANE_INPUT_METHOD_FAKER}) {
        for (const route_case& c : cases) {
            for (int round = 0; round < kRounds; round++) {
                SCOPED_TRACE(std::string(morvane_input_method_name(route)) + ", " + c.what + ", round " +
                             std::to_string(round));
                std::atomic<bool> speaking{false};  // outlives the feeder that reads it
                on_device d(route);
                auto& [dev, p, r, feeder] = d;
                ASSERT_TRUE(dev.ok());
                // Profile 0 on the route the user presses on, profile 1 on the other.
                write_speaking_settings(p, mic.name, c.to_device ? MORVANE_INPUT_METHOD_VIRTUAL : route);
                settings_ptr s = read_settings(p.settings_path());
                ASSERT_TRUE(s);
                morvane_profile_t* other = append_profile_copy(s.get());
                other->settings.input_method = c.to_device ? route : MORVANE_INPUT_METHOD_VIRTUAL;
                settings_v3_save(s.get(), p.settings_path().c_str());

                feeder = std::make_unique<MicFeeder>(mic.fifo, tone_pcm(), true, &speaking);
                r = std::make_unique<program::run>(p);
                ASSERT_TRUE(p.wait_log("grabs in place: 1 keys")) << p.log();
                settings_client peer;
                ASSERT_TRUE(peer.open(p.ipc_addr));
                window.drain();
                window.seen.clear();
                if (c.tone) {
                    speaking = true;
                    ASSERT_TRUE(wait_for([&] { return f8_down(); }, 3000)) << "the tone did not press F8: " << p.log();
                }
                window.physical_key(f8, true);
                ASSERT_TRUE(p.wait_log("is_ptt_key_down_physical: 0 --> 1", 3000)) << p.log();
                if (!c.to_device) {
                    EXPECT_TRUE(dev.last_becomes(true, 3000)) << "the device does not hold F8";
                }
                const size_t switches = count_lines(p.log(), "set external device:");
                peer.send(switch_profile_message(s->profiles[1].id));
                ASSERT_TRUE(wait_for([&] { return count_lines(p.log(), "set external device:") > switches; }, 5000))
                    << p.log();
                EXPECT_TRUE(dev.last_becomes(c.to_device, 3000)) << "the device's report after the switch";
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                window.drain();
                EXPECT_TRUE(f8_down()) << "the switch let up the key the user holds";
                EXPECT_EQ(window.text().find("release"), std::string::npos)
                    << "F8 released while the user holds it: " << window.text() << "\n" << key_lines(p.log());

                window.physical_key(f8, false);
                if (c.tone) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    speaking = false;
                }
                EXPECT_TRUE(f8_up_within((int)kReleaseDelayMs + 2000)) << "F8 left down:\n" << key_lines(p.log());
                EXPECT_TRUE(dev.last_becomes(false, 2000)) << "the device still holds F8";
                kill(r->pid, SIGTERM);
                ASSERT_TRUE(r->wait_end());
                EXPECT_EQ(r->exit_code, 0) << r->out();
            }
        }
    }
}

// SIGKILL while a key device holds the key: the program's guardian writes the all-zero report to
// the device within 1 s.
TEST_F(ProgramFaults, sigkill_on_a_device_route_releases_the_device_through_the_guardian) {
    pipe_mic mic("fault_mic");
    ASSERT_TRUE(mic.loaded()) << mic.module;
    for (morvane_input_method_t route : {MORVANE_INPUT_METHOD_DORVIK, MORVANE_INPUT_METHOD_FAKER}) {
        SCOPED_TRACE(morvane_input_method_name(route));
        on_device d(route);
        ASSERT_TRUE(speak_on_device(d, mic)) << d.p.log();
        auto& [dev, p, r, feeder] = d;
        ASSERT_TRUE(alive(guardian_of(p))) << "no key guardian";
        kill(r->pid, SIGKILL);
        EXPECT_TRUE(dev.last_becomes(false, 1000)) << "the device still holds F8 1 s after the kill";
        ASSERT_TRUE(r->wait_end());
        EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); }, 5000));
        EXPECT_NE(r->out().find("Morvane key guardian: released"), std::string::npos) << r->out();
        EXPECT_FALSE(f8_down());
    }
}

// On a key device the engine repeats its press on every step while the group is active; the log
// says so once per activation, not on every step.
TEST_F(ProgramFaults, a_key_device_route_logs_its_repeated_press_once_per_activation) {
    pipe_mic mic("fault_mic");
    ASSERT_TRUE(mic.loaded()) << mic.module;
    for (morvane_input_method_t route : {MORVANE_INPUT_METHOD_DORVIK, MORVANE_INPUT_METHOD_FAKER}) {
        SCOPED_TRACE(morvane_input_method_name(route));
        on_device d(route);
        ASSERT_TRUE(speak_on_device(d, mic)) << d.p.log();
        auto& [dev, p, r, feeder] = d;
        ASSERT_TRUE(p.wait_log("active and using device --> press"));
        feeder.reset();  // the speech ends: the release delay runs out, the device lets go
        EXPECT_TRUE(dev.last_becomes(false));
        kill(r->pid, SIGTERM);
        ASSERT_TRUE(r->wait_end());
        std::string log = p.log();
        size_t activations = count_lines(log, "activity_state[0]: inactive --> ");
        EXPECT_GE(activations, 1u) << log;
        EXPECT_EQ(count_lines(log, "ptt[0] active and using device --> press"), activations);
    }
}

// No key device at all (not even a USB bus: a virtual machine, a container) is a normal start:
// nothing about it is logged as an error, at the start or at a device change.
TEST_F(ProgramFaults, a_start_without_any_key_device_logs_no_error) {
    fake_sysfs::TempTree empty;
    setenv("MORVANE_TEST_SYSFS_ROOT", empty.root.c_str(), 1);
    setenv("MORVANE_TEST_DEV_DIR", empty.dev.c_str(), 1);
    installed p{MORVANE_DEVICE_SEAM_PROGRAM};
    write_speaking_settings(p, "fault_mic");
    program::run r(p);
    unsetenv("MORVANE_TEST_SYSFS_ROOT");
    unsetenv("MORVANE_TEST_DEV_DIR");
    ASSERT_TRUE(greeted(p.ipc_addr, WAIT_MS)) << p.log();
    announce_device_change();
    ASSERT_TRUE(p.wait_log("XI_HierarchyChanged")) << p.log();
    kill(r.pid, SIGTERM);
    ASSERT_TRUE(r.wait_end());
    std::string log = p.log();
    EXPECT_EQ(count_lines(log, "ERR"), 0u) << log;
}

// The Dorvik device goes away while it holds the key. Unplugged (gone from sysfs, then a device
// change): the program releases it on the port it still has open and the synthetic route takes
// the key over while the speech goes on. Its port closed under it: the release fails and is
// logged, and the unplugging that follows closes the route. Either way nothing stays held once
// the speech ends, and the program goes on.
TEST_F(ProgramFaults, a_key_device_that_goes_away_leaves_no_key_held) {
    pipe_mic mic("fault_mic");
    ASSERT_TRUE(mic.loaded()) << mic.module;
    for (bool port_closed : {false, true}) {
        SCOPED_TRACE(port_closed ? "port closed" : "unplugged");
        on_device d(MORVANE_INPUT_METHOD_DORVIK);
        ASSERT_TRUE(speak_on_device(d, mic)) << d.p.log();
        auto& [dev, p, r, feeder] = d;
        EXPECT_FALSE(f8_down());
        if (port_closed) {
            dev.close_port();
            feeder.reset();
            EXPECT_TRUE(p.wait_log("WriteFile failed", (int)kReleaseDelayMs + 5000)) << p.log();
            dev.unplug();
            announce_device_change();
            EXPECT_TRUE(p.wait_log("is_dorvik_connected: 1 --> 0")) << p.log();
        } else {
            dev.unplug();
            announce_device_change();
            EXPECT_TRUE(p.wait_log("is_dorvik_connected: 1 --> 0")) << p.log();
            EXPECT_TRUE(dev.last_becomes(false)) << p.log();
            EXPECT_TRUE(wait_for([&] { return f8_down(); })) << "the synthetic route did not take the key over";
            feeder.reset();
        }
        EXPECT_TRUE(f8_up_within((int)kReleaseDelayMs + 2000)) << p.log();
        expect_answering_then_ended_by_sigterm(p, *r);
        if (!port_closed) {
            EXPECT_EQ(dev.last(), dev.report(false));
        }
    }
}

// The device side of the guardian, with this process as its program: a Dorvik port (a
// pseudo-terminal) and a FakerInput node (a plain file) each get an all-zero report when the
// program's end of the socket closes, and an X key this process pressed comes up.
TEST_F(ProgramFaults, the_guardian_writes_an_all_zero_report_to_the_device_route) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string pty = ptsname(master);
    temp_dir dir("morvane-guardian-");
    fs::path faker_node = dir.path / "hidraw";
    std::ofstream(faker_node).close();

    struct device_case {
        key_guardian_device device;
        std::string node;
        std::vector<uint8_t> report;
    } cases[] = {
        {KEY_GUARDIAN_DEVICE_DORVIK, pty, {0x02, 0, 0, 0, 0, 0, 0, 0}},
        {KEY_GUARDIAN_DEVICE_FAKER, faker_node.string(), [] {
             std::vector<uint8_t> r(FAKER_OUTPUT_REPORT_SIZE, 0);
             r[0] = 0x40, r[1] = 0x09, r[2] = 0x01;
             return r;
         }()},
    };
    for (const device_case& c : cases) {
        SCOPED_TRACE(c.node);
        ASSERT_EQ(key_guardian_start(MORVANE_PROGRAM), 0);
        key_guardian_note_device(c.device, c.node.c_str());
        synthetic_input press = {SYNTHETIC_INPUT_KEY, 0x77, false, false};  // F8
        ASSERT_EQ(synthetic_input_send(&press, 1), 1u);
        ASSERT_TRUE(f8_down());
        pid_t guardian = key_guardian_pid();
        key_guardian_stop(5000);  // as the program's death: nothing was released before
        EXPECT_FALSE(alive(guardian));
        EXPECT_TRUE(f8_up_within(1000));
        std::string got;
        if (c.device == KEY_GUARDIAN_DEVICE_DORVIK) {
            char buf[64];
            pollfd pfd = {master, POLLIN, 0};
            while (got.size() < c.report.size() && poll(&pfd, 1, 2000) == 1) {
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, (size_t)n);
            }
        } else {
            got = read_file(c.node);
        }
        EXPECT_EQ(got, std::string(c.report.begin(), c.report.end()));
        // The synthetic route's own record forgets the key the guardian released.
        synthetic_input release = press;
        release.up = true;
        synthetic_input_send(&release, 1);
    }
    synthetic_input_deinit();
    close(master);
}

}  // namespace

namespace {

// When the X server ends, counted from the start of the program.
enum class display_end { during_start, at_greeting, second_after, three_seconds_after };

const char* name_of(display_end when) {
    switch (when) {
        case display_end::during_start: return "during the start";
        case display_end::at_greeting: return "at the greeting";
        case display_end::second_after: return "1 s after the greeting";
        case display_end::three_seconds_after: return "3 s after the greeting";
    }
    return "?";
}

}  // namespace

// The X server ends (a logout) at several moments of the program's life, in plain push-to-talk
// (its release of the push-to-talk keys on the way out goes to a key it never pressed) and in voice
// activity while speech holds the key: no crash, the program ends in order with the exit code of
// an orderly end, its settings saved and none of its processes left. Each run on an X server of
// its own, the harness's stays.
TEST_F(ProgramFaults, a_display_that_ends_at_any_moment_ends_the_program_in_order) {
    pipe_mic mic("fault_mic");
    ASSERT_TRUE(mic.loaded()) << mic.module;
    for (morvane_activation_mode_t mode : {MORVANE_ACTIVATION_MODE_MANUAL, MORVANE_ACTIVATION_MODE_AUTOMATIC}) {
        const bool speech_holds_the_key = mode == MORVANE_ACTIVATION_MODE_AUTOMATIC;
        for (display_end when : {display_end::during_start, display_end::at_greeting, display_end::second_after,
                                 display_end::three_seconds_after}) {
            SCOPED_TRACE(std::string(morvane_activation_mode_name(mode)) + ", display ended " + name_of(when));
            installed p(MORVANE_PROGRAM);
            write_speaking_settings(p, mic.name, MORVANE_INPUT_METHOD_VIRTUAL, mode);
            const uint64_t launches = read_settings(p.settings_path())->stats.launch_count;
            std::unique_ptr<MicFeeder> feeder;
            if (speech_holds_the_key) {
                feeder = std::make_unique<MicFeeder>(mic.fifo, speech(), true);
                ASSERT_TRUE(feeder->ok());
            }
            own_display x;
            std::unique_ptr<program::run> r = run_on(p, x);
            if (when == display_end::during_start) {
                // Its log begins once it has its own connection to the server.
                ASSERT_TRUE(wait_for([&] { return !p.log().empty(); })) << r->out();
            } else {
                ASSERT_TRUE(greeted(p.ipc_addr, WAIT_MS)) << r->out() << p.log();
                if (when != display_end::at_greeting) {
                    std::this_thread::sleep_for(std::chrono::seconds(when == display_end::second_after ? 1 : 3));
                    if (speech_holds_the_key) {
                        EXPECT_TRUE(p.wait_log("key (virtual): F8")) << "speech never pressed the key\n" << p.log();
                    }
                }
            }
            x.end();
            expect_ended_after_display_loss(p, *r, x, launches);
            if (HasFailure()) return;
        }
    }
}

// A start that reaches no X server (DISPLAY naming none, or not set) says so on standard error and
// in its log and ends with an error code, before it holds the IPC endpoint or starts anything.
TEST_F(ProgramFaults, a_start_without_a_display_ends_with_an_error) {
    // A display number no X server of the machine takes (they start from 0 up).
    for (const char* display : {":65530", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(display ? std::string("DISPLAY=") + display : std::string("DISPLAY unset"));
        installed p(MORVANE_PROGRAM);
        std::unique_ptr<program::run> r = run_with_display(p, display);
        ASSERT_TRUE(r->wait_end(10000)) << "still running without a display\n" << p.log();
        EXPECT_EQ(r->exit_code, 1) << r->out();
        const std::string said = "cannot connect to the X server " + std::string(display ? display : "(DISPLAY is not set)") +
                                 ", so Morvane does not start";
        EXPECT_NE(r->out().find(said), std::string::npos) << r->out();
        EXPECT_NE(p.log().find(said), std::string::npos) << p.log();
        EXPECT_EQ(p.log().find("started (IPC endpoint"), std::string::npos) << p.log();
        EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); }, 5000)) << "a process of it was left";
        EXPECT_EQ(p.crash_reports(), "");
    }
}

// The X server ends 0 to 300 ms after the start, before or after the program's first connection to
// it: the start is refused as without a display (code 1, said in the log), or the program ends in
// order (code 0, its settings saved); it never runs on without a display, and nothing is left.
TEST_F(ProgramFaults, a_display_that_ends_right_after_the_start_never_leaves_the_program_running) {
    for (int delay_ms = 0; delay_ms <= 300; delay_ms += 50) {
        SCOPED_TRACE("display ended " + std::to_string(delay_ms) + " ms after the start");
        installed p(MORVANE_PROGRAM);
        own_display x;
        std::unique_ptr<program::run> r = run_on(p, x);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        x.end();
        ASSERT_TRUE(r->wait_end()) << "still running without a display\n" << p.log();
        const bool refused = p.log().find("so Morvane does not start") != std::string::npos;
        EXPECT_EQ(r->exit_code, refused ? 1 : 0) << r->out() << p.log();
        EXPECT_TRUE(p.crash_reports().empty()) << p.crash_reports().substr(0, 2000);
        EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); }, 5000)) << "a process of it was left";
        if (!refused) {
            EXPECT_EQ(read_settings(p.settings_path())->stats.launch_count, 1u) << "settings not saved";
        }
        if (HasFailure()) return;
    }
}
