#include <gtest/gtest.h>

#include "foundation/log_limiter.h"

// The first events of an interval are logged, the rest counted; the count comes out once the
// interval is over, and an event after that opens the next interval even when nobody took the
// count in between (a server that accepts in a row without looking at its clock between).
TEST(LogLimiter, CountsPastTheFirstAndAnEventAfterTheIntervalIsLoggedAgain) {
    log_limiter l;
    for (int i = 0; i < 3; i++) EXPECT_TRUE(log_limiter_admit(&l, 1000 + i));
    EXPECT_FALSE(log_limiter_admit(&l, 1003));
    EXPECT_FALSE(log_limiter_admit(&l, 10999));
    EXPECT_EQ(log_limiter_take_suppressed(&l, 10999), 0u);  // not over yet

    EXPECT_TRUE(log_limiter_admit(&l, 11000));  // the count was not taken before it
    EXPECT_FALSE(log_limiter_admit(&l, 11001) && log_limiter_admit(&l, 11002) && log_limiter_admit(&l, 11003));
    EXPECT_EQ(log_limiter_take_suppressed(&l, 11003), 2u);  // the ended interval's
    EXPECT_EQ(log_limiter_take_suppressed(&l, 11003), 0u);
    EXPECT_EQ(log_limiter_take_suppressed(&l, 21000), 1u);  // the one that ended at 21000
    EXPECT_FALSE(l.started);
    EXPECT_EQ(log_limiter_take_suppressed(&l, 40000), 0u);
}
