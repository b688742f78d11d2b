// The priority of the threads the user's key and voice wait on. A thread asks once, as it starts,
// and goes on at once: the request is served by a thread of this module, so the asking thread
// never waits for the system bus. In order, it gets what the system grants first:
//   real-time wanted: SCHED_FIFO asked directly (root, or RLIMIT_RTPRIO), real-time from the
//   desktop's RealtimeKit, a raised nice level asked directly (RLIMIT_NICE), a raised nice level
//   from RealtimeKit, else the normal priority;
//   raised priority wanted: the last three of those.
// Each thread's outcome is logged once, with why the better steps were refused.
// Real-time threads must never spin: the process caps the CPU time a real-time thread may use
// without a pause (RLIMIT_RTTIME, which RealtimeKit requires too); a thread that reaches the soft
// cap gets SIGXCPU, whose handler puts every thread raised here back to normal priority.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/realtime_kit.h"

enum thread_priority_want : uint8_t {
    THREAD_PRIORITY_REALTIME = 0,  // real-time, else raised, else normal
    THREAD_PRIORITY_RAISED = 1,    // raised, else normal
};

enum thread_priority_level : uint8_t {
    THREAD_PRIORITY_NORMAL = 0,
    THREAD_PRIORITY_NICE = 1,      // a raised (negative) nice level
    THREAD_PRIORITY_REAL_TIME = 2,
};

struct thread_priority_request {
    const char* name;  // the thread's name in the log (a literal: kept, not copied)
    pid_t pid;         // its process (a child's too)
    pid_t tid;         // its kernel thread id
    thread_priority_want want;
    int rt_priority;   // the real-time priority asked for
    int nice;          // the nice level asked for where real-time is not had
};

struct thread_priority_outcome {
    thread_priority_level level;
    int value;         // real-time priority or nice level granted
    bool from_rtkit;   // granted by RealtimeKit (else asked directly)
    std::string why;   // the refusals of the better steps, "; "-separated
};

// The world of the decision, so that it can be tested with any answers. Direct calls return 0 or
// an errno value; RealtimeKit calls true when granted, else false with the service's reason.
struct thread_priority_io {
    void* ctx;
    int (*direct_realtime)(void* ctx, pid_t pid, pid_t tid, int priority);
    int (*direct_nice)(void* ctx, pid_t pid, pid_t tid, int nice);
    // Whether RealtimeKit can be asked (connecting on first use), its limits, else why not.
    bool (*rtkit)(void* ctx, platform_rtkit_limits* limits, std::string* why_not);
    bool (*rtkit_realtime)(void* ctx, pid_t pid, pid_t tid, int priority, std::string* why);
    bool (*rtkit_nice)(void* ctx, pid_t pid, pid_t tid, int nice, std::string* why);
};

// The steps in order, until one is granted. Pure but for the calls of the table.
thread_priority_outcome thread_priority_decide(const thread_priority_request* request, const thread_priority_io* io);
// The log line's text for an outcome ("real-time priority 10 from RealtimeKit (...)").
std::string thread_priority_describe(const thread_priority_request* request, const thread_priority_outcome* outcome);

// Caps RLIMIT_RTTIME, takes SIGXCPU and starts the thread that serves the requests. Without it
// (a test of one part), requests are served at once and directly only (the cap and the handler
// come with the first).
void thread_priority_init(void);
// Stops the serving thread (a request still waiting on the bus gets its bounded time-out) and
// closes the bus connection.
void thread_priority_deinit(void);

// Asks for the calling thread; returns at once.
void thread_priority_request_self(const char* name, thread_priority_want want, int rt_priority, int nice);
// Asks for another thread of this process (one a library started); returns at once. 0 is ignored.
void thread_priority_request_thread(const char* name, pid_t tid, thread_priority_want want, int rt_priority, int nice);
// Asks for the main thread of a child process (the caller's own, which it has not reaped).
void thread_priority_request_child(const char* name, pid_t pid, int nice);
// The calling thread ends: it is taken off the list of raised threads (call it before the end).
void thread_priority_forget_self(void);
// The same for another thread of this process, before it ends.
void thread_priority_forget(pid_t tid);

// What the serving thread has logged so far (for tests): the number of outcomes and SIGXCPU
// demotions.
uint32_t thread_priority_outcomes_logged(void);
uint32_t thread_priority_demotions(void);
