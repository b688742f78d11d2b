// The "--uninstall" run, reached before the program's normal start: every start-on-boot entry
// removed (the user's entries at once, the logon tasks in one elevated run), and the
// installation's statistics sent one last time from a thread of their own.
#pragma once
#include <cstdint>

inline constexpr uint32_t UNINSTALL_THREAD_WAIT_MS = 5000;

// The last version request of the update check, which carries the statistics; run on the
// uninstall thread with the settings loaded and the statistics started from them.
typedef void (*uninstall_final_check_fn)(void);

// Starts the uninstall thread, removes every start-on-boot entry on the calling thread, waits
// at most UNINSTALL_THREAD_WAIT_MS for the thread (one still running is left to end with the
// process) and returns 0. final_check may be null (nothing is sent).
int uninstall_run(uninstall_final_check_fn final_check);
