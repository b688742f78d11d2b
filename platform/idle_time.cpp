/*
 * Polls the X screen-saver extension on a thread of its own and publishes the time of the last
 * input in one atomic word, so readers never take a lock. Start checks the extension on a new
 * connection, then hands that connection to the thread, which closes it on exit; stop sets the
 * flag under the lock, wakes the thread, joins it and clears the answer.
 */
#include "platform/idle_time.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/x11_setup.h"
#include "platform/thread_name.h"

namespace {

struct watcher {
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
};

watcher* g_watcher = nullptr;
// Bit 32 set once an answer came; the low 32 bits hold the tick.
std::atomic<uint64_t> g_last_input{0};

void run(watcher* w, Display* dpy) {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    std::unique_lock<std::mutex> l(w->lock);
    while (!w->stop) {
        l.unlock();
        uint64_t now = platform_ticks_ms();
        // A lost connection is asked nothing more (the last answer stays).
        if (info && !platform_x11_display_lost(dpy) && XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info)) {
            uint64_t idle = info->idle;
            // Idle time counted back from now, clamped at zero: now 10000 with idle 2500 gives
            // 7500.
            uint64_t last = now > idle ? now - idle : 0;
            g_last_input.store((1ull << 32) | (last & 0xFFFFFFFFull));
        }
        l.lock();
        // The predicate makes a stop end the wait at once, so the join waits at most one poll.
        w->wake.wait_for(l, std::chrono::milliseconds(PLATFORM_IDLE_POLL_MS), [w] { return w->stop; });
    }
    l.unlock();
    if (info) XFree(info);
    platform_x11_close_display(dpy);
}

}  // namespace

bool platform_idle_watch_start(const char* display_name) {
    // A second start keeps the running watcher and still reports success.
    if (g_watcher) return true;
    Display* dpy = platform_x11_open_display(display_name);
    if (!dpy) return false;
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(dpy, &event_base, &error_base) || platform_x11_display_lost(dpy)) {
        platform_x11_close_display(dpy);
        return false;
    }
    g_watcher = new watcher;
    g_watcher->thread = std::thread(run, g_watcher, dpy);
    platform_thread_name(g_watcher->thread, "idle");
    return true;
}

void platform_idle_watch_stop(void) {
    if (!g_watcher) return;
    {
        std::lock_guard<std::mutex> l(g_watcher->lock);
        g_watcher->stop = true;
    }
    g_watcher->wake.notify_all();
    g_watcher->thread.join();
    delete g_watcher;
    g_watcher = nullptr;
    // Cleared so that reads fail again once the watcher is gone.
    g_last_input.store(0);
}

bool platform_idle_last_input_32(uint32_t* out) {
    uint64_t v = g_last_input.load();
    if (!(v >> 32)) return false;
    *out = (uint32_t)v;
    return true;
}
