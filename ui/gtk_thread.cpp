#include "ui/gtk_thread.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/w_log.h"
#include "platform/x11_setup.h"
#include "platform/thread_name.h"

namespace {

struct gtk_thread_state {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread thread;
    bool started = false;  // the thread exists
    bool answered = false;
    bool running = false;  // GTK's loop runs and takes posts
    bool finished = false;  // thread_main returned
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

// Set by gtk_thread_prepare before the thread starts: the process's I/O error handler, and the
// X error handler GDK put in place as it set its display type up.
XIOErrorHandler g_process_io_handler = nullptr;
XErrorHandler g_gdk_error_handler = nullptr;

void thread_main() {
    platform_x11_park_on_fault(true);  // GDK too may follow a dead connection's null replies
    XIOErrorHandler ours = g_process_io_handler;
    if (!ours) {  // not prepared: no other thread uses X yet
        ours = XSetIOErrorHandler(nullptr);
        XSetIOErrorHandler(ours);
    }
    // GDK's X error handler from here on, as its own start would have put it (its error traps
    // rely on it).
    if (g_gdk_error_handler) XSetErrorHandler(g_gdk_error_handler);
    // GDK grabs the server in its set-up: no connection of ours is opened meanwhile.
    platform_x11_toolkit_setup_begin();
    bool ok = gtk_init_check(nullptr, nullptr);
    platform_x11_toolkit_setup_end();
    if (ok) {
        // GTK puts in an I/O error handler of its own that ends the process at once: a lost X
        // server must end the program in order instead, through the process's handler and a
        // watched connection, as for every other display.
        XSetIOErrorHandler(ours);
        // GDK goes on with the null results of a lost connection and would crash on them: this
        // thread, the only one that uses the display, then stops in Xlib for good.
        GdkDisplay* display = gdk_display_get_default();
        if (GDK_IS_X11_DISPLAY(display)) {
            Display* dpy = gdk_x11_display_get_xdisplay(display);
            platform_x11_watch_display(dpy);
            platform_x11_park_on_loss(dpy);
        }
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.answered = true;
        s.running = ok;
    }
    s.cv.notify_all();
    if (!ok) {
        w_log_printf(W_LOG_POS_FMT "WARN: gtk_init_check failed: no tray icon, no file dialog\n", W_LOG_POS);
    } else {
        gtk_main();
    }
    platform_x11_park_on_fault(false);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.finished = true;
    s.cv.notify_all();
}

}  // namespace

bool gtk_thread_start(void) {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.started) {
        s.started = true;
        s.answered = false;
        s.finished = false;
        s.thread = std::thread(thread_main);
        platform_thread_name(s.thread, "tray");
    }
    // A display lost while GTK opens it stops the thread for good in Xlib: no answer comes then.
    while (!s.cv.wait_for(lock, std::chrono::milliseconds(50), [] { return s.answered; })) {
        if (platform_x11_thread_parked(s.thread.native_handle())) return false;
    }
    return s.running;
}

void gtk_thread_prepare(void) {
    XIOErrorHandler ours_io = XSetIOErrorHandler(nullptr);
    XSetIOErrorHandler(ours_io);
    XErrorHandler ours = XSetErrorHandler(nullptr);
    XSetErrorHandler(ours);
    g_type_class_ref(GDK_TYPE_X11_DISPLAY);  // kept: the type stays set up for the process
    // GDK's X error handler too waits for GTK's start: until then an X error on another thread
    // would run GDK's code there, beside the set-up of GDK on its own thread.
    g_gdk_error_handler = XSetErrorHandler(ours);
    XSetIOErrorHandler(ours_io);
    g_process_io_handler = ours_io;
}

void gtk_thread_stop(void) {
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.started || !s.thread.joinable()) return;  // not started, or left behind
        if (s.running) {
            // Posted last, so everything posted before still runs.
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_posted, new posted_call{[](void*) { gtk_main_quit(); }, nullptr},
                            nullptr);
        }
        s.running = false;
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    // A thread stopped for good after a lost X connection is left behind: the process is ending.
    while (!s.cv.wait_for(lock, std::chrono::milliseconds(50), [] { return s.finished; })) {
        if (platform_x11_thread_parked(s.thread.native_handle())) {
            w_log_printf(W_LOG_POS_FMT "WARN: the GTK thread lost its X connection: it is left behind\n", W_LOG_POS);
            s.thread.detach();  // started stays set: GTK does not start again
            return;
        }
    }
    s.thread.join();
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
