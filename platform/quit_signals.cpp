#include "platform/quit_signals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/wakeup.h"

namespace {

std::atomic<int> g_signal{0};
std::atomic<int> g_wakeup{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

constexpr int k_quit_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_signal(int sig) {
    int saved_errno = errno;
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
    int fd = g_wakeup.load();
    if (fd >= 0) platform_wakeup_signal(fd);  // a write(): fit for a handler
    errno = saved_errno;
}

sigset_t quit_set(void) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : k_quit_signals) sigaddset(&set, sig);
    return set;
}

}  // namespace

void platform_quit_signals_install(void) {
    sigset_t set = quit_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : k_quit_signals) {
        struct sigaction was = {};
        if (sig == SIGHUP && sigaction(SIGHUP, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

void platform_quit_signals_accept_here(void) {
    sigset_t set = quit_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int platform_quit_signals_take(void) { return g_signal.exchange(0); }

void platform_quit_signals_set_wakeup(int fd) { g_wakeup.store(fd); }

const char* platform_quit_signals_name(int sig) {
    static thread_local char name[32];
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev) snprintf(name, sizeof name, "SIG%s", abbrev);
    else snprintf(name, sizeof name, "signal %d", sig);
    return name;
}
