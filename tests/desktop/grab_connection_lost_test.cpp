// The X server drops the connection the real program grabs its push-to-talk keys on (the client
// of its 1x1 window with the grab-time property), and only that one: while the user holds the key
// (F8 on the "Xvfb keyboard", or the middle button of the "Xvfb mouse" where the mode grabs
// buttons), before the user presses it, or so that the user presses or lets go before the grab is
// back (the test holds the server meanwhile, as a busy server would keep the program waiting). A
// focused window records what reaches it; each case runs with X's key repeat off and on, idle and
// beside 8 busy processes, without real-time priority.
//
// Whatever the moment: nothing the user holds comes up at the window before the let-go; the
// engine hears of the let-go ("is_ptt_key_down_physical: 1 --> 0"); and what comes after is as
// before the loss: in voice activity the key comes up after the let-go and later speech presses
// it again; in the tap mode speech that goes on after the let-go keeps it down; in an
// open-microphone mode that takes the key from the focused program the window sees nothing of it
// and the group goes inactive (the microphone is muted again).
#include <gtest/gtest.h>

#include "tests/support/grab_connection.h"
#include "tests/support/ptt_stress.h"

using namespace program;

namespace {

using ptt_stress::Clock;
using ms = std::chrono::milliseconds;

constexpr uint32_t kAutomatic = MORVANE_ACTIVATION_MODE_AUTOMATIC, kTap = MORVANE_ACTIVATION_MODE_TAP_PTT,
                   kOpenMic = MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT;
// Speech must hold the key down from kSpeechLatencyMs after it began (or after the let-go, where
// the let-go comes in mid-speech) until kSpeechMs; after the speech the key must be up within
// the release delay and kSettleMs.
constexpr int kSpeechLatencyMs = 600;
constexpr int kSpeechMs = 1200;
constexpr uint32_t kReleaseDelayMs = 500;
constexpr int kSettleMs = (int)kReleaseDelayMs + 1500;

enum class loss {
    before_press,        // in silence with nothing held; then the round as usual
    pressed_in_the_gap,  // the user presses after the loss and before the grab is back
    while_held,          // in the middle of the user's hold
    in_the_gap,          // the user lets go after the loss and before the grab is back
};

struct lost_case {
    const char* name;
    uint32_t mode;
    bool button;
    loss when;
};

const lost_case kCases[] = {
    {"AUTOMATIC key, lost while held", kAutomatic, false, loss::while_held},
    {"TAP_PTT key, lost while held", kTap, false, loss::while_held},
    {"AUTOMATIC key, let go before the grab is back", kAutomatic, false, loss::in_the_gap},
    {"TAP_PTT key, let go before the grab is back", kTap, false, loss::in_the_gap},
    {"AUTOMATIC key, lost before the press", kAutomatic, false, loss::before_press},
    {"AUTOMATIC key, pressed before the grab is back", kAutomatic, false, loss::pressed_in_the_gap},
    {"TAP_PTT key, lost before the press", kTap, false, loss::before_press},
    {"open mic taking the key, lost while held", kOpenMic, false, loss::while_held},
    {"open mic taking the button, lost while held", kOpenMic, true, loss::while_held},
    {"open mic taking the button, let go before the grab is back", kOpenMic, true, loss::in_the_gap},
};

size_t count_of(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) n++;
    return n;
}

class GrabConnectionLost : public ::testing::Test {
protected:
    static inline test_window window;
    static inline unsigned f8 = 0;
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(ptt_stress::drop_realtime_right()) << "real-time scheduling still possible";
        ASSERT_TRUE(window.open("grab connection lost", false));
        f8 = XKeysymToKeycode(window.dpy, XK_F8);
        int supported = 0;
        XkbSetDetectableAutoRepeat(window.dpy, True, &supported);  // a repeat comes as a press alone
        ASSERT_TRUE(window.watch_physical());
    }
    static void TearDownTestSuite() {
        XAutoRepeatOn(window.dpy);
        window.close();
    }
    void SetUp() override { ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh"; }
    void TearDown() override {
        // Whatever a failed round left held goes up.
        XUngrabServer(window.dpy);
        window.physical_key(f8, false);
        window.physical_button(ptt_stress::k_button, false);
        window.synthetic_key(f8, false);
        XAutoRepeatOn(window.dpy);
        XSync(window.dpy, False);
    }

    // One case's program on the harness's microphone, with a tone switched on and off.
    struct running {
        const lost_case& c;
        installed p{MORVANE_PROGRAM};
        std::unique_ptr<program::run> r;
        std::atomic<bool> speaking{false};
        std::unique_ptr<MicFeeder> feeder;
        explicit running(const lost_case& c_) : c(c_) {}
    };

    static bool start(running& s) {
        ptt_stress::phase ph{s.c.mode, s.c.button, 1, 0, 0};
        ptt_stress::write_settings(s.p, ph);
        settings_ptr st = read_settings(s.p.settings_path());
        if (!st) return false;
        morvane_profile_settings_t* ps = &st->profiles[st->profile].settings;
        // A sound server that lags beside busy processes may leave a moment of silence in the speech.
        ps->release_delay_ms = kReleaseDelayMs;
        ps->open_mic_to_ptt_consume_input = s.c.mode == kOpenMic;
        settings_v3_save(st.get(), s.p.settings_path().c_str());
        s.feeder = std::make_unique<MicFeeder>(mic_fifo(), ptt_stress::tone(), true, &s.speaking);
        if (!s.feeder->ok()) return false;
        s.r = std::make_unique<program::run>(s.p, std::vector<std::string>{"--minimized"});
        return s.p.wait_log("grabs in place: 1 keys") && s.p.wait_log("real-time priority not granted") &&
               grab_connection::wait_for_window(window.dpy, 5000);
    }

    bool down_at_window(const lost_case& c) { return c.button ? ptt_stress::button_down(window) : window.keycode_down(f8); }
    void physical(const lost_case& c, bool down) {
        if (c.button) window.physical_button(ptt_stress::k_button, down);
        else window.physical_key(f8, down);
    }

    // Reads the window until the log holds `text` more than `before` times; false at the bound.
    bool wait_for_log(const running& s, const std::string& text, size_t before, int wait_ms) {
        const auto end = Clock::now() + ms(wait_ms);
        while (count_of(s.p.log(), text) <= before) {
            if (Clock::now() > end) return false;
            ptt_stress::keep_reading(window, Clock::now() + ms(10));
        }
        return true;
    }

    // The grab connection dropped; with `held_server` the test holds the X server from the drop on
    // (the caller lets it go). "" once the drop went through, else why not.
    std::string drop_grab(bool held_server = false) {
        const Window w = grab_connection::window(window.dpy);
        if (!w) return "no grab connection to drop; ";
        if (held_server) XGrabServer(window.dpy);
        if (!grab_connection::kill(window.dpy, w)) return "the server refused to drop the grab connection; ";
        return "";
    }
    // After a drop: the program made its grab connection again and placed its grabs on it. ""
    // when so.
    std::string wait_for_grab_back(const running& s, size_t placed_before) {
        if (!grab_connection::wait_for_window(window.dpy, 3000)) return "no new grab connection; ";
        if (!wait_for_log(s, "grabs in place: 1 keys", placed_before, 3000))
            return "the grabs were not placed again; ";
        return "";
    }

    // The user presses or lets go after the grab's connection was dropped and before a new one is
    // back: the test holds the server meanwhile. "" when the grab came back, else why not.
    std::string while_the_grab_is_gone(const running& s, size_t placed_before, bool down) {
        std::string f = drop_grab(true);
        physical(s.c, down);
        std::this_thread::sleep_for(ms(100));
        XUngrabServer(window.dpy);
        XSync(window.dpy, False);
        return f + wait_for_grab_back(s, placed_before);
    }

    // What the program's copy of the key did at the window: its presses (a repeat of a key down
    // left out) and releases before the let-go, and whether a release came after it.
    struct window_view {
        int presses_before = 0, releases_before = 0, releases_after = 0, presses_after = 0;
    };
    window_view view(const lost_case& c, Clock::time_point let_go) {
        window.drain();
        const int press = c.button ? ButtonPress : KeyPress, release = c.button ? ButtonRelease : KeyRelease;
        const unsigned code = c.button ? ptt_stress::k_button : f8;
        window_view v;
        bool down = false;
        for (const test_window_event& e : window.seen) {
            if (e.physical || e.code != code) continue;
            const bool after = e.at >= let_go;
            if (e.type == press && !down) {
                (after ? v.presses_after : v.presses_before)++;
                down = true;
            } else if (e.type == release) {
                (after ? v.releases_after : v.releases_before)++;
                down = false;
            }
        }
        return v;
    }

    // The key stays down at the window from `from` to `to` (read every 10 ms).
    bool down_throughout(const lost_case& c, Clock::time_point from, Clock::time_point to) {
        ptt_stress::keep_reading(window, from);
        bool down = true;
        while (Clock::now() < to) {
            down = down && down_at_window(c);
            ptt_stress::keep_reading(window, Clock::now() + ms(10));
        }
        return down;
    }
    bool up_within(const lost_case& c, int wait_ms) {
        const auto end = Clock::now() + ms(wait_ms);
        while (down_at_window(c)) {
            if (Clock::now() > end) return false;
            ptt_stress::keep_reading(window, Clock::now() + ms(10));
        }
        return true;
    }

    // One round: the loss at its moment around a hold of the key, the let-go, and what must come
    // after it. "" when every rule held, else the broken ones.
    std::string one_round(running& s) {
        const lost_case& c = s.c;
        std::string f;
        std::string why;
        if (!ptt_stress::input_reaches_window(window, &why)) return why;
        window.drain();
        window.seen.clear();
        const std::string log = s.p.log();
        const size_t held_lines = count_of(log, "is_ptt_key_down_physical: 0 --> 1"),
                     let_go_lines = count_of(log, "is_ptt_key_down_physical: 1 --> 0"),
                     inactive_lines = count_of(log, "--> inactive"), placed = count_of(log, "grabs in place: 1 keys");
        if (c.when == loss::before_press) {
            f += drop_grab();
            f += wait_for_grab_back(s, placed);
        }
        const auto pressed = Clock::now();
        if (c.when == loss::pressed_in_the_gap) f += while_the_grab_is_gone(s, placed, true);
        else physical(c, true);
        if (!wait_for_log(s, "is_ptt_key_down_physical: 0 --> 1", held_lines, 2000)) f += "the press never reached the engine; ";
        // In the tap mode the user lets go in mid-speech, which goes on after the let-go.
        if (c.mode == kTap) s.speaking = true;
        ptt_stress::keep_reading(window, pressed + ms(300));
        Clock::time_point let_go;
        if (c.when == loss::in_the_gap) {
            let_go = Clock::now();
            f += while_the_grab_is_gone(s, placed, false);
        } else {
            if (c.when == loss::while_held) {
                f += drop_grab();
                f += wait_for_grab_back(s, placed);
            }
            // Past X's repeat delay (660 ms), so that a repeating key repeats.
            ptt_stress::keep_reading(window, pressed + ms(1200));
            let_go = Clock::now();
            physical(c, false);
        }
        if (!wait_for_log(s, "is_ptt_key_down_physical: 1 --> 0", let_go_lines, 3000))
            f += "the let-go never reached the engine; ";
        if (c.mode == kOpenMic) {
            if (!wait_for_log(s, "--> inactive", inactive_lines, 3000)) f += "the group stayed active after the let-go; ";
            ptt_stress::keep_reading(window, Clock::now() + ms(300));
        } else {
            Clock::time_point speech_on = let_go;
            if (c.mode == kAutomatic) {
                // Up after the let-go (the release delay), then later speech presses it again.
                if (!up_within(c, kSettleMs)) f += "still down after the let-go; ";
                ptt_stress::keep_reading(window, Clock::now() + ms(300));
                speech_on = Clock::now();
                s.speaking = true;
            }
            if (!down_throughout(c, speech_on + ms(kSpeechLatencyMs), speech_on + ms(kSpeechMs)))
                f += "speech after the let-go not pressed; ";
            s.speaking = false;
            if (!up_within(c, kSettleMs)) f += "still down after the speech; ";
            ptt_stress::keep_reading(window, Clock::now() + ms(200));
        }
        const window_view v = view(c, let_go);
        if (c.mode == kOpenMic) {
            // Taken from the window: nothing of it, but a release the user made while no grab was
            // in place, which went to the window as it would without the program.
            const int stray = c.when == loss::in_the_gap ? 1 : 0;
            if (v.presses_before + v.presses_after > 0 || v.releases_before > 0 || v.releases_after > stray)
                f += "the window saw the key it should not see; ";
        } else {
            if (v.presses_before != 1) f += std::to_string(v.presses_before) + " presses before the let-go; ";
            if (v.releases_before > 0) f += "released while the user holds it; ";
        }
        if (down_at_window(c)) f += "left down; ";
        return f.empty() ? "" : f + "window: " + describe(pressed);
    }

    // What reached the window (the user's own transitions marked), with times from the press.
    std::string describe(Clock::time_point pressed) {
        std::string t, last;
        int repeats = 0;
        auto flush = [&] {
            if (repeats > 0) t += " (and " + std::to_string(repeats) + " more)";
            repeats = 0;
        };
        for (const test_window_event& e : window.seen) {
            const bool down = e.type == KeyPress || e.type == ButtonPress;
            const std::string what = std::string(e.physical ? "user " : "") + (down ? "press" : "release");
            if (what == last && down) {  // a repeat
                repeats++;
                continue;
            }
            flush();
            t += (t.empty() ? "" : ", ") + what + " " + ptt_stress::ms_after(pressed, e.at);
            last = what;
        }
        flush();
        return t;
    }

    // Every case, X's key repeat off in one round and on in the next, beside `busy` busy processes.
    void run_cases(int busy, int rounds_each) {
        ptt_stress::busy_load load(busy);
        int faults = 0, total = 0;
        for (const lost_case& c : kCases) {
            SCOPED_TRACE(c.name);
            running s(c);
            ASSERT_TRUE(start(s)) << s.p.log();
            for (bool repeat : {false, true}) {
                if (repeat) XAutoRepeatOn(window.dpy);
                else XAutoRepeatOff(window.dpy);
                XSync(window.dpy, False);
                for (int round = 0; round < rounds_each; round++) {
                    total++;
                    const std::string f = one_round(s);
                    printf("%d busy, %s, key repeat %s, round %d: %s\n", busy, c.name, repeat ? "on" : "off", round,
                           f.empty() ? "ok" : f.c_str());
                    fflush(stdout);
                    if (!f.empty()) faults++;
                    EXPECT_EQ(f, "") << "key repeat " << (repeat ? "on" : "off") << ", round " << round;
                    // What a failed round left held goes up before the next.
                    if (!f.empty()) TearDown();
                }
            }
            XAutoRepeatOn(window.dpy);
            kill(s.r->pid, SIGTERM);
            ASSERT_TRUE(s.r->wait_end()) << s.r->out();
            EXPECT_EQ(s.r->exit_code, 0) << s.r->out();
            const std::string crashes = s.p.crash_reports();
            EXPECT_TRUE(crashes.empty()) << crashes.substr(0, crashes.find("memory map:"));
            EXPECT_FALSE(window.keycode_down(f8));
            EXPECT_TRUE(wait_for([&] { return processes_in(s.p.dir.path).empty(); }, 5000)) << "a process of it was left";
        }
        printf("%d busy processes: %d faulty rounds of %d\n", busy, faults, total);
    }
};

TEST_F(GrabConnectionLost, idle) { run_cases(0, 2); }

TEST_F(GrabConnectionLost, beside_busy_processes) { run_cases(8, 2); }

}  // namespace
