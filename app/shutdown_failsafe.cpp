#include "app/shutdown_failsafe.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "foundation/util.h"

void deinit_failsafe_start(uint32_t timeout_ms) {
    auto body = [timeout_ms]() {
        static const char name[] = "deinit_failsafe_thread";
        printf("[%s] started\n", name);
        fflush(stdout);
        sleep_ms(timeout_ms);
        printf("[%s] timed out, will force exit now\n", name);
        fflush(stdout);
        // The main thread is somewhere in the shutdown: run no exit handlers under it.
        _exit(1);
    };
    try {
        std::thread(body).detach();
    } catch (const std::system_error&) {
        printf("[deinit_failsafe_thread] cannot start\n");
        fflush(stdout);
    }
}

uint32_t shutdown_budget_wait_ms(const shutdown_budget* budget, uint64_t now_ms, uint32_t wanted_ms,
                                 uint32_t reserve_ms) {
    if (budget->budget_ms == 0) return wanted_ms;
    uint64_t used = now_ms > budget->start_ms ? now_ms - budget->start_ms : 0;
    uint64_t end = (uint64_t)budget->budget_ms;
    if (used + reserve_ms >= end) return 0;
    uint64_t left = end - used - reserve_ms;
    return left < wanted_ms ? (uint32_t)left : wanted_ms;
}
