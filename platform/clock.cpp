/*
 * Reads the UTC wall clock and a boot-based millisecond count that falls back to the monotonic
 * clock, then to 0.
 */
#include "platform/clock.h"

bool platform_clock_utc(timespec* out) {
    return clock_gettime(CLOCK_REALTIME, out) == 0;
}

uint64_t platform_ticks_ms(void) {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0 && clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}
