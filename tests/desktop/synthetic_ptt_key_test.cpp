// Another program's press of the push-to-talk key or button, on the real program: a second X
// client (as xdotool is) presses F8 or the middle button through plain XTest and holds it, the
// program's microphone is silent, a focused window records what reaches it. Such a press is not
// the user's, and the key group stays inactive, so the program must let it up while it is still
// held, every time: a press it never reacts to stays down until something else wakes the engine.
// Over many presses, on an idle machine and beside busy processes, the program without real-time
// priority (as an ordinary user's).
#include <gtest/gtest.h>

#include "tests/support/ptt_stress.h"

namespace {

using ptt_stress::Clock;
using std::chrono::milliseconds;

constexpr int kPresses = 40;  // per case and load
constexpr int kHoldMs = 250;  // the other program's hold: far beyond the program's reaction
constexpr int kBusy = 6;

struct press_case {
    uint32_t mode;
    bool button;
};

std::string case_name(const press_case& c) {
    return std::string(ptt_stress::mode_name(c.mode)) + (c.button ? " button" : " key");
}

// How many of the log's lines hold the text.
int count_lines(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

class SyntheticPttKey : public ::testing::Test {
protected:
    static inline test_window window;
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(ptt_stress::drop_realtime_right()) << "real-time scheduling still possible";
        ASSERT_TRUE(window.open("another program's push-to-talk key"));
    }
    static void TearDownTestSuite() { window.close(); }
    void SetUp() override { ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh"; }

    // The other program's press or release (the window's own connection is a client of its own).
    static void synthetic(const press_case& c, bool down) {
        if (c.button) XTestFakeButtonEvent(window.dpy, ptt_stress::k_button, down, CurrentTime);
        else XTestFakeKeyEvent(window.dpy, XKeysymToKeycode(window.dpy, XK_F8), down, CurrentTime);
        XSync(window.dpy, False);
    }

    // One press held kHoldMs: true when the window saw the program let it up while it was held.
    static bool let_up_while_held(const press_case& c) {
        const int release = c.button ? ButtonRelease : KeyRelease;
        window.drain();
        window.seen.clear();
        synthetic(c, true);
        const auto until = Clock::now() + milliseconds(kHoldMs);
        bool let_up = false;
        while (!let_up && Clock::now() < until) {
            window.drain();
            for (const test_window_event& e : window.seen) let_up = let_up || e.type == release;
            if (!let_up) std::this_thread::sleep_for(milliseconds(1));
        }
        synthetic(c, false);
        // Quiet before the next press, so that it finds the engine asleep.
        std::this_thread::sleep_for(milliseconds(60));
        window.drain();
        return let_up;
    }
};

TEST_F(SyntheticPttKey, AnotherProgramsPressIsLetUpWhileHeldEveryTime) {
    const press_case cases[] = {
        {MORVANE_ACTIVATION_MODE_MANUAL, false},    {MORVANE_ACTIVATION_MODE_AUTOMATIC, false},
        {MORVANE_ACTIVATION_MODE_TAP_PTT, false},   {MORVANE_ACTIVATION_MODE_MANUAL, true},
        {MORVANE_ACTIVATION_MODE_AUTOMATIC, true},
    };
    const std::vector<char> silence(32000, 0);
    for (int busy : {0, kBusy}) {
        ptt_stress::busy_load load(busy);
        for (const press_case& c : cases) {
            const std::string name = case_name(c) + ", " + std::to_string(busy) + " busy processes";
            SCOPED_TRACE(name);
            const ptt_stress::phase ph{c.mode, c.button, 0, 0, 0};
            ptt_stress::stage s(MORVANE_PROGRAM, ph);
            MicFeeder feeder(mic_fifo(), silence, true);
            std::string why;
            ASSERT_TRUE(s.start(&why)) << why;
            ASSERT_TRUE(ptt_stress::input_reaches_window(window, &why)) << why;
            int missed = 0;
            for (int i = 0; i < kPresses; i++) missed += let_up_while_held(c) ? 0 : 1;
            const std::string log = s.p.log();
            const int noticed = count_lines(log, "ptt[0]: 0 --> 1");
            printf("%s: %d of %d presses not let up while held; %d \"ptt[0]: 0 --> 1\"\n", name.c_str(), missed,
                   kPresses, noticed);
            EXPECT_EQ(missed, 0) << missed << " of " << kPresses << " presses were not let up while held";
            EXPECT_EQ(noticed, kPresses) << "the engine noticed " << noticed << " of " << kPresses << " presses";
            EXPECT_TRUE(s.stop(SIGTERM));
        }
    }
}

}  // namespace
