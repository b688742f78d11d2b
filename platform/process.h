// Starting child processes with an argument vector (never through a shell) and waiting for them.
#pragma once
#include <sys/types.h>

#include <cstdint>

struct platform_process {
    pid_t pid;  // 0 = none
};

// Starts `program` (a path; not searched in PATH) with argv (argv[0] first, null-terminated;
// null gives just the program path as argv[0]), the parent's environment, standard input,
// output and error (no other open file of the parent) and, when
// working_dir is not null, that working directory. Returns 0 and fills *out, or the error
// number (e.g. ENOENT when the program does not exist). The caller must reap the child
// (platform_process_wait) once it has ended.
int platform_process_spawn(const char* program, const char* const* argv, const char* working_dir,
                           platform_process* out);

// Replaces this process by `program` (a path) with argv (execve with the environment): the same
// process id, parent, process group, session and terminal, so that whoever waits for this process
// (a shell, a terminal's job control, a service manager) goes on with the new program. Standard
// input, output and error are kept, every other descriptor is closed, the signal mask is cleared;
// ignored signals stay ignored (nohup's hang-up). Other threads end with the exec. When
// working_dir is not null, the new program starts there. Returns only when the exec failed, with
// the error number (the process goes on as it was, but for its working folder).
int platform_process_exec(const char* program, const char* const* argv, const char* working_dir);

// Waits up to timeout_ms (UINT32_MAX: for ever) for the child to end. True when it has ended
// (and is reaped; *exit_code then holds its exit status, or 128 + signal number).
bool platform_process_wait(platform_process* proc, uint32_t timeout_ms, int* exit_code);

// Asks the child to end (SIGTERM) or, with force, kills it (SIGKILL). Returns 0 or an error number.
int platform_process_signal_end(const platform_process* proc, bool force);
