#include "platform/child_registry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"

extern char** environ;

namespace {

constexpr int k_first_passed_fd = 3;
// How long a child that was sent SIGKILL may take to be reaped before it is given up on.
constexpr uint32_t k_reap_after_kill_ms = 2000;

struct entry {
    uint64_t id;
    pid_t pid;
    int pidfd;
};

struct request {
    const child_registry_spec* spec;
    int result;
    child_registry_child out;
    bool done;
};

struct state {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread thread;
    bool open = false;
    bool stop = false;
    request* pending = nullptr;
    std::vector<entry> children;
    uint64_t next_id = 1;
};

state self;

int pidfd_open_call(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0u); }
int pidfd_send_signal_call(int pidfd, int sig) { return (int)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u); }

// Between fork and exec: async-signal-safe calls only. A failure sends its errno to the
// parent through report_fd (closed by a successful exec) and ends the child.
[[noreturn]] void run_child(const child_registry_spec* spec, pid_t parent, int report_fd) {
    int err = 0;
    // Blocked and ignored signals would carry over into the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &dfl, nullptr);
    if (setpgid(0, 0) != 0) err = errno;
    if (!err && prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    // The program may have ended before the request took effect.
    if (!err && getppid() != parent) _exit(127);
    if (!err && spec->quiet) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0) err = errno;
        for (int fd = 0; !err && fd < 3; fd++) {
            if (dup2(null_fd, fd) < 0) err = errno;
        }
        if (null_fd > 2) close(null_fd);
    }
    // The passed descriptors go above everything first, so that placing them at 3, 4, ...
    // never overwrites one that is still to be placed.
    const int high_base = k_first_passed_fd + (int)spec->pass_fds_count + 1;
    if (!err && report_fd < high_base) {
        int moved = fcntl(report_fd, F_DUPFD_CLOEXEC, high_base);
        if (moved < 0) err = errno;
        else report_fd = moved;
    }
    int high[CHILD_REGISTRY_MAX_PASS_FDS];
    for (size_t i = 0; !err && i < spec->pass_fds_count; i++) {
        high[i] = fcntl(spec->pass_fds[i], F_DUPFD, report_fd + 1);
        if (high[i] < 0) err = errno;
    }
    for (size_t i = 0; !err && i < spec->pass_fds_count; i++) {
        if (dup2(high[i], k_first_passed_fd + (int)i) < 0) err = errno;
    }
    if (!err) {
        const int keep_from = k_first_passed_fd + (int)spec->pass_fds_count;
        if (report_fd > keep_from) close_range((unsigned)keep_from, (unsigned)report_fd - 1, 0);
        close_range((unsigned)report_fd + 1, UINT_MAX, 0);
    }
    if (!err && spec->working_dir && spec->working_dir[0] && chdir(spec->working_dir) != 0) err = errno;
    if (!err) {
        execve(spec->program, const_cast<char* const*>(spec->argv), environ);
        err = errno;
    }
    ssize_t ignored = write(report_fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// On the registry's thread.
int spawn_here(const child_registry_spec* spec, pid_t* pid_out, int* pidfd_out) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t parent = getpid();
    const pid_t pid = fork();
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
    // Nothing arrives when the exec succeeded: the pipe closes with it.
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
    const int pidfd = pidfd_open_call(pid);
    if (pidfd < 0) {
        int err = errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return err;
    }
    *pid_out = pid;
    *pidfd_out = pidfd;
    return 0;
}

void thread_main() {
    std::unique_lock<std::mutex> lock(self.mutex);
    for (;;) {
        self.cv.wait(lock, [] { return self.pending != nullptr || self.stop; });
        if (self.pending == nullptr) return;  // stop, nothing left to start
        request* req = self.pending;
        lock.unlock();
        pid_t pid = 0;
        int pidfd = -1;
        req->result = spawn_here(req->spec, &pid, &pidfd);
        lock.lock();
        if (req->result == 0) {
            req->out = {self.next_id++, pid};
            self.children.push_back({req->out.id, pid, pidfd});
        }
        req->done = true;
        self.pending = nullptr;
        self.cv.notify_all();
    }
}

int exit_code_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;
}

// Without reaping: an ended child stays a zombie, which keeps its process group number taken.
bool peek_ended(const entry& e, int* exit_code) {
    siginfo_t info = {};
    int rc;
    do {
        rc = waitid(P_PID, (id_t)e.pid, &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return false;
    if (exit_code) *exit_code = rc == 0 ? exit_code_of(info) : -1;
    return true;
}

// Waits until every descriptor is readable (its child ended) or deadline_ms passes.
void wait_all_readable(const std::vector<entry>& list, uint64_t deadline_ms) {
    std::vector<pollfd> fds;
    for (const entry& e : list) fds.push_back({e.pidfd, POLLIN, 0});
    for (;;) {
        size_t open_count = 0;
        for (pollfd& p : fds) {
            if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) p.fd = -1;
            if (p.fd >= 0) open_count++;
            p.revents = 0;
        }
        const uint64_t now = platform_ticks_ms();
        if (open_count == 0 || now >= deadline_ms) return;
        const int rc = poll(fds.data(), fds.size(), (int)(deadline_ms - now));
        if (rc < 0 && errno != EINTR) return;
    }
}

// SIGTERM to each child and its group, SIGKILL to both after grace_ms, then reaped. Exit codes
// in list order (-1 for a child that could not be reaped).
std::vector<int> end_entries(const std::vector<entry>& list, uint32_t grace_ms) {
    for (const entry& e : list) {
        pidfd_send_signal_call(e.pidfd, SIGTERM);
        kill(-e.pid, SIGTERM);
    }
    wait_all_readable(list, platform_ticks_ms() + grace_ms);
    for (const entry& e : list) {
        // The group too: what the child started may still run after the child itself ended.
        kill(-e.pid, SIGKILL);
        pidfd_send_signal_call(e.pidfd, SIGKILL);
    }
    wait_all_readable(list, platform_ticks_ms() + k_reap_after_kill_ms);
    std::vector<int> codes;
    for (const entry& e : list) {
        int code = -1;
        siginfo_t info = {};
        int rc;
        do {
            rc = waitid(P_PID, (id_t)e.pid, &info, WEXITED | WNOHANG);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0 && info.si_pid != 0) code = exit_code_of(info);
        close(e.pidfd);
        codes.push_back(code);
    }
    return codes;
}

}  // namespace

int child_registry_open(void) {
    std::lock_guard<std::mutex> lock(self.mutex);
    if (self.open) return EALREADY;
    self.stop = false;
    try {
        self.thread = std::thread(thread_main);
    } catch (const std::system_error& e) {
        return e.code().value() ? e.code().value() : EAGAIN;
    }
    self.open = true;
    return 0;
}

bool child_registry_is_open(void) {
    std::lock_guard<std::mutex> lock(self.mutex);
    return self.open;
}

void child_registry_close(uint32_t grace_ms) {
    std::vector<entry> list;
    {
        std::unique_lock<std::mutex> lock(self.mutex);
        if (!self.open) return;
        self.open = false;  // no new requests from here on
        self.cv.wait(lock, [] { return self.pending == nullptr; });
        list.swap(self.children);
    }
    end_entries(list, grace_ms);
    {
        std::lock_guard<std::mutex> lock(self.mutex);
        self.stop = true;
        self.cv.notify_all();
    }
    self.thread.join();
}

int child_registry_spawn(const child_registry_spec* spec, child_registry_child* out) {
    if (!spec || !out || !spec->program || !spec->argv || !spec->argv[0] ||
        spec->pass_fds_count > CHILD_REGISTRY_MAX_PASS_FDS || (spec->pass_fds_count && !spec->pass_fds))
        return EINVAL;
    *out = {0, 0};
    request req{spec, 0, {0, 0}, false};
    std::unique_lock<std::mutex> lock(self.mutex);
    self.cv.wait(lock, [] { return self.pending == nullptr || !self.open; });
    if (!self.open) return ENOTCONN;
    self.pending = &req;
    self.cv.notify_all();
    self.cv.wait(lock, [&req] { return req.done; });
    if (req.result == 0) *out = req.out;
    return req.result;
}

bool child_registry_has_ended(uint64_t id, int* exit_code) {
    std::lock_guard<std::mutex> lock(self.mutex);
    for (const entry& e : self.children) {
        if (e.id == id) return peek_ended(e, exit_code);
    }
    if (exit_code) *exit_code = -1;
    return true;
}

int child_registry_pidfd(uint64_t id) {
    std::lock_guard<std::mutex> lock(self.mutex);
    for (const entry& e : self.children) {
        if (e.id == id) return e.pidfd;
    }
    return -1;
}

void child_registry_end(uint64_t id, uint32_t grace_ms, int* exit_code) {
    std::vector<entry> one;
    {
        std::lock_guard<std::mutex> lock(self.mutex);
        for (size_t i = 0; i < self.children.size(); i++) {
            if (self.children[i].id == id) {
                one.push_back(self.children[i]);
                self.children.erase(self.children.begin() + (ptrdiff_t)i);
                break;
            }
        }
    }
    if (one.empty()) return;
    const int code = end_entries(one, grace_ms)[0];
    if (exit_code) *exit_code = code;
}

size_t child_registry_count(void) {
    std::lock_guard<std::mutex> lock(self.mutex);
    return self.children.size();
}
