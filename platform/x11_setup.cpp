#include "platform/x11_setup.h"

#include <X11/Xlib.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<platform_x11_report_fn> g_report{nullptr};
std::atomic<platform_x11_lost_fn> g_lost{nullptr};

void report(const char* text) {
    platform_x11_report_fn fn = g_report.load();
    if (fn) fn(text);
}

// No Xlib call in here (XGetErrorText may lock the display this error came from): the numbers
// name the error, the request and the resource well enough.
int on_error(Display*, XErrorEvent* ev) {
    char text[160];
    snprintf(text, sizeof text, "X error %u (request %u.%u, resource 0x%lx, serial %lu) ignored",
             (unsigned)ev->error_code, (unsigned)ev->request_code, (unsigned)ev->minor_code, ev->resourceid,
             ev->serial);
    report(text);
    return 0;
}

std::mutex g_lost_lock;
std::vector<Display*> g_lost_displays;

struct parked_display {
    Display* dpy;
    std::thread::id thread;
};
std::vector<parked_display> g_park_on_loss;  // under g_lost_lock
std::vector<pthread_t> g_parked_threads;      // under g_lost_lock

bool parks_here(Display* dpy) {
    std::lock_guard<std::mutex> lock(g_lost_lock);
    for (const parked_display& p : g_park_on_loss)
        if (p.dpy == dpy && p.thread == std::this_thread::get_id()) return true;
    return false;
}

bool is_lost(Display* dpy) {
    std::lock_guard<std::mutex> lock(g_lost_lock);
    for (Display* d : g_lost_displays)
        if (d == dpy) return true;
    return false;
}

// Runs before the display's exit handler; for a watched display that handler returns.
int on_io_error(Display* dpy) {
    if (dpy && !is_lost(dpy)) {
        std::lock_guard<std::mutex> lock(g_lost_lock);
        g_lost_displays.push_back(dpy);
    }
    char text[160];
    snprintf(text, sizeof text, "connection to the X server %s lost", dpy ? DisplayString(dpy) : "(unknown)");
    report(text);
    return 0;
}

std::atomic<bool> g_lost_told{false};

// Xlib calls this after the I/O error handler; returning keeps the process alive with the
// display marked dead (its calls fail from then on).
void on_io_error_exit(Display* dpy, void*) {
    if (!g_lost_told.exchange(true)) {
        platform_x11_lost_fn fn = g_lost.load();
        if (fn) fn();
    }
    if (!parks_here(dpy)) return;
    report("the thread of the lost display waits for the end of the process");
    {
        std::lock_guard<std::mutex> lock(g_lost_lock);
        g_parked_threads.push_back(pthread_self());
    }
    for (;;) pause();
}

}  // namespace

bool platform_x11_init(platform_x11_report_fn report_fn, platform_x11_lost_fn lost_fn) {
    g_report.store(report_fn);
    g_lost.store(lost_fn);
    bool ok = XInitThreads() != 0;
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
    return ok;
}

void platform_x11_watch_display(Display* dpy) {
    if (!dpy) return;
    XSetIOErrorExitHandler(dpy, on_io_error_exit, nullptr);
}

void platform_x11_park_on_loss(Display* dpy) {
    if (!dpy) return;
    std::lock_guard<std::mutex> lock(g_lost_lock);
    g_park_on_loss.push_back({dpy, std::this_thread::get_id()});
}

void platform_x11_park_on_loss_end(Display* dpy) {
    std::lock_guard<std::mutex> lock(g_lost_lock);
    std::erase_if(g_park_on_loss, [dpy](const parked_display& p) { return p.dpy == dpy; });
}

bool platform_x11_thread_parked(unsigned long thread) {
    std::lock_guard<std::mutex> lock(g_lost_lock);
    for (pthread_t t : g_parked_threads)
        if (pthread_equal(t, pthread_t(thread))) return true;
    return false;
}

bool platform_x11_display_lost(Display* dpy) { return dpy && is_lost(dpy); }

bool platform_x11_connection_lost(void) { return g_lost_told.load(); }

void platform_x11_close_display(Display* dpy) {
    if (!dpy || is_lost(dpy)) return;
    platform_x11_park_on_loss_end(dpy);
    XCloseDisplay(dpy);
}

Display* platform_x11_open_display(const char* name) {
    Display* dpy = XOpenDisplay(name);
    platform_x11_watch_display(dpy);
    return dpy;
}
