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
    bool started = false;
};

// The interval the limiter is in ends before now_ms: returns how many events of it went unlogged
// (0 when none) and starts afresh. Call before log_limiter_admit, and now and then on its own so
// that a count is logged even when no event follows.
uint64_t log_limiter_take_suppressed(log_limiter* self, uint64_t now_ms);
// An event at now_ms: true when it is to be logged in full, false when it is only counted.
bool log_limiter_admit(log_limiter* self, uint64_t now_ms);
