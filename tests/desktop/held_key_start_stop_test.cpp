// The push-to-talk key (F8) held by the user across the program's start and its end: the real
// program on a silent microphone, the key pressed and released on the "Xvfb keyboard", a focused
// window that records what reaches it. Whatever the program does at its start (the clean-up of
// keys a crashed run may have left down), at an orderly stop (SIGTERM) or after SIGKILL (its key
// guardian), the window must see the key go up exactly once, when the user lets go, and no key
// may be left down. A hold that began before the start counts as held: the engine transmits for
// it in MANUAL. Each case on an idle machine and beside busy processes, the program without
// real-time priority.
//
// The X server passes a synthetic (XTest) release to the master whether or not the XTEST device
// holds the key, and the master keeps one down bit per key: such a release that lands just after
// the user's press lets the user's key up. Where the program holds nothing (MANUAL), the XTEST
// keyboard is watched as well: a release from it is a fault even when it happened to land before
// the press.
#include <gtest/gtest.h>

#include "platform/quit_signals.h"
#include "tests/support/ptt_stress.h"

using namespace program;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 2;  // per mode and case, idle and beside busy processes
constexpr int kBusy = 4;  // busy processes beside the program in the second pass
constexpr int kEngineWaitMs = 10000;
// How long the key stays held after the start or the end: long against the release seen before
// (some 10 ms after the signal or inside the start), short for the suite's time.
constexpr int kHoldAfterMs = 700;

const uint32_t kAutomatic = MORVANE_ACTIVATION_MODE_AUTOMATIC, kTap = MORVANE_ACTIVATION_MODE_TAP_PTT,
               kManual = MORVANE_ACTIVATION_MODE_MANUAL;

pid_t guardian_of(const installed& p) {
    for (pid_t pid : processes_in(p.dir.path))
        if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("--key-guardian") != std::string::npos)
            return pid;
    return 0;
}

// The releases of a keycode by the XTEST keyboard (every client's synthetic input), on a
// connection of their own.
struct synthetic_releases {
    Display* dpy = nullptr;
    int opcode = -1;
    unsigned keycode = 0;

    bool watch(unsigned code) {
        keycode = code;
        dpy = XOpenDisplay(nullptr);
        opcode = dpy ? test_window::select_raw(dpy, {"Virtual core XTEST keyboard"}, {XI_RawKeyRelease}) : -1;
        return opcode >= 0;
    }
    void close() {
        if (dpy) XCloseDisplay(dpy);
        dpy = nullptr;
    }
    // How many came since the last call.
    int take() {
        XSync(dpy, False);
        int n = 0;
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type != GenericEvent || ev.xcookie.extension != opcode || !XGetEventData(dpy, &ev.xcookie)) continue;
            if ((unsigned)static_cast<const XIRawEvent*>(ev.xcookie.data)->detail == keycode) n++;
            XFreeEventData(dpy, &ev.xcookie);
        }
        return n;
    }
};

// The program's log lines about the key and the grab, for a fault's report.
std::string key_lines(const installed& p) {
    std::string out, log = p.log();
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        for (const char* word : {"ptt[0]", "grab", "key (virtual)", "release", "held by the user", "activity_state"})
            if (line.find(word) != std::string::npos) {
                out += line + "\n";
                break;
            }
        at = end + 1;
    }
    return out;
}

class HeldKeyStartStop : public ::testing::Test {
protected:
    static inline test_window window;
    static inline synthetic_releases xtest_releases;
    static inline unsigned f8 = 0;
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(ptt_stress::drop_realtime_right()) << "real-time scheduling still possible";
        ASSERT_TRUE(window.open("held key"));
        f8 = XKeysymToKeycode(window.dpy, XK_F8);
        ASSERT_TRUE(xtest_releases.watch(f8));
    }
    static void TearDownTestSuite() {
        xtest_releases.close();
        window.close();
    }
    void SetUp() override {
        ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh";
        ASSERT_FALSE(window.keycode_down(f8)) << "F8 held before the test";
    }
    void TearDown() override {
        // Whatever a failed run left held goes up.
        window.physical_key(f8, false);
        window.synthetic_key(f8, false);
    }

    // Reads the window for ms, so that each event's time is when it came.
    void read_for(int ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            XSync(window.dpy, False);
            window.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The user lets go; true when the window then saw exactly one release of F8 in `seen` since
    // the press (none before the letting go) and the key is up. *what tells otherwise. In the
    // tap mode a hold that began before the start (its release is not held back: the grab came
    // after the press) opens the tap window, which the engine sends with a press of its own after
    // the user's release: one more press and release, both after the letting go.
    bool let_go_seen_once(std::string* what, bool tap_window_follows = false) {
        read_for(kHoldAfterMs);
        bool down_before = window.keycode_down(f8);
        auto released = Clock::now();
        window.physical_key(f8, false);
        ptt_stress::settle(window, false, f8, 300, 3000);
        size_t releases = 0, early = 0, presses_after = 0;
        for (const test_window_event& e : window.seen) {
            if (e.code != f8) continue;
            if (e.type == KeyPress && e.at >= released) presses_after++;
            if (e.type != KeyRelease) continue;
            releases++;
            if (e.at < released) early++;
        }
        bool stuck = window.keycode_down(f8);
        *what = window.text() + (down_before ? "" : "; up before the user let go") + (stuck ? "; still down" : "");
        bool once = releases == 1 && presses_after == 0;
        bool with_tap_window = tap_window_follows && releases == 2 && presses_after == 1;
        return (once || with_tap_window) && early == 0 && down_before && !stuck;
    }

    // The program on the harness's silent microphone with F8 as its push-to-talk key.
    struct running {
        installed p{MORVANE_PROGRAM};
        std::unique_ptr<MicFeeder> feeder;
        std::unique_ptr<program::run> r;
        // With speech, the engine itself holds F8 (AUTOMATIC).
        running(uint32_t mode, bool speaking = false) {
            static const std::vector<char> silence(32000, 0);
            ptt_stress::write_settings(p, ptt_stress::phase{mode, false, 0, 0, 0});
            feeder = std::make_unique<MicFeeder>(mic_fifo(), speaking ? speech() : silence, true);
            r = std::make_unique<program::run>(p, std::vector<std::string>{"--minimized"});
        }
        // Started: its settings applied, and in the modes that hold a release back, its grab placed.
        bool ready(uint32_t mode) {
            return p.wait_log("started (IPC endpoint") && (mode == kManual || p.wait_log("grabs in place: 1 keys"));
        }
    };

    void press_f8() {
        window.drain();
        window.seen.clear();
        window.physical_key(f8, true);
    }
};

// Held before the start: nothing the start does lets the key up, the engine knows it is held
// (in MANUAL it transmits), and the window sees the release when the user lets go.
TEST_F(HeldKeyStartStop, a_key_held_across_the_start_stays_held_until_the_user_lets_go) {
    int faults = 0, runs = 0;
    std::string report;
    for (int busy : {0, kBusy}) {
        ptt_stress::busy_load load(busy);
        for (uint32_t mode : {kAutomatic, kTap, kManual}) {
            for (int i = 0; i < kRuns; i++) {
                runs++;
                press_f8();
                running prog(mode);
                bool ready = prog.ready(mode);
                // The engine learns of the hold (the group's physical state), whatever the mode.
                bool known = prog.p.wait_log("ptt[0].is_ptt_key_down_physical: 0 --> 1", kEngineWaitMs);
                bool transmits =
                    mode != kManual || prog.p.wait_log("activity_state[0]: inactive --> active", kEngineWaitMs);
                std::string what;
                bool once = let_go_seen_once(&what, mode == kTap);
                if (!ready || !known || !transmits || !once) {
                    faults++;
                    report += std::string(ptt_stress::mode_name(mode)) + " run " + std::to_string(i) + " beside " +
                              std::to_string(busy) + " busy: " + what + (ready ? "" : "; not ready") +
                              (known ? "" : "; the engine did not learn of the hold") +
                              (transmits ? "" : "; not transmitting") + "\n" + key_lines(prog.p);
                }
                kill(prog.r->pid, SIGTERM);
                EXPECT_TRUE(prog.r->wait_end());
            }
        }
    }
    EXPECT_EQ(faults, 0) << faults << " of " << runs << " starts while held:\n" << report;
}

// SIGTERM or SIGHUP (a closed terminal) while held, and SIGKILL while held: the stop's clean-up
// and the key guardian leave the key to the user; its release reaches the window when the user lets go, and the guardian ends
// after it. Also while the engine holds the key as well (speech in AUTOMATIC): the key it pressed
// stays down as long as the user holds it.
TEST_F(HeldKeyStartStop, an_end_while_the_key_is_held_leaves_it_to_the_user) {
    struct end_case {
        uint32_t mode;
        int signal;
        bool speaking;
    };
    int faults = 0, runs = 0;
    std::string report;
    for (end_case c :
         {end_case{kManual, SIGTERM, false}, end_case{kAutomatic, SIGTERM, false}, end_case{kAutomatic, SIGKILL, false},
          end_case{kAutomatic, SIGTERM, true}, end_case{kAutomatic, SIGKILL, true}, end_case{kManual, SIGHUP, false},
          end_case{kAutomatic, SIGHUP, true}}) {
        for (int busy : {0, kBusy}) {
            ptt_stress::busy_load load(busy);
            for (int i = 0; i < kRuns; i++) {
                runs++;
                xtest_releases.take();
                running prog(c.mode, c.speaking);
                ASSERT_TRUE(prog.ready(c.mode)) << prog.p.log();
                if (c.speaking) {
                    ASSERT_TRUE(wait_for([&] { return window.keycode_down(f8); })) << prog.p.log();
                }
                bool guardian = guardian_of(prog.p) != 0;
                press_f8();
                bool known = prog.p.wait_log("ptt[0].is_ptt_key_down_physical: 0 --> 1", kEngineWaitMs);
                kill(prog.r->pid, c.signal);
                bool ended = prog.r->wait_end();
                std::string what;
                bool once = let_go_seen_once(&what);
                // The guardian ends once nothing is left to it.
                bool guardian_gone = wait_for([&] { return processes_in(prog.p.dir.path).empty(); }, 5000);
                int synthetic = c.mode == kManual ? xtest_releases.take() : 0;
                if (!known || !ended || !once || !guardian_gone || !guardian || synthetic) {
                    faults++;
                    report += std::string(ptt_stress::mode_name(c.mode)) + (c.speaking ? " speaking" : "") +
                              " " + platform_quit_signals_name(c.signal) + " run " + std::to_string(i) +
                              " beside " + std::to_string(busy) + " busy: " + what +
                              (known ? "" : "; the engine did not see the press") + (ended ? "" : "; did not end") +
                              (guardian ? "" : "; no guardian") + (guardian_gone ? "" : "; guardian still running") +
                              (synthetic ? "; " + std::to_string(synthetic) + " synthetic releases" : "") + "\n" +
                              prog.r->out() + key_lines(prog.p);
                }
            }
        }
    }
    EXPECT_EQ(faults, 0) << faults << " of " << runs << " ends while held:\n" << report;
}

// SIGTERM a few milliseconds after the user's press (MANUAL), not waiting for the engine to hear
// of it, so that the stop meets the press on its way: still unread by the hooks, or just read,
// and the program's start (whose clean-up runs right after it is ready) only just behind it.
// The key stays down until the user lets go, and the program sends no release of it at all.
TEST_F(HeldKeyStartStop, a_stop_right_after_the_press_leaves_the_key_to_the_user) {
    const int delays_ms[] = {0, 5, 10, 25, 50};
    int faults = 0, runs = 0;
    std::string report;
    for (int busy : {0, kBusy}) {
        ptt_stress::busy_load load(busy);
        for (int i = 0; i < kRuns; i++) {
            for (int delay : delays_ms) {
                runs++;
                xtest_releases.take();
                running prog(kManual);
                ASSERT_TRUE(prog.ready(kManual)) << prog.p.log();
                press_f8();
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                kill(prog.r->pid, SIGTERM);
                bool ended = prog.r->wait_end();
                std::string what;
                bool once = let_go_seen_once(&what);
                bool guardian_gone = wait_for([&] { return processes_in(prog.p.dir.path).empty(); }, 5000);
                int synthetic = xtest_releases.take();
                if (!ended || !once || !guardian_gone || synthetic) {
                    faults++;
                    report += "SIGTERM " + std::to_string(delay) + " ms after the press, run " + std::to_string(i) +
                              " beside " + std::to_string(busy) + " busy: " + what + (ended ? "" : "; did not end") +
                              (guardian_gone ? "" : "; guardian still running") +
                              (synthetic ? "; " + std::to_string(synthetic) + " synthetic releases" : "") + "\n" +
                              prog.r->out() + key_lines(prog.p);
                }
            }
        }
    }
    EXPECT_EQ(faults, 0) << faults << " of " << runs << " stops right after the press:\n" << report;
}

}  // namespace
