// The shutdown's time limit. A detached thread ends the process with exit code 1 when the
// shutdown has not finished within its budget; the shutdown's own waits are cut to what is
// left of that budget, so that a normal quit always finishes first.
#pragma once
#include <cstdint>

inline constexpr uint32_t SHUTDOWN_FAILSAFE_MS = 5000;

// Starts the fail-safe thread: it writes "[deinit_failsafe_thread] started" to standard output,
// sleeps timeout_ms, writes "[deinit_failsafe_thread] timed out, will force exit now" and ends
// the process with exit code 1. Nothing stops it: the process ends first or it does.
void deinit_failsafe_start(uint32_t timeout_ms);

// What is left of the budget for the shutdown's waits.
struct shutdown_budget {
    uint64_t start_ms;   // tick at which the fail-safe started
    uint32_t budget_ms;  // 0: no fail-safe, every wait gets what it asks for
};

// The time a wait that would take up to wanted_ms may take at `now_ms`, so that `reserve_ms`
// is still left afterwards for the steps that follow it.
uint32_t shutdown_budget_wait_ms(const shutdown_budget* budget, uint64_t now_ms, uint32_t wanted_ms,
                                 uint32_t reserve_ms);

struct update_source;
// The shutdown's version check (its request carries this run's statistics) from `source` (null:
// the built-in update server), waited for only as long as the budget allows with reserve_ms
// left; a check still running then is left to end alone. True when it ended in time.
bool shutdown_version_check(const update_source* source, const shutdown_budget* budget, uint32_t reserve_ms);
