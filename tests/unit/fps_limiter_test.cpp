#include <gtest/gtest.h>

#include <vector>

#include "foundation/fps_limiter.h"

TEST(FpsLimiter, Poll) {
    fps_limiter l;
    l.ms_per_frame = 99;
    l.last_frame_ms = 99;
    fps_limiter_init(&l);
    EXPECT_EQ(l.ms_per_frame, 0u);
    EXPECT_EQ(l.last_frame_ms, 0u);

    l.ms_per_frame = 8;
    l.last_frame_ms = 100;
    EXPECT_EQ(fps_limiter_poll(&l, 103), 5u);
    EXPECT_EQ(l.last_frame_ms, 100u);
    EXPECT_EQ(fps_limiter_poll(&l, 107), 1u);
    EXPECT_EQ(fps_limiter_poll(&l, 108), 0u);
    EXPECT_EQ(l.last_frame_ms, 108u);
    EXPECT_EQ(fps_limiter_poll(&l, 108), 8u);
    // A late frame starts at its own tick, not on the old grid.
    EXPECT_EQ(fps_limiter_poll(&l, 130), 0u);
    EXPECT_EQ(l.last_frame_ms, 130u);
    EXPECT_EQ(fps_limiter_poll(&l, 131), 7u);
    // The window switches to 33 ms while inactive.
    l.ms_per_frame = 33;
    EXPECT_EQ(fps_limiter_poll(&l, 140), 23u);
    EXPECT_EQ(fps_limiter_poll(&l, 163), 0u);
}

namespace {
uint64_t g_now;
std::vector<uint32_t> g_sleeps;
uint64_t fake_clock() { return g_now; }
void fake_sleep(uint32_t ms) {
    g_sleeps.push_back(ms);
    g_now += ms;
}
}  // namespace

TEST(FpsLimiter, WaitSleepsTheRest) {
    fps_limiter l;
    fps_limiter_init(&l);
    l.ms_per_frame = 8;
    g_now = 1000;
    g_sleeps.clear();
    EXPECT_TRUE(fps_limiter_wait(&l, fake_clock, fake_sleep));
    g_now += 3;  // the frame's work
    EXPECT_FALSE(fps_limiter_wait(&l, fake_clock, fake_sleep));
    EXPECT_TRUE(fps_limiter_wait(&l, fake_clock, fake_sleep));
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{5}));
    EXPECT_EQ(l.last_frame_ms, 1008u);

    // A clock behind the last frame sleeps one frame at most.
    g_now = 500;
    EXPECT_FALSE(fps_limiter_wait(&l, fake_clock, fake_sleep));
    EXPECT_EQ(g_sleeps.back(), 8u);
}

TEST(FpsLimiterDeathTest, ZeroFrameTimeIsFatal) {
    fps_limiter l;
    fps_limiter_init(&l);
    EXPECT_EXIT(fps_limiter_poll(&l, 5), testing::ExitedWithCode(1), "self->ms_per_frame > 0");
}
