/*
 * Starts, replaces, waits for and signals child processes. spawn builds posix_spawn file actions
 * (close descriptors from 3 up, then an optional change of folder) and starts the program with the
 * parent's environment, and platform_process_spawn records the pid in the caller's
 * platform_process. platform_process_wait calls reap until the child ends or the deadline passes;
 * reap sets pid to 0, so later waits count the child as ended and later signals refuse it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/clock.h"
#include "platform/sleep.h"

extern char** environ;

namespace {

// Returns 0 or the error number from the posix_spawn calls; once init has succeeded, the actions
// are destroyed on every path.
int spawn(const char* program, const char* const* argv, const char* working_dir, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) return rc;
    // The child gets standard input, output and error only, none of the parent's other files.
    rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0 && working_dir && working_dir[0]) {
        rc = posix_spawn_file_actions_addchdir_np(&actions, working_dir);
    }
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    const char* default_argv[2] = {program, nullptr};
    rc = posix_spawn(pid, program, &actions, nullptr, const_cast<char* const*>(argv ? argv : default_argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

int platform_process_spawn(const char* program, const char* const* argv, const char* working_dir,
                           platform_process* out) {
    if (!program || !out) return EINVAL;
    // Cleared first, so a start that fails leaves no child recorded in *out.
    out->pid = 0;
    pid_t pid = 0;
    int rc = spawn(program, argv, working_dir, &pid);
    if (rc != 0) return rc;
    out->pid = pid;
    return 0;
}

int platform_process_exec(const char* program, const char* const* argv, const char* working_dir) {
    if (!program) return EINVAL;
    if (working_dir && working_dir[0] && chdir(working_dir) != 0) return errno;
    // Descriptors from 3 up close with the exec (marked, not closed: a failed exec leaves them).
    if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        // Used when close_range fails: each descriptor from 3 to 65535 is marked in turn, and
        // those that are not open fail F_GETFD and are skipped.
        for (int fd = 3; fd < 65536; fd++) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    // The old mask is kept so that it can be put back if execve returns, leaving the thread as it
    // was.
    sigset_t none, was;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &was);
    const char* default_argv[2] = {program, nullptr};
    execve(program, const_cast<char* const*>(argv ? argv : default_argv), environ);
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return err;
}

// Returns false only when WNOHANG finds the child still running (waitpid gives 0); a wait cut
// short by a signal is retried.
static bool reap(platform_process* proc, int options, int* exit_code) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(proc->pid, &status, options);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) {
        // Not our child (any more): treat it as ended.
        if (exit_code) *exit_code = -1;
        proc->pid = 0;
        return true;
    }
    if (exit_code) {
        // A child killed by SIGTERM (15) gives 128 + 15 = 143.
        if (WIFEXITED(status)) *exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) *exit_code = 128 + WTERMSIG(status);
        else *exit_code = -1;
    }
    proc->pid = 0;
    return true;
}

bool platform_process_wait(platform_process* proc, uint32_t timeout_ms, int* exit_code) {
    // A process with no pid counts as ended, so a second wait on a reaped child returns true at
    // once.
    if (!proc || proc->pid <= 0) return true;
    if (timeout_ms == UINT32_MAX) return reap(proc, 0, exit_code);
    // Polls every 5 ms. With timeout_ms 0 the child is checked once, and the deadline has already
    // passed.
    uint64_t deadline = platform_ticks_ms() + timeout_ms;
    for (;;) {
        if (reap(proc, WNOHANG, exit_code)) return true;
        if (platform_ticks_ms() >= deadline) return false;
        platform_sleep_ms(5);
    }
}

int platform_process_signal_end(const platform_process* proc, bool force) {
    // pid 0 must not reach kill, where it would signal the caller's whole process group.
    if (!proc || proc->pid <= 0) return EINVAL;
    return kill(proc->pid, force ? SIGKILL : SIGTERM) == 0 ? 0 : errno;
}
