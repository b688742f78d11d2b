#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

extern char** environ;

namespace {

constexpr int k_first_passed_fd = 3;

// Through syscall(): the C library's header of this release lacks C linkage for C++.
int pidfd_open_call(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0u); }
int pidfd_send_signal_call(int pidfd, int sig) { return (int)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u); }

// The child's side between fork and exec: only async-signal-safe calls. On failure the errno
// goes to the parent through report_fd and the child ends.
[[noreturn]] void run_child(const platform_child_spec* spec, pid_t parent, int report_fd) {
    int err = 0;
    // The parent's blocked signals and an ignored SIGPIPE would carry over into the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (spec->new_process_group && setpgid(0, 0) != 0) err = errno;
    if (!err && spec->die_with_parent) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
        // The parent may have ended before the request took effect.
        else if (getppid() != parent) _exit(127);
    }
    // The passed descriptors go above everything first, so that placing them at 3, 4, ... never
    // overwrites one that is still to be placed.
    int high_base = k_first_passed_fd + (int)spec->pass_fds_count + 1;
    if (!err && report_fd < high_base) {
        int moved = fcntl(report_fd, F_DUPFD_CLOEXEC, high_base);
        if (moved < 0) err = errno;
        else report_fd = moved;
    }
    int high[16];
    for (size_t i = 0; !err && i < spec->pass_fds_count; i++) {
        high[i] = fcntl(spec->pass_fds[i], F_DUPFD, report_fd + 1);
        if (high[i] < 0) err = errno;
    }
    // Once the report descriptor and the passed ones are safe above: any may have been 0, 1 or 2.
    if (!err && spec->null_stdio) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0) err = errno;
        for (int fd = 0; !err && fd < 3; fd++) {
            if (dup2(null_fd, fd) < 0) err = errno;
        }
        if (null_fd > 2) close(null_fd);
    }
    for (size_t i = 0; !err && i < spec->pass_fds_count; i++) {
        if (dup2(high[i], k_first_passed_fd + (int)i) < 0) err = errno;
    }
    if (!err) {
        int keep_from = k_first_passed_fd + (int)spec->pass_fds_count;
        if (report_fd > keep_from) close_range((unsigned)keep_from, (unsigned)report_fd - 1, 0);
        close_range((unsigned)report_fd + 1, UINT_MAX, 0);
    }
    if (!err && spec->working_dir && spec->working_dir[0] && chdir(spec->working_dir) != 0) err = errno;
    if (!err) {
        if (spec->nice) setpriority(PRIO_PROCESS, 0, spec->nice);  // not allowed: stays as it is
        execve(spec->program, const_cast<char* const*>(spec->argv), environ);
        err = errno;
    }
    ssize_t ignored = write(report_fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

int exit_code_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;
}

}  // namespace

int platform_child_spawn(const platform_child_spec* spec, platform_child* out) {
    if (!spec || !out || !spec->program || !spec->argv || spec->pass_fds_count > 16) return EINVAL;
    out->pid = 0;
    out->pidfd = -1;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(report[0]);
        close(report[1]);
        return err;
    }
    if (pid == 0) {
        close(report[0]);
        run_child(spec, parent, report[1]);
    }
    close(report[1]);
    // Nothing arrives when exec succeeded (the pipe closes with it).
    int child_err = 0;
    ssize_t n;
    do {
        n = read(report[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == (ssize_t)sizeof child_err) {
        waitpid(pid, nullptr, 0);
        return child_err ? child_err : ECHILD;
    }
    int pidfd = pidfd_open_call(pid);
    if (pidfd < 0) {
        int err = errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return err;
    }
    out->pid = pid;
    out->pidfd = pidfd;
    return 0;
}

bool platform_child_try_reap(platform_child* child, int* exit_code) {
    if (!child || child->pid <= 0) return true;
    siginfo_t info = {};
    int rc;
    do {
        rc = waitid(P_PID, (id_t)child->pid, &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return false;  // still running
    if (exit_code) *exit_code = rc == 0 ? exit_code_of(info) : -1;
    close(child->pidfd);
    child->pid = 0;
    child->pidfd = -1;
    return true;
}

int platform_child_signal(const platform_child* child, int sig) {
    if (!child || child->pidfd < 0) return EINVAL;
    return pidfd_send_signal_call(child->pidfd, sig) == 0 ? 0 : errno;
}

void platform_child_kill_and_reap(platform_child* child) {
    if (!child || child->pid <= 0) return;
    platform_child_signal(child, SIGKILL);
    siginfo_t info = {};
    int rc;
    do {
        rc = waitid(P_PID, (id_t)child->pid, &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
    close(child->pidfd);
    child->pid = 0;
    child->pidfd = -1;
}
