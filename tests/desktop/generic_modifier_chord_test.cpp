// A push-to-talk chord with a generic modifier code, on the real program: CTRL+F8 with VK_CONTROL
// (0x11), as settings converted from the oldest stored format carry it and an IPC client can
// write it, or SHIFT+F8 with VK_SHIFT; voice activity, speech into the harness's microphone holds
// the chord, and the user's keys come from the "Xvfb keyboard". A focused window records what
// reaches it; idle and beside 8 busy processes.
//
// The chord goes out as the left-hand modifier and F8. The user's taps of the right-hand modifier
// meanwhile are the user's own key: they reach the window, and neither lets the left-hand one up
// nor presses it again. A right-hand modifier the user holds across the end of the speech does
// not keep the chord down either: it comes up with the speech, once.
#include <gtest/gtest.h>

#include "tests/support/ptt_stress.h"

using namespace program;

namespace {

using ptt_stress::Clock;
using ms = std::chrono::milliseconds;

constexpr uint32_t kReleaseDelayMs = 300;
// After the speech the chord must be up within the release delay and this long.
constexpr int kSettleMs = 1500;

struct chord_case {
    const char* name;
    uint32_t modifier;  // the chord's modifier code, beside F8
    KeySym sent, tapped;  // the modifier key the chord goes out as, and the one the user taps
    bool held_across_the_end;  // the user holds the tapped key until after the speech
};

const chord_case kCases[] = {
    {"CTRL+F8 (generic), taps of the right Control", 0x11, XK_Control_L, XK_Control_R, false},
    {"LCTRL+F8, taps of the right Control", 0xA2, XK_Control_L, XK_Control_R, false},
    {"SHIFT+F8 (generic), taps of the right Shift", 0x10, XK_Shift_L, XK_Shift_R, false},
    {"CTRL+F8 (generic), the right Control held across the end of the speech", 0x11, XK_Control_L, XK_Control_R, true},
};

class GenericModifierChord : public ::testing::Test {
protected:
    static inline test_window window;
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(ptt_stress::drop_realtime_right()) << "real-time scheduling still possible";
        ASSERT_TRUE(window.open("generic modifier chord", false));
    }
    static void TearDownTestSuite() { window.close(); }
    void SetUp() override { ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh"; }

    // What a case's program did at the window: "" when it kept the rules, else the broken ones.
    std::string one_case(const chord_case& c) {
        installed p(MORVANE_PROGRAM);
        ptt_stress::write_settings(p, ptt_stress::phase{MORVANE_ACTIVATION_MODE_AUTOMATIC, false, 1, 0, 0});
        settings_ptr st = read_settings(p.settings_path());
        if (!st) return "no settings";
        morvane_profile_settings_t* ps = &st->profiles[st->profile].settings;
        ps->release_delay_ms = kReleaseDelayMs;
        hotkey_v3_add(&ps->keys[0].variant.key_push_to_talk.key, c.modifier);
        settings_v3_save(st.get(), p.settings_path().c_str());
        std::atomic<bool> speaking{false};
        MicFeeder feeder(mic_fifo(), ptt_stress::tone(), true, &speaking);
        if (!feeder.ok()) return "no microphone";
        program::run r(p, {"--minimized"});
        if (!p.wait_log("grabs in place: 2 keys")) return "no grab: " + p.log();
        std::string why;
        if (!ptt_stress::input_reaches_window(window, &why)) return why;

        const unsigned f8 = XKeysymToKeycode(window.dpy, XK_F8), sent = XKeysymToKeycode(window.dpy, c.sent),
                       tapped = XKeysymToKeycode(window.dpy, c.tapped);
        std::string f;
        speaking = true;
        if (!wait_for([&] { return window.keycode_down(f8) && window.keycode_down(sent); }, 3000))
            f += "speech did not press the chord; ";
        ptt_stress::keep_reading(window, Clock::now() + ms(200));
        window.seen.clear();
        if (c.held_across_the_end) {
            window.physical_key(tapped, true);
            ptt_stress::keep_reading(window, Clock::now() + ms(300));
        } else {
            for (int tap = 0; tap < 5; tap++) {
                window.physical_key(tapped, true);
                ptt_stress::keep_reading(window, Clock::now() + ms(60));
                window.physical_key(tapped, false);
                ptt_stress::keep_reading(window, Clock::now() + ms(120));
            }
        }
        ptt_stress::keep_reading(window, Clock::now() + ms(300));
        const size_t during = window.seen.size();
        speaking = false;
        const bool chord_up = wait_for([&] {
            window.drain();
            return !window.keycode_down(f8) && !window.keycode_down(sent);
        }, (int)kReleaseDelayMs + kSettleMs);
        if (!chord_up) f += "the chord still down after the speech; ";
        if (c.held_across_the_end) {
            if (!window.keycode_down(tapped)) f += "the user's key let up; ";
            window.physical_key(tapped, false);
        }
        ptt_stress::keep_reading(window, Clock::now() + ms(300));
        int sent_releases_during = 0, sent_presses_during = 0, sent_releases_after = 0, tapped_presses = 0;
        for (size_t i = 0; i < window.seen.size(); i++) {
            const test_window_event& e = window.seen[i];
            if (e.code == sent) {
                if (i < during) (e.type == KeyRelease ? sent_releases_during : sent_presses_during)++;
                else if (e.type == KeyRelease) sent_releases_after++;
            }
            if (e.code == tapped && e.type == KeyPress) tapped_presses++;
        }
        if (sent_releases_during || sent_presses_during)
            f += std::to_string(sent_releases_during) + " releases and " + std::to_string(sent_presses_during) +
                 " presses of the chord's modifier while the speech held it; ";
        if (sent_releases_after != 1) f += std::to_string(sent_releases_after) + " releases of it after the speech; ";
        if (tapped_presses == 0) f += "the user's key never reached the window; ";
        kill(r.pid, SIGTERM);
        if (!r.wait_end() || r.exit_code != 0) f += "no orderly end; ";
        if (window.keycode_down(f8) || window.keycode_down(sent) || window.keycode_down(tapped)) f += "a key left down; ";
        return f.empty() ? "" : f + "window: " + window.text();
    }

    void run_cases(int busy) {
        ptt_stress::busy_load load(busy);
        for (const chord_case& c : kCases) {
            const std::string f = one_case(c);
            printf("%d busy, %s: %s\n", busy, c.name, f.empty() ? "ok" : f.c_str());
            fflush(stdout);
            EXPECT_EQ(f, "") << c.name;
            // Whatever a failed case left held goes up.
            for (KeySym k : {(KeySym)XK_F8, c.sent, c.tapped}) {
                window.physical_key(XKeysymToKeycode(window.dpy, k), false);
                window.synthetic_key(XKeysymToKeycode(window.dpy, k), false);
            }
        }
    }
};

TEST_F(GenericModifierChord, TheOtherSidesModifierLeavesTheChordAlone) {
    for (int busy : {0, 8}) {
        SCOPED_TRACE(std::to_string(busy) + " busy processes");
        run_cases(busy);
    }
}

}  // namespace
