#include "engine/thread_priority.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/util.h"
#include "foundation/w_log.h"
#include "platform/thread_name.h"
#include "platform/thread_sched.h"
#include "platform/wakeup.h"

namespace {

constexpr int k_bus_timeout_ms = 1500;        // each call to the bus; the serving thread alone waits
constexpr uint64_t k_bus_retry_ms = 10000;    // a bus that could not be reached is tried again after
constexpr uint64_t k_rttime_soft_us = 100000;  // SIGXCPU: the threads go back to normal priority
constexpr uint64_t k_rttime_hard_us = 200000;  // the process ends (RealtimeKit's default cap)
constexpr int k_slots = 32;

std::string refusal(const char* step, int err) { return std::string(step) + ": " + strerror(err); }

void add_why(std::string* why, const std::string& part) {
    if (!why->empty()) *why += "; ";
    *why += part;
}

// ---- The real world ----------------------------------------------------------------------------

struct world {
    platform_rtkit* rtkit = nullptr;
    platform_rtkit_limits limits = {};
    std::string why_not;    // why the bus or the service could not be had, at the last try
    uint64_t retry_at_ms = 0;
    bool use_rtkit = false;  // false: direct requests only
};

int real_direct_realtime(void*, pid_t pid, pid_t tid, int priority) {
    if (pid != getpid()) return EPERM;  // another process's thread is asked for through the service
    return platform_sched_set_realtime(tid, priority);
}

int real_direct_nice(void*, pid_t pid, pid_t tid, int nice) {
    // A child that raised itself at its start (within its limits) already has it.
    platform_sched_info now = {};
    if (platform_sched_get(pid, tid, &now) == 0 && !now.realtime && now.nice <= nice) return 0;
    return platform_sched_set_nice(pid, tid, nice);
}

bool real_rtkit(void* ctx, platform_rtkit_limits* limits, std::string* why_not) {
    auto* w = (world*)ctx;
    if (!w->use_rtkit) {
        *why_not = "not asked";
        return false;
    }
    if (!w->rtkit && get_ticks_ms() >= w->retry_at_ms) {
        w->rtkit = platform_rtkit_open(k_bus_timeout_ms, &w->limits, &w->why_not);
        if (!w->rtkit) w->retry_at_ms = get_ticks_ms() + k_bus_retry_ms;
        // A service set to ask for a lower cap than ours gets it (it refuses a process above it).
        const int64_t max = w->rtkit ? w->limits.rttime_usec_max : 0;
        if (max > 0 && (uint64_t)max < k_rttime_hard_us)
            platform_sched_limit_rttime((uint64_t)max / 2, (uint64_t)max, nullptr, nullptr);
    }
    if (!w->rtkit) {
        *why_not = w->why_not;
        return false;
    }
    *limits = w->limits;
    return true;
}

bool real_rtkit_realtime(void* ctx, pid_t pid, pid_t tid, int priority, std::string* why) {
    return platform_rtkit_make_realtime(((world*)ctx)->rtkit, pid, tid, priority, why);
}

bool real_rtkit_nice(void* ctx, pid_t pid, pid_t tid, int nice, std::string* why) {
    return platform_rtkit_make_high_priority(((world*)ctx)->rtkit, pid, tid, nice, why);
}

// ---- The serving thread ----------------------------------------------------------------------

struct state {
    std::mutex lock;
    std::deque<thread_priority_request> queue;
    std::thread thread;
    bool running = false;
    bool stop = false;
    std::atomic<int> wake{-1};
    world w;
    // Threads of this process given real-time priority, for the SIGXCPU handler (0: free slot).
    std::atomic<pid_t> raised[k_slots];
    std::atomic<uint32_t> demotions{0};
    std::atomic<uint32_t> demotions_logged{0};
    std::atomic<uint32_t> logged{0};
    std::once_flag capped;
    int cap_error = 0;
    uint64_t cap_soft = 0, cap_hard = 0;
};
state self;

void note_raised(pid_t tid) {
    for (auto& slot : self.raised) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, tid)) return;
    }
}

void forget(pid_t tid) {
    for (auto& slot : self.raised) {
        pid_t t = tid;
        slot.compare_exchange_strong(t, 0);
    }
}

// A real-time thread used its soft cap without a pause: every raised thread goes back to normal
// priority (system calls only: this runs inside a signal handler).
void on_xcpu(int) {
    int saved = errno;
    for (auto& slot : self.raised) {
        pid_t tid = slot.exchange(0);
        if (tid != 0) platform_sched_set_normal(tid);
    }
    self.demotions.fetch_add(1);
    int wake = self.wake.load();
    if (wake >= 0) platform_wakeup_signal(wake);
    errno = saved;
}

// Before any thread of the process can be real-time: the cap on a real-time thread's run without a
// pause, and the handler that puts the raised threads back when one reaches it. Kept for the
// process's life (a part started without thread_priority_init asks directly, and is capped too).
void cap_real_time(void) {
    std::call_once(self.capped, [] {
        self.cap_error = platform_sched_limit_rttime(k_rttime_soft_us, k_rttime_hard_us, &self.cap_soft, &self.cap_hard);
        struct sigaction sa = {};
        sa.sa_handler = on_xcpu;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGXCPU, &sa, nullptr);
    });
}

thread_priority_io real_io(void) {
    return {&self.w, real_direct_realtime, real_direct_nice, real_rtkit, real_rtkit_realtime, real_rtkit_nice};
}

void serve(thread_priority_request r) {
    cap_real_time();
    // Once a real-time thread has run out its cap, no thread of this run is real-time again.
    const bool withdrawn = r.want == THREAD_PRIORITY_REALTIME && self.demotions.load() > 0;
    if (withdrawn) r.want = THREAD_PRIORITY_RAISED;
    thread_priority_io io = real_io();
    // Known as raised before it is: a thread that spins from the moment it is real-time may keep
    // this thread (normal priority) from running again, and its SIGXCPU must find it.
    const bool own = r.want == THREAD_PRIORITY_REALTIME && r.pid == getpid();
    const uint32_t demotions = self.demotions.load();
    if (own) note_raised(r.tid);
    thread_priority_outcome o = thread_priority_decide(&r, &io);
    const bool put_back = own && o.level == THREAD_PRIORITY_REAL_TIME && self.demotions.load() != demotions;
    if (put_back) {
        // A SIGXCPU came while it was asked for (and took it off the list): put back as the others.
        platform_sched_set_normal(r.tid);
        o = {THREAD_PRIORITY_NORMAL, 0, false, ""};
    }
    if (withdrawn || put_back) o.why = "real-time withdrawn after SIGXCPU" + (o.why.empty() ? "" : "; " + o.why);
    if (own && o.level != THREAD_PRIORITY_REAL_TIME) forget(r.tid);
    w_log_printf(W_LOG_POS_FMT "%s\n", W_LOG_POS, thread_priority_describe(&r, &o).c_str());
    self.logged.fetch_add(1);
}

void log_demotions(void) {
    uint32_t d = self.demotions.load();
    if (d == self.demotions_logged.load()) return;
    self.demotions_logged.store(d);
    w_log_printf(W_LOG_POS_FMT "WARN: a real-time thread ran out its RLIMIT_RTTIME without a pause (SIGXCPU) --> "
                 "every raised thread back to normal priority\n",
                 W_LOG_POS);
}

void run(void) {
    for (;;) {
        pollfd p = {self.wake, POLLIN, 0};
        poll(&p, 1, -1);
        platform_wakeup_consume(self.wake);
        log_demotions();
        for (;;) {
            thread_priority_request r;
            {
                std::lock_guard<std::mutex> l(self.lock);
                if (self.stop) return;
                if (self.queue.empty()) break;
                r = self.queue.front();
                self.queue.pop_front();
            }
            serve(r);
        }
    }
}

void request(const thread_priority_request& r) {
    {
        std::lock_guard<std::mutex> l(self.lock);
        if (self.running) {
            self.queue.push_back(r);
            platform_wakeup_signal(self.wake);
            return;
        }
    }
    // Nobody serves: the direct steps only, now (system calls that do not wait).
    serve(r);
}

}  // namespace

thread_priority_outcome thread_priority_decide(const thread_priority_request* r, const thread_priority_io* io) {
    thread_priority_outcome o = {};
    platform_rtkit_limits limits = {};
    std::string rtkit_why;
    int checked = 0;  // 1: RealtimeKit can be asked; -1: it cannot
    auto rtkit_ready = [&] {
        if (checked == 0) checked = io->rtkit(io->ctx, &limits, &rtkit_why) ? 1 : -1;
        return checked > 0;
    };
    if (r->want == THREAD_PRIORITY_REALTIME) {
        int err = io->direct_realtime(io->ctx, r->pid, r->tid, r->rt_priority);
        if (err == 0) return {THREAD_PRIORITY_REAL_TIME, r->rt_priority, false, ""};
        add_why(&o.why, refusal("SCHED_FIFO", err));
        if (rtkit_ready()) {
            int prio = r->rt_priority < limits.max_realtime_priority ? r->rt_priority : limits.max_realtime_priority;
            std::string why;
            if (prio >= 1 && io->rtkit_realtime(io->ctx, r->pid, r->tid, prio, &why)) {
                o.level = THREAD_PRIORITY_REAL_TIME;
                o.value = prio;
                o.from_rtkit = true;
                return o;
            }
            add_why(&o.why, "RealtimeKit real-time: " + (why.empty() ? std::string("refused") : why));
        } else {
            add_why(&o.why, "RealtimeKit: " + rtkit_why);
        }
    }
    int err = io->direct_nice(io->ctx, r->pid, r->tid, r->nice);
    if (err == 0) {
        o.level = THREAD_PRIORITY_NICE;
        o.value = r->nice;
        return o;
    }
    add_why(&o.why, refusal("nice", err));
    if (rtkit_ready()) {
        int nice = r->nice > limits.min_nice_level ? r->nice : limits.min_nice_level;
        std::string why;
        if (io->rtkit_nice(io->ctx, r->pid, r->tid, nice, &why)) {
            o.level = THREAD_PRIORITY_NICE;
            o.value = nice;
            o.from_rtkit = true;
            return o;
        }
        add_why(&o.why, "RealtimeKit nice: " + (why.empty() ? std::string("refused") : why));
    } else if (r->want != THREAD_PRIORITY_REALTIME) {
        add_why(&o.why, "RealtimeKit: " + rtkit_why);
    }
    return o;
}

std::string thread_priority_describe(const thread_priority_request* r, const thread_priority_outcome* o) {
    char head[96];
    snprintf(head, sizeof head, "%s (thread %d of %d): ", r->name, (int)r->tid, (int)r->pid);
    std::string out = head;
    char what[96];
    const char* from = o->from_rtkit ? "from RealtimeKit" : "asked directly";
    switch (o->level) {
        case THREAD_PRIORITY_REAL_TIME: snprintf(what, sizeof what, "real-time priority %d %s", o->value, from); break;
        case THREAD_PRIORITY_NICE:
            snprintf(what, sizeof what, "%snice %d %s",
                     r->want == THREAD_PRIORITY_REALTIME ? "real-time priority not granted --> " : "", o->value, from);
            break;
        default:
            snprintf(what, sizeof what, "%s --> normal priority",
                     r->want == THREAD_PRIORITY_REALTIME ? "real-time priority not granted" : "raised priority not granted");
            break;
    }
    out += what;
    if (!o->why.empty()) out += " (" + o->why + ")";
    return out;
}

void thread_priority_init(void) {
    std::lock_guard<std::mutex> l(self.lock);
    if (self.running) return;
    cap_real_time();
    if (self.cap_error != 0)
        w_log_printf(W_LOG_POS_FMT "WARN: RLIMIT_RTTIME not set: %s\n", W_LOG_POS, strerror(self.cap_error));
    else
        w_log_printf(W_LOG_POS_FMT "RLIMIT_RTTIME %llu/%llu us\n", W_LOG_POS, (unsigned long long)self.cap_soft,
                     (unsigned long long)self.cap_hard);
    int err = 0;
    self.wake = platform_wakeup_create(&err);
    w_assert(self.wake >= 0);
    self.w = world{};
    self.w.use_rtkit = true;
    self.stop = false;
    self.running = true;
    try {
        self.thread = std::thread(run);
        platform_thread_name(self.thread, "priority");
    } catch (...) {
        self.running = false;
        w_log_printf(W_LOG_POS_FMT "WARN: no thread for priority requests --> direct requests only\n", W_LOG_POS);
    }
}

void thread_priority_deinit(void) {
    {
        std::lock_guard<std::mutex> l(self.lock);
        if (!self.running) return;
        self.stop = true;
        self.queue.clear();
        platform_wakeup_signal(self.wake);
    }
    self.thread.join();
    std::lock_guard<std::mutex> l(self.lock);
    self.running = false;
    platform_rtkit_close(self.w.rtkit);
    self.w = world{};
    int wake = self.wake.exchange(-1);  // the handler signals it no more
    platform_wakeup_close(wake);
}

void thread_priority_request_self(const char* name, thread_priority_want want, int rt_priority, int nice) {
    request({name, getpid(), platform_thread_id(), want, rt_priority, nice});
}

void thread_priority_request_thread(const char* name, pid_t tid, thread_priority_want want, int rt_priority, int nice) {
    if (tid != 0) request({name, getpid(), tid, want, rt_priority, nice});
}

void thread_priority_request_child(const char* name, pid_t pid, int nice) {
    request({name, pid, pid, THREAD_PRIORITY_RAISED, 0, nice});
}

void thread_priority_forget_self(void) { thread_priority_forget(platform_thread_id()); }

void thread_priority_forget(pid_t tid) {
    forget(tid);
    std::lock_guard<std::mutex> l(self.lock);
    for (auto it = self.queue.begin(); it != self.queue.end();) {
        it = it->tid == tid && it->pid == getpid() ? self.queue.erase(it) : it + 1;
    }
}

uint32_t thread_priority_outcomes_logged(void) { return self.logged.load(); }
uint32_t thread_priority_demotions(void) { return self.demotions.load(); }
