#include "platform/child_registry.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/thread_name.h"

namespace {

// How long a child that was sent SIGKILL may take to be reaped before it is given up on.
constexpr uint32_t k_reap_after_kill_ms = 2000;

struct entry {
    uint64_t id;
    platform_child child;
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

// Never destroyed: a program that exits with the registry open (a fatal check, say) must not
// run the destructor of a thread that still runs; its children end with the process anyway.
state& self = *new state;

// On the registry's thread, which the children's death signal is tied to.
int spawn_here(const child_registry_spec* spec, platform_child* out) {
    platform_child_spec child_spec = {};
    child_spec.program = spec->program;
    child_spec.argv = spec->argv;
    child_spec.working_dir = spec->working_dir;
    child_spec.pass_fds = spec->pass_fds;
    child_spec.pass_fds_count = spec->pass_fds_count;
    child_spec.die_with_parent = true;
    child_spec.new_process_group = true;
    child_spec.null_stdio = spec->quiet;
    return platform_child_spawn(&child_spec, out);
}

void thread_main() {
    std::unique_lock<std::mutex> lock(self.mutex);
    for (;;) {
        self.cv.wait(lock, [] { return self.pending != nullptr || self.stop; });
        if (self.pending == nullptr) return;  // stop, nothing left to start
        request* req = self.pending;
        lock.unlock();
        platform_child child = {0, -1};
        req->result = spawn_here(req->spec, &child);
        lock.lock();
        if (req->result == 0) {
            req->out = {self.next_id++, child.pid};
            self.children.push_back({req->out.id, child});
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
        rc = waitid(P_PID, (id_t)e.child.pid, &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return false;
    if (exit_code) *exit_code = rc == 0 ? exit_code_of(info) : -1;
    return true;
}

// Waits until every descriptor is readable (its child ended) or deadline_ms passes.
void wait_all_readable(const std::vector<entry>& list, uint64_t deadline_ms) {
    std::vector<pollfd> fds;
    for (const entry& e : list) fds.push_back({e.child.pidfd, POLLIN, 0});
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
std::vector<int> end_entries(std::vector<entry>& list, uint32_t grace_ms) {
    for (const entry& e : list) {
        platform_child_signal(&e.child, SIGTERM);
        kill(-e.child.pid, SIGTERM);
    }
    wait_all_readable(list, platform_ticks_ms() + grace_ms);
    for (const entry& e : list) {
        // The group too: what the child started may still run after the child itself ended.
        kill(-e.child.pid, SIGKILL);
        platform_child_signal(&e.child, SIGKILL);
    }
    wait_all_readable(list, platform_ticks_ms() + k_reap_after_kill_ms);
    std::vector<int> codes;
    for (entry& e : list) {
        int code = -1;
        if (!platform_child_try_reap(&e.child, &code)) close(e.child.pidfd);  // given up on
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
        platform_thread_name(self.thread, "children");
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
        if (e.id == id) return e.child.pidfd;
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
