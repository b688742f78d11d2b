// Clocks of the operating system: UTC wall time and a monotonic millisecond count from boot.
#pragma once
#include <cstdint>
#include <ctime>

// UTC time (seconds and nanoseconds since 1970-01-01). False when the clock fails.
bool platform_clock_utc(timespec* out);

// Milliseconds since the system started; counts on through suspend, never goes back.
uint64_t platform_ticks_ms(void);
