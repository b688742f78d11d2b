/*
 * An interval opens at the first admitted event. Both calls first close an interval that has run
 * its full length, adding its suppressed count to a total that only log_limiter_take_suppressed
 * empties.
 */
#include "foundation/log_limiter.h"

namespace {

// Closes the interval once it is over, keeping its count for log_limiter_take_suppressed.
void end_interval_by(log_limiter* self, uint64_t now_ms) {
    // With interval_ms 10000 and a start at 5000, an event at exactly 15000 already falls into a
    // new interval.
    if (!self->started || now_ms < self->interval_start_ms + self->interval_ms) return;
    self->ended_suppressed += self->suppressed;
    self->started = false;
    self->logged = 0;
    self->suppressed = 0;
}

}  // namespace

uint64_t log_limiter_take_suppressed(log_limiter* self, uint64_t now_ms) {
    end_interval_by(self, now_ms);
    uint64_t n = self->ended_suppressed;
    self->ended_suppressed = 0;
    return n;
}

bool log_limiter_admit(log_limiter* self, uint64_t now_ms) {
    end_interval_by(self, now_ms);
    if (!self->started) {
        self->started = true;
        self->interval_start_ms = now_ms;
    }
    if (self->logged < self->per_interval) {
        self->logged++;
        return true;
    }
    self->suppressed++;
    return false;
}
