#include "ui/gtk_thread.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/w_log.h"
#include "platform/x11_setup.h"

namespace {

struct gtk_thread_state {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread thread;
    bool started = false;  // the thread exists
    bool answered = false;
    bool running = false;  // GTK's loop runs and takes posts
};

gtk_thread_state s;

struct posted_call {
    void (*fn)(void*);
    void* data;
};

gboolean run_posted(gpointer p) {
    auto* call = static_cast<posted_call*>(p);
    call->fn(call->data);
    delete call;
    return G_SOURCE_REMOVE;
}

void thread_main() {
    XIOErrorHandler ours = XSetIOErrorHandler(nullptr);
    XSetIOErrorHandler(ours);
    bool ok = gtk_init_check(nullptr, nullptr);
    if (ok) {
        // GTK puts in an I/O error handler of its own that ends the process at once: a lost X
        // server must end the program in order instead, through the process's handler and a
        // watched connection, as for every other display.
        XSetIOErrorHandler(ours);
        GdkDisplay* display = gdk_display_get_default();
        if (GDK_IS_X11_DISPLAY(display)) platform_x11_watch_display(gdk_x11_display_get_xdisplay(display));
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.answered = true;
        s.running = ok;
    }
    s.cv.notify_all();
    if (!ok) {
        w_log_printf(W_LOG_POS_FMT "WARN: gtk_init_check failed: no tray icon, no file dialog\n", W_LOG_POS);
        return;
    }
    gtk_main();
}

}  // namespace

bool gtk_thread_start(void) {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.started) {
        s.started = true;
        s.answered = false;
        s.thread = std::thread(thread_main);
    }
    s.cv.wait(lock, [] { return s.answered; });
    return s.running;
}

void gtk_thread_stop(void) {
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.started) return;
        if (s.running) {
            // Posted last, so everything posted before still runs.
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_posted, new posted_call{[](void*) { gtk_main_quit(); }, nullptr},
                            nullptr);
        }
        s.running = false;
    }
    s.thread.join();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.started = false;
}

bool gtk_thread_running(void) {
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.running;
}

bool gtk_thread_post(void (*fn)(void* data), void* data) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.running) return false;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_posted, new posted_call{fn, data}, nullptr);
    return true;
}
