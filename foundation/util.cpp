// First cut of the utilities: clocks and files; the rest lands with its tests.
#include "foundation/util.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "core/xmalloc.h"

uint64_t get_unix_time_ms(void) {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint64_t get_unix_time_s(void) {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec;
}

uint64_t get_ticks_ms(void) {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void sleep_ms(uint32_t ms) {
    timespec ts{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

static std::atomic<bool> g_seeded{false};

void seed_rand_once(void) {
    if (g_seeded.load()) return;
    srand((unsigned)(uint32_t)get_unix_time_ms());
    g_seeded.store(true);
}
