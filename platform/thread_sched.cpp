/*
 * Applies and reads per-thread scheduling through kernel calls that take a kernel thread id. Most
 * calls first check with tgkill that the id is a thread of the named process, and return ESRCH
 * otherwise. Policies set here carry SCHED_RESET_ON_FORK, and reads strip that flag. The limit
 * helpers clamp resource limits to the ranges the kernel accepts, and they only ever lower
 * RLIMIT_RTTIME.
 */
#include "platform/thread_sched.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A thread of process pid (tgkill with no signal checks the pair without sending anything).
bool is_thread_of(pid_t pid, pid_t tid) { return syscall(SYS_tgkill, pid, tid, 0) == 0 || errno == EPERM; }

}  // namespace

pid_t platform_thread_id(void) { return (pid_t)syscall(SYS_gettid); }

int platform_sched_set_realtime(pid_t tid, int priority) {
    if (tid == 0) tid = platform_thread_id();
    if (!is_thread_of(getpid(), tid)) return ESRCH;
    sched_param p = {};
    p.sched_priority = priority;
    return sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0 ? 0 : errno;
}

int platform_sched_set_nice(pid_t pid, pid_t tid, int nice) {
    if (!is_thread_of(pid, tid)) return ESRCH;
    // On Linux the nice level belongs to the thread the id names.
    return setpriority(PRIO_PROCESS, (id_t)tid, nice) == 0 ? 0 : errno;
}

int platform_sched_set_normal(pid_t tid) {
    if (tid == 0) tid = platform_thread_id();
    sched_param p = {};
    if (sched_setscheduler(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &p) != 0) return errno;
    return setpriority(PRIO_PROCESS, (id_t)tid, 0) == 0 ? 0 : errno;
}

int platform_sched_get(pid_t pid, pid_t tid, platform_sched_info* out) {
    *out = {};
    if (!is_thread_of(pid, tid)) return ESRCH;
    int policy = sched_getscheduler(tid);
    if (policy < 0) return errno;
    // The kernel reports the reset-on-fork flag within the policy, so without the mask SCHED_FIFO
    // would never match.
    policy &= ~SCHED_RESET_ON_FORK;
    out->realtime = policy == SCHED_FIFO || policy == SCHED_RR;
    sched_param p = {};
    if (out->realtime && sched_getparam(tid, &p) == 0) out->priority = p.sched_priority;
    // getpriority can return -1 as a real nice level, so errno is cleared to tell that case apart
    // from a failure.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, (id_t)tid);
    if (nice == -1 && errno != 0) return errno;
    out->nice = nice;
    return 0;
}

void platform_sched_limits(int* max_rt_priority, int* min_nice) {
    // Zeroed so that a failing getrlimit reads as a limit of 0, which yields 0 and 0.
    rlimit rt = {}, ni = {};
    getrlimit(RLIMIT_RTPRIO, &rt);
    // Example: an RLIMIT_NICE of 25 gives 20 - 25 = -5, while any limit of 20 or less allows no
    // raise and gives 0.
    getrlimit(RLIMIT_NICE, &ni);
    *max_rt_priority = rt.rlim_cur == RLIM_INFINITY ? 99 : (int)(rt.rlim_cur > 99 ? 99 : rt.rlim_cur);
    // RLIMIT_NICE counts from 1 (nice 19) to 40 (nice -20): the lowest level is 20 - limit.
    rlim_t n = ni.rlim_cur == RLIM_INFINITY || ni.rlim_cur > 40 ? 40 : ni.rlim_cur;
    *min_nice = 20 - (int)n < 0 ? 20 - (int)n : 0;
}

int platform_sched_limit_rttime(uint64_t soft_us, uint64_t hard_us, uint64_t* soft_out, uint64_t* hard_out) {
    rlimit now = {};
    if (getrlimit(RLIMIT_RTTIME, &now) != 0) return errno;
    rlimit want = now;
    // Example: soft 5000 and hard unlimited, asked for 2000 and 10000, become 2000 and 10000;
    // lower values already set stay.
    if (now.rlim_max == RLIM_INFINITY || now.rlim_max > hard_us) want.rlim_max = hard_us;
    if (want.rlim_cur == RLIM_INFINITY || want.rlim_cur > soft_us) want.rlim_cur = soft_us;
    if (want.rlim_cur > want.rlim_max) want.rlim_cur = want.rlim_max;
    int rc = 0;
    if ((want.rlim_cur != now.rlim_cur || want.rlim_max != now.rlim_max) && setrlimit(RLIMIT_RTTIME, &want) != 0) {
        rc = errno;
        // The old limits stay in force, so they are what gets reported.
        want = now;
    }
    if (soft_out) *soft_out = want.rlim_cur == RLIM_INFINITY ? UINT64_MAX : (uint64_t)want.rlim_cur;
    if (hard_out) *hard_out = want.rlim_max == RLIM_INFINITY ? UINT64_MAX : (uint64_t)want.rlim_max;
    return rc;
}
