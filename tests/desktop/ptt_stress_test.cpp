// The push-to-talk key over many presses of the real program, as tests/support/ptt_stress.h
// describes (speech, a key shared by two groups, starts and stops while the user holds the key,
// the connection the program's keys go out on or the one it grabs them on dropped by the X server,
// a sound server stopped in mid-speech, X's key repeat on): a short run (the heavy one is bench/ptt_stress_bench), first
// beside an idle machine, then beside 8 busy processes; the program without real-time priority in
// both.
#include <gtest/gtest.h>

#include "tests/support/desktop_bounds.h"
#include "tests/support/ptt_stress.h"

namespace {

class PttStress : public ::testing::Test {
protected:
    static inline test_window window;
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(ptt_stress::drop_realtime_right()) << "real-time scheduling still possible";
        ASSERT_TRUE(window.open("push-to-talk stress", false));  // X's key repeat stays on
    }
    static void TearDownTestSuite() { window.close(); }
    void SetUp() override { ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh"; }
};

// What once made a run count nothing: a middle click beside the window opens the window
// manager's menu, which then takes every press. The check before each press sees its grab and
// closes it; a window that stays over the recording one fails the phase, saying so.
TEST_F(PttStress, InputKeptFromTheWindowIsPutBackOrFailsThePhase) {
    XWarpPointer(window.dpy, None, DefaultRootWindow(window.dpy), 0, 0, 0, 0, 20, DisplayHeight(window.dpy, 0) - 20);
    XSync(window.dpy, False);
    window.physical_button(ptt_stress::k_button, true);
    window.physical_button(ptt_stress::k_button, false);
    // The check's own grab would keep the menu from taking its grabs: it looks once the menu had time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(program::wait_for([] { return ptt_stress::input_trouble(window).find("grabs") != std::string::npos; },
                                  desktop_server_wait_ms()))
        << "no menu opened: " << ptt_stress::input_trouble(window);
    std::string why;
    EXPECT_TRUE(ptt_stress::input_reaches_window(window, &why)) << why;
    EXPECT_EQ(ptt_stress::input_trouble(window), "");

    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XSetWindowAttributes attrs = {};
    attrs.override_redirect = True;
    Window over = XCreateWindow(other, DefaultRootWindow(other), 0, 0, DisplayWidth(other, 0), DisplayHeight(other, 0), 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(other, over);
    XSync(other, False);
    EXPECT_FALSE(ptt_stress::input_reaches_window(window, &why));
    EXPECT_NE(why.find("the pointer is over"), std::string::npos) << why;
    XCloseDisplay(other);
    EXPECT_TRUE(ptt_stress::input_reaches_window(window, &why)) << why;
}

// The phases of this run: every n-th of the table from the i-th on, for MORVANE_STRESS_SHARD
// "i/n" (CTest runs the table as several tests, each with a time limit of its own, so that every
// phase runs beside the busy processes too); all of them without it.
std::vector<ptt_stress::phase> shard_of(const std::vector<ptt_stress::phase>& all) {
    unsigned i = 0, n = 1;
    const char* shard = getenv("MORVANE_STRESS_SHARD");
    if (shard && (sscanf(shard, "%u/%u", &i, &n) != 2 || n == 0 || i >= n)) {
        ADD_FAILURE() << "MORVANE_STRESS_SHARD is not i/n: " << shard;
        i = 0, n = 1;
    }
    std::vector<ptt_stress::phase> out;
    for (size_t at = i; at < all.size(); at += n) out.push_back(all[at]);
    return out;
}

// The presses stop at a deadline well inside the test's time limit: a machine so crowded that
// they take longer (other tests beside this one, the slower sanitizer build) gets a report of
// how far they got instead of a run cut off with nothing said. Every press made is still checked.
TEST_F(PttStress, EveryPressReachesTheWindowExactlyOnce) {
    const auto deadline = ptt_stress::Clock::now() + std::chrono::seconds(200);
    const std::vector<ptt_stress::phase> phases = shard_of(ptt_stress::phases(false));
    for (int busy : {0, 8}) {
        SCOPED_TRACE(std::to_string(busy) + " busy processes");
        ptt_stress::busy_load load(busy);
        ptt_stress::result r = ptt_stress::run(MORVANE_PROGRAM, phases, window, 32 + busy, true, deadline);
        EXPECT_EQ(r.faults, 0) << r.faults << " of " << r.presses << " presses:\n" << r.report << r.summary;
        if (r.out_of_time) {
            printf("out of time after %d presses with %d busy processes:\n%s", r.presses, busy, r.report.c_str());
            break;
        }
    }
}

}  // namespace
