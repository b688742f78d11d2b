// Suspending the calling thread.
#pragma once
#include <cstdint>

// Sleeps for ms milliseconds; resumes after signals until the whole time has passed.
void platform_sleep_ms(uint32_t ms);
