// The "--uninstall" run, reached before the program's normal start: every start-on-boot entry
// removed (the user's entries at once, the logon tasks in one elevated run), and the
// installation's statistics sent one last time from a thread of their own.
#pragma once
#include <cstdint>

inline constexpr uint32_t UNINSTALL_THREAD_WAIT_MS = 5000;

struct update_source;

// Starts the uninstall thread (the settings loaded, the statistics started from them, one
// version check from `source`, null = the built-in update server, whose request carries the
// statistics), removes every start-on-boot entry on the calling thread, waits at most
// UNINSTALL_THREAD_WAIT_MS for the thread (one still running is left to end with the process)
// and returns 0. A source given must stay valid for the rest of the process (the thread may
// outlive the call).
int uninstall_run(const update_source* source);
