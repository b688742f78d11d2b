/*
 * Starts a detached timer thread that ends the process once the shutdown budget is spent. It also
 * cuts each shutdown wait to what is left of that budget, and runs the final version check within
 * that limit. shutdown_budget_wait_ms does the shared arithmetic, and shutdown_version_check uses
 * it to bound its wait for the check thread.
 */
#include "app/shutdown_failsafe.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "app/update_checker.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "platform/thread_name.h"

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
        std::thread t(body);
        platform_thread_name(t, "failsafe");
        t.detach();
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
    // Example: with budget 5000, start 1000, now 3000 and reserve 1000, 2000 is left, so a wanted
    // 5500 gets 2000. At now 4000 or later, the wait gets 0.
    if (used + reserve_ms >= end) return 0;
    uint64_t left = end - used - reserve_ms;
    return left < wanted_ms ? (uint32_t)left : wanted_ms;
}

namespace {

// The check's result is freed without being read.
void free_result(update_check_result* result, void*) { update_check_result_free(result); }

}  // namespace

bool shutdown_version_check(const update_source* source, const shutdown_budget* budget, uint32_t reserve_ms) {
    uint32_t wanted = (uint32_t)UPDATE_CHECKER_TIMEOUT_S * 1000 + 500;
    uint32_t wait = shutdown_budget_wait_ms(budget, get_ticks_ms(), wanted, reserve_ms);
    update_check_thread* check = update_check_thread_start(source, free_result, nullptr);
    if (!check) return false;
    if (update_check_thread_free(check, wait)) return true;
    w_log_printf(W_LOG_POS_FMT "version check not done after %u ms, left to end alone\n", W_LOG_POS, wait);
    return false;
}
