// The order in which a thread's priority is asked for, with the system's answers given by a
// table: what each thread ends up with, what it was refused and why, and that the bus is asked
// only when a direct request was refused.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "engine/thread_priority.h"
#include "platform/thread_sched.h"

namespace {

struct answers {
    int direct_rt;          // errno of the direct SCHED_FIFO request (0: granted)
    int direct_nice;        // errno of the direct nice request
    bool bus;               // RealtimeKit reachable
    bool rtkit_rt;          // it grants real-time
    bool rtkit_nice;        // it grants a nice level
    int max_rt = 20, min_nice = -15;
};

struct calls {
    const answers* a;
    int bus = 0, rtkit_rt = 0, rtkit_nice = 0, direct_nice = 0;
    int rt_asked = 0, nice_asked = 0;
};

thread_priority_io fake_io(calls* c) {
    return {c,
            [](void*, pid_t, pid_t, int) { return 0; },  // replaced below
            [](void* ctx, pid_t, pid_t, int nice) {
                auto* c = (calls*)ctx;
                c->direct_nice++;
                c->nice_asked = nice;
                return c->a->direct_nice;
            },
            [](void* ctx, platform_rtkit_limits* limits, std::string* why_not) {
                auto* c = (calls*)ctx;
                c->bus++;
                if (!c->a->bus) {
                    *why_not = "no system bus (org.freedesktop.DBus.Error.FileNotFound)";
                    return false;
                }
                *limits = {c->a->max_rt, c->a->min_nice, 200000};
                return true;
            },
            [](void* ctx, pid_t, pid_t, int prio, std::string* why) {
                auto* c = (calls*)ctx;
                c->rtkit_rt++;
                c->rt_asked = prio;
                if (!c->a->rtkit_rt) *why = "org.freedesktop.DBus.Error.AccessDenied: Operation not permitted";
                return c->a->rtkit_rt;
            },
            [](void* ctx, pid_t, pid_t, int nice, std::string* why) {
                auto* c = (calls*)ctx;
                c->rtkit_nice++;
                c->nice_asked = nice;
                if (!c->a->rtkit_nice) *why = "org.freedesktop.DBus.Error.AccessDenied: Operation not permitted";
                return c->a->rtkit_nice;
            }};
}

struct scenario {
    const char* name;
    thread_priority_want want;
    int rt_priority, nice;
    answers a;
    thread_priority_level level;
    int value;
    bool from_rtkit;
    int bus_calls;              // times RealtimeKit's presence was looked at
    const char* log_has;        // a text the log line holds
    const char* log_lacks;      // one it must not hold (null: none)
};

TEST(ThreadPriority, EachStepIsAskedInOrderUntilOneIsGranted) {
    const scenario table[] = {
        {"root or RLIMIT_RTPRIO: SCHED_FIFO directly, the bus never asked", THREAD_PRIORITY_REALTIME, 10, -10,
         {0, 0, true, true, true}, THREAD_PRIORITY_REAL_TIME, 10, false, 0, "real-time priority 10 asked directly",
         "not granted"},
        {"ordinary user with RealtimeKit: real-time from it", THREAD_PRIORITY_REALTIME, 10, -10,
         {EPERM, EACCES, true, true, true}, THREAD_PRIORITY_REAL_TIME, 10, true, 1,
         "real-time priority 10 from RealtimeKit (SCHED_FIFO: Operation not permitted)", "not granted"},
        {"the service's ceiling below the priority: asked at the ceiling", THREAD_PRIORITY_REALTIME, 11, -10,
         {EPERM, EACCES, true, true, true, 5}, THREAD_PRIORITY_REAL_TIME, 5, true, 1,
         "real-time priority 5 from RealtimeKit", nullptr},
        {"RealtimeKit refuses real-time, RLIMIT_NICE allows the level", THREAD_PRIORITY_REALTIME, 10, -10,
         {EPERM, 0, true, false, true}, THREAD_PRIORITY_NICE, -10, false, 1,
         "real-time priority not granted --> nice -10 asked directly (SCHED_FIFO: Operation not permitted; "
         "RealtimeKit real-time: org.freedesktop.DBus.Error.AccessDenied",
         nullptr},
        {"RealtimeKit refuses real-time but grants the nice level", THREAD_PRIORITY_REALTIME, 10, -10,
         {EPERM, EACCES, true, false, true}, THREAD_PRIORITY_NICE, -10, true, 1,
         "real-time priority not granted --> nice -10 from RealtimeKit", nullptr},
        {"no bus, no limits: normal priority, each refusal said", THREAD_PRIORITY_REALTIME, 10, -10,
         {EPERM, EACCES, false, false, false}, THREAD_PRIORITY_NORMAL, 0, false, 1,
         "real-time priority not granted --> normal priority (SCHED_FIFO: Operation not permitted; RealtimeKit: no "
         "system bus (org.freedesktop.DBus.Error.FileNotFound); nice: Permission denied)",
         nullptr},
        {"the child's raised level within RLIMIT_NICE: the bus never asked", THREAD_PRIORITY_RAISED, 0, -5,
         {EPERM, 0, true, true, true}, THREAD_PRIORITY_NICE, -5, false, 0, "nice -5 asked directly", "real-time"},
        {"the child's raised level from RealtimeKit, at most its lowest level", THREAD_PRIORITY_RAISED, 0, -20,
         {EPERM, EACCES, true, true, true}, THREAD_PRIORITY_NICE, -15, true, 1, "nice -15 from RealtimeKit (nice: Permission denied)",
         "real-time"},
        {"the child without any way up", THREAD_PRIORITY_RAISED, 0, -5, {EPERM, EACCES, false, false, false},
         THREAD_PRIORITY_NORMAL, 0, false, 1,
         "raised priority not granted --> normal priority (nice: Permission denied; RealtimeKit: no system bus", nullptr},
    };
    for (const scenario& s : table) {
        SCOPED_TRACE(s.name);
        calls c{&s.a};
        thread_priority_io io = fake_io(&c);
        io.direct_realtime = [](void* ctx, pid_t, pid_t, int) { return ((calls*)ctx)->a->direct_rt; };
        thread_priority_request r = {"hooks", 100, 101, s.want, s.rt_priority, s.nice};
        thread_priority_outcome o = thread_priority_decide(&r, &io);
        EXPECT_EQ(o.level, s.level);
        EXPECT_EQ(o.value, s.value);
        EXPECT_EQ(o.from_rtkit, s.from_rtkit);
        EXPECT_EQ(c.bus, s.bus_calls);
        if (s.want == THREAD_PRIORITY_RAISED) EXPECT_EQ(c.rtkit_rt, 0) << "real-time asked for a raised-only thread";
        std::string line = thread_priority_describe(&r, &o);
        EXPECT_NE(line.find("hooks (thread 101 of 100): "), std::string::npos) << line;
        EXPECT_NE(line.find(s.log_has), std::string::npos) << line;
        if (s.log_lacks) EXPECT_EQ(line.find(s.log_lacks), std::string::npos) << line;
    }
}

// The safety net: a real-time thread that runs without a pause reaches the process's soft
// RLIMIT_RTTIME; its SIGXCPU puts it back to normal priority (before the hard limit would end the
// process). The thread spins for at most a second, and only while it is real-time.
TEST(ThreadPriority, ARealTimeThreadThatNeverPausesIsPutBackToNormalPriority) {
    thread_priority_init();
    std::atomic<int> stage{0};  // 1: asked; 2: real-time seen; 3: back to normal; -1: never real-time
    std::atomic<pid_t> tid{0};
    std::thread spinner([&] {
        tid.store(platform_thread_id());
        thread_priority_request_self("spinner", THREAD_PRIORITY_REALTIME, 1, 0);
        stage.store(1);
        platform_sched_info info = {};
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (platform_sched_get(getpid(), tid.load(), &info) == 0 && !info.realtime &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!info.realtime) {
            stage.store(-1);
            return;
        }
        stage.store(2);
        auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        volatile unsigned long spin = 0;
        while (std::chrono::steady_clock::now() < stop) {
            spin = spin + 1;
            if (platform_sched_get(getpid(), tid.load(), &info) == 0 && !info.realtime) break;
        }
        stage.store(info.realtime ? 2 : 3);
        thread_priority_forget_self();
    });
    spinner.join();
    // And no thread of the run is real-time again: a later request gets a nice level at most.
    std::atomic<bool> later_realtime{true};
    std::thread later([&] {
        thread_priority_request_self("later", THREAD_PRIORITY_REALTIME, 1, 0);
        platform_sched_info info = {};
        for (int i = 0; i < 50; i++) {
            if (thread_priority_outcomes_logged() >= 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        later_realtime.store(platform_sched_get(getpid(), platform_thread_id(), &info) == 0 && info.realtime);
    });
    later.join();
    thread_priority_deinit();
    if (stage.load() != -1) EXPECT_FALSE(later_realtime.load()) << "real-time granted again after SIGXCPU";
    if (stage.load() == -1) GTEST_SKIP() << "real-time scheduling not granted here (needs root or RLIMIT_RTPRIO)";
    EXPECT_EQ(stage.load(), 3) << "the spinning thread stayed real-time";
    EXPECT_GE(thread_priority_demotions(), 1u);
}

// The same when the thread spins from the moment it is real-time, on the one processor the
// process may use: the serving thread (normal priority) does not run again until the spinner
// pauses or is put back, so the spinner must be known as raised before it is made real-time (else
// the soft limit's SIGXCPU finds nobody to put back and the hard limit kills the process). Run in
// a process of its own (this test again, in a fresh run: a demotion before it would withhold
// real-time), whose end is what is judged.
int spin_from_the_start(void) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return 3;
    thread_priority_init();
    int code = 2;  // never real-time
    std::thread spinner([&] {
        const pid_t tid = platform_thread_id();
        thread_priority_request_self("spinner", THREAD_PRIORITY_REALTIME, 1, 0);
        platform_sched_info info = {};
        bool was_realtime = false;
        const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < stop) {
            if (platform_sched_get(getpid(), tid, &info) != 0) break;
            if (info.realtime) was_realtime = true;
            if (was_realtime && !info.realtime) break;
        }
        code = !was_realtime ? 2 : info.realtime ? 1 : 0;
        thread_priority_forget_self();
    });
    spinner.join();
    return code;
}

TEST(ThreadPriority, AThreadThatSpinsFromTheMomentItIsRealTimeIsPutBackBeforeTheHardLimit) {
    constexpr const char* k_child = "THREAD_PRIORITY_SPIN_CHILD";
    if (getenv(k_child)) _exit(spin_from_the_start());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv(k_child, "1", 1);
        const char* filter = "--gtest_filter=ThreadPriority.AThreadThatSpinsFromTheMomentItIsRealTimeIsPutBackBeforeTheHardLimit";
        execl("/proc/self/exe", "thread_priority_test", filter, (char*)nullptr);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the hard RLIMIT_RTTIME ended the process: the spinning thread was never put back";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "real-time scheduling not granted here (needs root or RLIMIT_RTPRIO)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 1 ? "the spinning thread stayed real-time" : "");
}

}  // namespace
