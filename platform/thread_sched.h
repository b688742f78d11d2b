// Scheduling of the program's threads as the kernel gives it: asking for a real-time policy or a
// raised priority (nice level) directly, reading what a thread has, and the limit on the CPU time
// a real-time thread may use without a pause (RLIMIT_RTTIME). Threads are named by their kernel
// thread id; another thread of the process or a child's thread can be asked for as well.
// Nothing here logs: failures return the errno value.
#pragma once
#include <sys/types.h>

#include <cstdint>

// The calling thread's kernel id.
pid_t platform_thread_id(void);

// Real-time (SCHED_FIFO, not inherited by forked children) at the priority, for the thread tid of
// the calling process (0: the caller). Granted to root and to users whose RLIMIT_RTPRIO reaches
// the priority; EPERM otherwise. ESRCH when tid is no thread of this process.
int platform_sched_set_realtime(pid_t tid, int priority);
// The nice level of thread tid of process pid (a child's thread too). Raising (a negative level)
// is granted to root and within RLIMIT_NICE; EACCES otherwise. ESRCH when tid is no thread of
// process pid.
int platform_sched_set_nice(pid_t pid, pid_t tid, int nice);
// Back to the normal policy at nice 0 (the thread keeps nothing of what it was given).
int platform_sched_set_normal(pid_t tid);

struct platform_sched_info {
    bool realtime;  // SCHED_FIFO or SCHED_RR
    int priority;   // real-time priority (0 when not real-time)
    int nice;       // nice level (meaningful when not real-time)
};
// What thread tid of process pid has now. 0 or an errno value (ESRCH: no such thread).
int platform_sched_get(pid_t pid, pid_t tid, platform_sched_info* out);

// Highest real-time priority and lowest nice level the process's limits (RLIMIT_RTPRIO,
// RLIMIT_NICE) let an unprivileged thread ask for itself: 0 and 0 when they allow nothing.
void platform_sched_limits(int* max_rt_priority, int* min_nice);

// Caps the CPU time a real-time thread of the process may use without blocking: soft_us gives
// SIGXCPU, hard_us ends the process. A limit already lower stays. Returns 0 or an errno value.
// The values in force are stored in *soft_out and *hard_out (microseconds; UINT64_MAX: none).
int platform_sched_limit_rttime(uint64_t soft_us, uint64_t hard_us, uint64_t* soft_out, uint64_t* hard_out);
