// GDK puts in process-wide X handlers the first time it sets up its X11 display type, and its I/O
// error handler ends the process at once (exit code 1) when a connection is lost, whatever the
// display and the thread that meets it. The program's start opens GTK beside threads that use X:
// once prepared, the handler in place while GTK opens its display is still the process's own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/x11_setup.h"
#include "tests/support/child_processes.h"
#include "ui/gtk_thread.h"
// GTK and Xlib after the project's headers.
#include <X11/Xlib.h>
#include <gdk/gdk.h>

namespace {

int process_handler(Display*) { return 0; }
int process_error_handler(Display*, XErrorEvent*) { return 0; }

std::atomic<XIOErrorHandler> g_in_place{nullptr};

// On GTK's thread, right after GDK opened its display (its types set up by then).
void on_display_opened(GdkDisplayManager*, GdkDisplay*, gpointer) {
    XIOErrorHandler h = XSetIOErrorHandler(nullptr);
    XSetIOErrorHandler(h);
    g_in_place = h;
}

// In a child process: exits 0 when the process's handler was in place as GTK opened its display.
void start_gtk(bool prepared) {
    XInitThreads();
    XSetIOErrorHandler(process_handler);
    XSetErrorHandler(process_error_handler);
    if (prepared) {
        gtk_thread_prepare();
        // X errors too are the process's until GTK starts.
        XErrorHandler h = XSetErrorHandler(nullptr);
        XSetErrorHandler(h);
        if (h != process_error_handler) _exit(4);
    }
    g_signal_connect(gdk_display_manager_get(), "display-opened", G_CALLBACK(on_display_opened), nullptr);
    if (!gtk_thread_start()) _exit(2);
    _exit(g_in_place.load() == process_handler ? 0 : 1);
}

}  // namespace

TEST(gtk_thread, the_process_s_io_error_handler_stays_in_place_while_gtk_opens_its_display) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_gtk(true), testing::ExitedWithCode(0), "");
    // Without the preparation GDK's handler is what a lost connection meets meanwhile.
    EXPECT_EXIT(start_gtk(false), testing::ExitedWithCode(1), "");
}

namespace {

// In a child process: GTK starts while another thread opens and closes X connections. GDK grabs
// the server in its set-up and takes Xlib's process-wide lock while it holds the grab; a
// connection being opened holds that lock while it waits for the grabbed server.
[[noreturn]] void start_gtk_beside_opening_connections() {
    alarm(30);
    platform_x11_init(nullptr, nullptr);
    gtk_thread_prepare();
    std::atomic<bool> stop{false};
    std::thread opener([&] {
        while (!stop.load()) {
            Display* dpy = platform_x11_open_display(nullptr);
            if (dpy) platform_x11_close_display(dpy);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool ok = gtk_thread_start();
    stop = true;
    opener.join();
    _exit(ok ? 0 : 2);
}

}  // namespace

// Before, 7 to 12 of 40 starts froze the whole display.
TEST(gtk_thread, gtk_starts_while_other_threads_open_connections_and_nothing_freezes) {
    int frozen = 0, failed = 0;
    const int runs = 40;
    for (int i = 0; i < runs; i++) {
        ASSERT_EQ(threads_of_this_process(), 1);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) start_gtk_beside_opening_connections();
        int status = 0;
        if (!reap_child_within(pid, 5000, &status)) frozen++;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed++;
    }
    EXPECT_EQ(frozen, 0) << "of " << runs;
    EXPECT_EQ(failed, 0) << "of " << runs;
}
