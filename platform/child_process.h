// Child processes watched through a process descriptor (pidfd): poll() reports it readable once
// the child has ended, so a thread can wait for its child together with other descriptors.
// Nothing here logs; failures return the errno value.
#pragma once
#include <sys/types.h>

#include <cstddef>

struct platform_child {
    pid_t pid;  // 0 = none
    int pidfd;  // -1 = none
};

struct platform_child_spec {
    const char* program;           // path of the executable (not searched in PATH)
    const char* const* argv;       // argv[0] first, null-terminated
    const char* working_dir;       // null: the parent's
    const int* pass_fds;           // descriptors the child gets as 3, 4, ... in this order
    size_t pass_fds_count;
    bool die_with_parent;          // the child is killed when the thread that started it ends
    int nice;                      // priority change (negative: higher); applied when allowed
    bool new_process_group;        // the child leads a process group of its own (number = its pid)
    bool null_stdio;               // standard input, output and error on /dev/null
};

// Starts the child with the parent's environment, standard input, output and error, the passed
// descriptors and no other open file. die_with_parent is checked again in the child, so a parent
// that ended while it started is noticed too. Returns 0 and fills *out; an executable that cannot
// be run gives its errno (e.g. ENOENT) here.
int platform_child_spawn(const platform_child_spec* spec, platform_child* out);

// Reaps the child without waiting when it has ended: true then, with *exit_code its exit status
// or 128 + the signal number; the record is cleared. False while it runs.
bool platform_child_try_reap(platform_child* child, int* exit_code);

// Sends a signal (SIGKILL, SIGTERM, ...) to the child. Returns 0 or an error number.
int platform_child_signal(const platform_child* child, int sig);

// Kills the child, waits for its end and clears the record; an empty record is ignored.
void platform_child_kill_and_reap(platform_child* child);
