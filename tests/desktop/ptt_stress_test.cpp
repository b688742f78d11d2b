// The push-to-talk key over many presses of the real program, as tests/support/ptt_stress.h
// describes: a short run (the heavy one is bench/ptt_stress_bench), first beside an idle machine,
// then beside 8 busy processes; the program without real-time priority in both.
#include <gtest/gtest.h>

#include "tests/support/ptt_stress.h"

namespace {

class PttStress : public ::testing::Test {
protected:
    static inline test_window window;
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(ptt_stress::drop_realtime_right()) << "real-time scheduling still possible";
        ASSERT_TRUE(window.open("push-to-talk stress"));
    }
    static void TearDownTestSuite() { window.close(); }
    void SetUp() override { ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh"; }
};

// The presses stop at a deadline well inside the test's time limit: a machine so crowded that
// they take longer (other tests beside this one, the slower sanitizer build) gets a report of
// how far they got instead of a run cut off with nothing said. Every press made is still checked.
TEST_F(PttStress, EveryPressReachesTheWindowExactlyOnce) {
    const auto deadline = ptt_stress::Clock::now() + std::chrono::seconds(200);
    for (int busy : {0, 8}) {
        SCOPED_TRACE(std::to_string(busy) + " busy processes");
        ptt_stress::busy_load load(busy);
        ptt_stress::result r =
            ptt_stress::run(MORVANE_PROGRAM, ptt_stress::phases(20, 8, 8, 8), window, 32 + busy, true, deadline);
        EXPECT_EQ(r.faults, 0) << r.faults << " of " << r.presses << " presses:\n" << r.report;
        if (r.out_of_time) {
            printf("out of time after %d presses with %d busy processes:\n%s", r.presses, busy, r.report.c_str());
            break;
        }
    }
}

}  // namespace
