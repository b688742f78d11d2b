// Bounds the log lines of an event that others can cause at will (a refused connection): the
// first few of each interval are logged one by one, the rest only as a count once the interval
// is over. Pure: the time comes as an argument.
#pragma once
#include <cstdint>

struct log_limiter {
    uint32_t per_interval = 3;        // events logged one by one in an interval
    uint64_t interval_ms = 10000;
    uint64_t interval_start_ms = 0;
    uint32_t logged = 0;       // in the current interval
    uint64_t suppressed = 0;   // in the current interval, not logged
    uint64_t ended_suppressed = 0;  // of intervals that ended, not yet taken
    bool started = false;
};

// Returns how many events went unlogged in the intervals that ended by now_ms (0 when none) and
// forgets them. Call before log_limiter_admit, so that the count comes before the next line, and
// now and then on its own so that a count is logged even when no event follows.
uint64_t log_limiter_take_suppressed(log_limiter* self, uint64_t now_ms);
// An event at now_ms: true when it is to be logged in full, false when it is only counted. An
// event after its interval ended opens the next one, whether or not the count was taken.
bool log_limiter_admit(log_limiter* self, uint64_t now_ms);
