#include "platform/quit_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "platform/wakeup.h"

namespace {

std::atomic<int> g_signal{0};
std::atomic<int> g_wakeup{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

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
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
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
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void platform_quit_signals_accept_here(void) {
    sigset_t set = quit_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int platform_quit_signals_take(void) { return g_signal.exchange(0); }

void platform_quit_signals_set_wakeup(int fd) { g_wakeup.store(fd); }
