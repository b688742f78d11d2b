// The children that end with the program: the overlay, the raw-input child and the programs
// of the autostart folder. Each child is started by platform/child_process.h with an argument
// vector (never through a shell), in a process group of its own, and is killed by the kernel
// when the program ends in any way, also by SIGKILL or a crash (PR_SET_PDEATHSIG). The kernel
// ties that signal to the THREAD that forked, so every child is forked by the registry's own
// thread, which lives from child_registry_open to child_registry_close, whatever thread asks
// for the child.
// Closing the registry ends every child still registered: SIGTERM to the child and its group,
// SIGKILL after a short grace, then the child is reaped.
// A child stays registered (and, once ended, unreaped, so that its process group number
// cannot be taken by another process) until child_registry_end or the close.
// Grandchildren that leave the child's process group, and grandchildren still running when
// the program is killed, are not followed. Nothing here logs; failures are error numbers.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t CHILD_REGISTRY_CLOSE_GRACE_MS = 500;
inline constexpr size_t CHILD_REGISTRY_MAX_PASS_FDS = 16;

struct child_registry_spec {
    const char* program;      // path of the executable (not searched in PATH)
    const char* const* argv;  // argv[0] first, null-terminated
    const char* working_dir;  // null or empty: the program's
    const int* pass_fds;      // descriptors the child gets as 3, 4, ... in this order
    size_t pass_fds_count;    // at most CHILD_REGISTRY_MAX_PASS_FDS
    bool quiet;               // standard input, output and error on /dev/null instead of the program's
};

struct child_registry_child {
    uint64_t id;  // 0 = none; never reused in a process
    pid_t pid;    // also the number of its process group
};

// Starts the registry's thread. 0, EALREADY when it is open, or an error number.
int child_registry_open(void);
bool child_registry_is_open(void);
// Ends every registered child (signals, then waits at most grace_ms for them all before the
// SIGKILL), reaps them and stops the thread. Nothing happens when the registry is not open.
void child_registry_close(uint32_t grace_ms);

// Starts a child; the parent's environment, no open file of the parent but standard input,
// output and error (or /dev/null) and the passed descriptors. Returns 0 and fills *out, or an
// error number: ENOTCONN when the registry is not open, the exec's own error (ENOENT, EACCES
// for a folder or a file without execute permission...) when the program cannot be run.
int child_registry_spawn(const child_registry_spec* spec, child_registry_child* out);

// Whether the child has ended, without waiting; when it has, *exit_code (when given) holds its
// exit status, or 128 + the signal number. An unknown id counts as ended (exit code -1).
bool child_registry_has_ended(uint64_t id, int* exit_code);
// A process descriptor of the child, readable (poll) once it has ended; owned by the registry
// and valid until the child is ended. -1 for an unknown id.
int child_registry_pidfd(uint64_t id);
// Ends one child as the close does, reaps it and forgets it. *exit_code (when given) as for
// child_registry_has_ended. Unknown ids are ignored.
void child_registry_end(uint64_t id, uint32_t grace_ms, int* exit_code);
// Registered children (ended or not).
size_t child_registry_count(void);
