// The process-wide Xlib set-up: an X error (here a request on a window that does not exist, as a
// refused grab or a window gone away would give) is reported and the process goes on, where
// Xlib's default handler would end it. A lost connection (here its socket shut down) is reported
// once and leaves the process running; a thread that asked for it stops for good in Xlib instead
// of returning to its caller with a dead display.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/synthetic_input.h"
#include "platform/x11_setup.h"
#include "platform/xi2_grab.h"
#include "tests/support/x_cut_proxy.h"
// Xlib after the project's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

std::mutex g_lock;
std::vector<std::string> g_lines;

void keep(const char* text) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_lines.push_back(text);
}

std::atomic<int> g_lost_calls{0};
void count_lost() { ++g_lost_calls; }

bool wait_until(bool (*done)(void*), void* arg) {
    for (int i = 0; i < 500; ++i) {
        if (done(arg)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(x11_setup, an_x_error_is_reported_and_the_process_goes_on) {
    ASSERT_TRUE(platform_x11_init(keep, nullptr));
    Display* dpy = platform_x11_open_display(nullptr);
    ASSERT_NE(dpy, nullptr);
    XMapWindow(dpy, (Window)0x7fffff);  // BadWindow
    XSync(dpy, False);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0].rfind("X error 3 (request 8.0", 0), 0u) << g_lines[0];
    }
    // The connection still serves.
    EXPECT_NE(XInternAtom(dpy, "WM_NAME", True), (Atom)None);
    platform_x11_close_display(dpy);
}

TEST(x11_setup, a_lost_connection_returns_or_parks_the_thread_that_asked_for_it) {
    signal(SIGPIPE, SIG_IGN);  // writes to the shut socket
    ASSERT_TRUE(platform_x11_init(keep, count_lost));
    Display* plain = platform_x11_open_display(nullptr);
    Display* parked = platform_x11_open_display(nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(parked, nullptr);

    // A plain watched display: its calls return (with nothing) and the process goes on.
    shutdown(ConnectionNumber(plain), SHUT_RDWR);
    XSync(plain, False);
    EXPECT_TRUE(platform_x11_display_lost(plain));
    EXPECT_EQ(XGetAtomName(plain, XA_WM_NAME), nullptr);
    EXPECT_EQ(g_lost_calls.load(), 1);

    // A display parked on loss by its thread: that thread never comes back from the call.
    static std::atomic<bool> returned{false};  // outlives the test, as the thread does
    std::thread owner([parked] {
        platform_x11_park_on_loss(parked);
        shutdown(ConnectionNumber(parked), SHUT_RDWR);
        XGetAtomName(parked, XA_WM_NAME);
        returned = true;
    });
    pthread_t handle = owner.native_handle();
    owner.detach();
    ASSERT_TRUE(wait_until([](void* h) { return platform_x11_thread_parked(*static_cast<pthread_t*>(h)); }, &handle));
    EXPECT_TRUE(platform_x11_display_lost(parked));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a thread let go would be back by now
    EXPECT_FALSE(returned.load());
    EXPECT_FALSE(platform_x11_thread_parked((unsigned long)pthread_self()));
    EXPECT_EQ(g_lost_calls.load(), 1);  // told once per process
}

namespace {

// A fault like a library's that follows a dead connection's null reply: a read from a small
// address (not null, which the sanitizers' checks would take first).
[[gnu::noinline]] void fault_like_a_library() {
    static volatile uintptr_t address = 9;
    (void)*reinterpret_cast<volatile const char*>(address);
}

// In a child process: a thread, asked to park on a fault or not, faults. Exits 0 when the thread
// was parked and the loss told, with the process going on.
[[noreturn]] void fault_on_a_thread(bool parks) {
    std::thread t([parks] {
        if (parks && !platform_x11_park_on_fault(true)) _exit(3);
        fault_like_a_library();
        _exit(4);  // a fault that came back
    });
    pthread_t handle = t.native_handle();
    t.detach();
    if (!wait_until([](void* h) { return platform_x11_thread_parked(*static_cast<pthread_t*>(h)); }, &handle)) _exit(5);
    _exit(g_lost_calls.load() == 1 ? 0 : 6);
}

// In a child process (a death test): the fault comes after the connection of a display was lost
// unnoticed (its socket shut, no Xlib call since) or while it still serves.
void fault_after(bool parks, bool lost) {
    platform_x11_init(nullptr, count_lost);
    Display* dpy = platform_x11_open_display(nullptr);
    if (!dpy) _exit(2);
    if (lost) shutdown(ConnectionNumber(dpy), SHUT_RDWR);
    fault_on_a_thread(parks);
}

size_t synthetic_connections_opened() {
    std::lock_guard<std::mutex> lock(g_lock);
    return (size_t)std::count_if(g_lines.begin(), g_lines.end(),
                                 [](const std::string& l) { return l.find("synthetic input opened") != std::string::npos; });
}

// In a child process (a death test): the fault comes after the server dropped the synthetic
// route's connection alone (a client kill) and a new one took its place; the display lives on.
void fault_after_a_synthetic_connection_made_again() {
    platform_x11_init(nullptr, count_lost);
    Display* plain = XOpenDisplay(nullptr);
    if (!plain || !synthetic_input_init(keep)) _exit(2);
    unsigned long base = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        const char* mark = "resource base 0x";
        for (const std::string& l : g_lines)
            if (l.find(mark) != std::string::npos) base = strtoul(l.c_str() + l.find(mark) + strlen(mark), nullptr, 16);
    }
    if (base == 0) _exit(3);
    XKillClient(plain, (XID)base);
    XSync(plain, False);
    if (!wait_until([](void*) { return synthetic_connections_opened() == 2; }, nullptr)) _exit(4);
    fault_on_a_thread(true);
}

// In a child process (a death test): the same after the grab's connection was dropped alone and
// made again.
void fault_after_a_grab_connection_made_again() {
    platform_x11_init(nullptr, count_lost);
    Display* plain = XOpenDisplay(nullptr);
    xi2_grab_options options = {nullptr, nullptr, nullptr};
    static xi2_grab* grab = nullptr;  // left running: the fault ends the process
    grab = plain ? xi2_grab_start(&options, nullptr) : nullptr;
    if (!grab) _exit(2);
    XKillClient(plain, (XID)xi2_grab_resource_id(grab));
    XSync(plain, False);
    if (!wait_until([](void*) { return xi2_grab_connections(grab) == 2; }, nullptr)) _exit(4);
    fault_on_a_thread(true);
}

// In a child process (a death test): the synthetic route's connection is made through a display
// that ends it at the set-up's first request of that opcode (an extension's, or a core one),
// while the display itself lives on: no connection is made, and the fault comes after. A loaded
// server now and then refuses a new connection outright; then the set-up never came to that
// request, and it is tried again.
void fault_after_a_synthetic_connection_lost_in_its_set_up(const char* extension, int core_opcode) {
    platform_x11_init(nullptr, count_lost);
    Display* plain = XOpenDisplay(nullptr);
    int opcode = core_opcode, event = 0, error = 0;
    if (!plain || (extension && !XQueryExtension(plain, extension, &opcode, &event, &error))) _exit(2);
    for (int attempt = 0; attempt < 10; attempt++) {
        program::x_cut_proxy proxy(DisplayString(plain), opcode, 1);
        if (proxy.display().empty()) _exit(2);
        setenv("DISPLAY", proxy.display().c_str(), 1);
        if (synthetic_input_init(keep)) _exit(3);  // the set-up went through: nothing was cut
        if (proxy.cuts() > 0) fault_on_a_thread(true);
    }
    _exit(4);  // it never came to that request
}

// A death test's end by the fault: by the signal, or by the sanitizer's report with its exit
// code (1); not by a code of the case's own.
bool ended_by_the_fault(int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 1); }

}  // namespace

// A library (GLX under the settings window) that meets a lost connection through a null reply
// faults instead of reporting it: the thread that asked for it is parked as for a lost display,
// and the program hears of the loss. Any other fault still ends the process.
TEST(x11_setup, a_fault_after_a_lost_connection_parks_only_a_thread_that_asked_for_it) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EXIT(fault_after(true, true), testing::ExitedWithCode(0), "");
    // Ended by the fault (by the signal, or by the sanitizer's report with its exit code).
    auto ended_by_the_fault = [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); };
    EXPECT_EXIT(fault_after(true, false), ended_by_the_fault, "");
    EXPECT_EXIT(fault_after(false, true), ended_by_the_fault, "");
}

// The synthetic route's connection dropped alone and made again leaves no hung-up connection to
// the X server behind: a later fault on a thread that parks on faults (the settings window's) is
// a crash like any other, not taken for a lost display (parked, no crash report).
TEST(x11_setup, a_fault_after_a_synthetic_connection_made_again_is_a_crash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EXIT(fault_after_a_synthetic_connection_made_again(), ended_by_the_fault, "");
}

// The same for the grab's connection (the one the push-to-talk keys are grabbed on).
TEST(x11_setup, a_fault_after_a_grab_connection_made_again_is_a_crash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EXIT(fault_after_a_grab_connection_made_again(), ended_by_the_fault, "");
}

// The synthetic route's connection lost while it is set up (XTest's version asked, the keys'
// auto-repeat learned) leaves no hung-up connection to the X server behind either.
TEST(x11_setup, a_fault_after_a_synthetic_connection_lost_in_its_set_up_is_a_crash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EXIT(fault_after_a_synthetic_connection_lost_in_its_set_up("XTEST", 0), ended_by_the_fault, "");
    EXPECT_EXIT(fault_after_a_synthetic_connection_lost_in_its_set_up(nullptr, 103), ended_by_the_fault, "")
        << "at GetKeyboardControl";
}
