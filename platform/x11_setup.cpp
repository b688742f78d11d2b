#include "platform/x11_setup.h"

#include <X11/Xlib.h>

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Xlib's own view of a display (its exit handler), after the standard headers: it defines min
// and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

#include "platform/crash_signal.h"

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

// Held shared while a connection is opened, and exclusively through a toolkit's set-up. Never
// destroyed: a thread parked while it holds it must not meet a destroyed lock at the end.
std::shared_timed_mutex& g_setup_gate = *new std::shared_timed_mutex;
// Whether the toolkit's thread holds the gate (it went on without it after a bounded wait).
thread_local bool t_holds_setup_gate = false;

std::mutex g_lost_lock;
// Never destroyed: the handlers may still run in libraries' exit-time clean-up, after static
// destructors, and a lost display is left open on purpose (closing it can hang), so it stays
// reachable through this list until the process is gone.
std::vector<Display*>& g_lost_displays = *new std::vector<Display*>;

struct parked_display {
    Display* dpy;
    std::thread::id thread;
};
std::vector<parked_display> g_park_on_loss;  // under g_lost_lock

// The parked threads. A signal handler adds to it too: slots taken without a lock, never freed
// (a parked thread stays so until the process ends).
constexpr size_t kParkedMax = 64;
std::atomic<unsigned long> g_parked_threads[kParkedMax];
std::atomic<size_t> g_parked_count{0};

void note_parked(pthread_t thread) {
    size_t slot = g_parked_count.fetch_add(1);
    if (slot < kParkedMax) g_parked_threads[slot].store((unsigned long)thread);
}

// The threads whose faults on a dead connection park them (their kernel thread ids; 0 is a free
// slot). Read from the fault handler, so without a lock.
constexpr size_t kFaultParkMax = 16;
std::atomic<pid_t> g_fault_park[kFaultParkMax];
// Descriptors below this are looked at for X connections in the fault handler.
std::atomic<int> g_fd_limit{1024};

bool parks_here(Display* dpy) {
    std::lock_guard<std::mutex> lock(g_lost_lock);
    for (const parked_display& p : g_park_on_loss)
        if (p.dpy == dpy && p.thread == std::this_thread::get_id()) return true;
    return false;
}

// Whether the display has an exit handler of its own (ours, or a module's), so that Xlib's
// default one, which ends the process, does not run for it.
bool is_watched(Display* dpy) { return dpy->exit_handler != _XDefaultIOErrorExit; }

bool is_lost(Display* dpy) {
    std::lock_guard<std::mutex> lock(g_lost_lock);
    for (Display* d : g_lost_displays)
        if (d == dpy) return true;
    return false;
}

std::atomic<bool> g_lost_told{false};

void tell_lost(void) {
    if (g_lost_told.exchange(true)) return;
    platform_x11_lost_fn fn = g_lost.load();
    if (fn) fn();
}

// The calling thread waits here for the end of the process (its owner leaves it behind).
[[noreturn]] void park_this_thread(void) {
    report("the thread of the lost display waits for the end of the process");
    note_parked(pthread_self());
    for (;;) pause();
}

// Whether the peer of this descriptor is an X server: its local socket (named or abstract
// "/tmp/.X11-unix/X<n>") or a TCP display port. System calls only: runs in the fault handler.
bool is_x_server_socket(int fd) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    if (peer.ss_family == AF_UNIX) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(&peer);
        if (len <= offsetof(sockaddr_un, sun_path)) return false;
        const char* path = un->sun_path;
        size_t n = len - offsetof(sockaddr_un, sun_path);
        if (n > 0 && path[0] == '\0') {
            path++;
            n--;
        }
        static const char kPrefix[] = "/tmp/.X11-unix/X";
        return n >= sizeof kPrefix - 1 && memcmp(path, kPrefix, sizeof kPrefix - 1) == 0;
    }
    uint16_t port = 0;
    if (peer.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    else if (peer.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    else return false;
    return port >= 6000 && port < 6064;
}

// Whether the other end of this connection has gone (closed or failed).
bool hung_up(int fd) {
    pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    int n;
    do n = poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
}

// Whether any X connection of the process was lost, including ones nobody has read from since
// (a library's, met only by a null reply it then follows).
bool an_x_connection_hung_up(void) {
    if (g_lost_told.load()) return true;
    const int limit = g_fd_limit.load();
    for (int fd = 0; fd < limit; fd++)
        if (is_x_server_socket(fd) && hung_up(fd)) return true;
    return false;
}

bool faults_park(pid_t tid) {
    for (std::atomic<pid_t>& slot : g_fault_park)
        if (slot.load() == tid) return true;
    return false;
}

// A fault on a thread that drives X through a library that follows the null results of a dead
// connection (GLX, while the window is set up or drawn), once an X connection is lost: the
// thread is parked as for a lost display and the program hears of the loss. Any other fault is
// left to the crash handler.
void on_fault(int) {
    if (!faults_park(gettid()) || !an_x_connection_hung_up()) return;
    note_parked(pthread_self());
    tell_lost();
    for (;;) pause();
}

// Runs before the display's exit handler; for a watched display that handler returns. A display
// nobody watches yet (a library's, lost while the library still sets it up, before its owner
// could watch it) would go on to Xlib's own exit handler, which ends the process at once with
// exit code 1 and none of the program's shutdown: its thread is parked instead, as for a
// display that parks on loss, and the program hears of the loss.
int on_io_error(Display* dpy) {
    if (dpy && !is_lost(dpy)) {
        std::lock_guard<std::mutex> lock(g_lost_lock);
        g_lost_displays.push_back(dpy);
    }
    char text[160];
    snprintf(text, sizeof text, "connection to the X server %s lost", dpy ? DisplayString(dpy) : "(unknown)");
    report(text);
    if (!dpy || !is_watched(dpy)) {
        tell_lost();
        park_this_thread();
    }
    return 0;
}

// Xlib calls this after the I/O error handler; returning keeps the process alive with the
// display marked dead (its calls fail from then on).
void on_io_error_exit(Display* dpy, void*) {
    tell_lost();
    if (!parks_here(dpy)) return;
    park_this_thread();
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

bool platform_x11_park_on_fault(bool on) {
    const pid_t me = gettid();
    if (!on) {
        for (std::atomic<pid_t>& slot : g_fault_park) {
            pid_t mine = me;
            slot.compare_exchange_strong(mine, 0);
        }
        return true;
    }
    if (faults_park(me)) return true;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0)
        g_fd_limit.store(files.rlim_cur < 65536 ? int(files.rlim_cur) : 65536);  // RLIM_INFINITY too
    if (crash_signal_set_fault_hook(on_fault) != 0) return false;
    for (std::atomic<pid_t>& slot : g_fault_park) {
        pid_t none = 0;
        if (slot.compare_exchange_strong(none, me)) return true;
    }
    return false;
}

bool platform_x11_thread_parked(unsigned long thread) {
    const size_t count = std::min(g_parked_count.load(), kParkedMax);
    for (size_t i = 0; i < count; i++)
        if (pthread_equal(pthread_t(g_parked_threads[i].load()), pthread_t(thread))) return true;
    return false;
}

bool platform_x11_display_lost(Display* dpy) {
    // Xlib sets the mark first thing when it meets the loss, before any handler runs.
    return dpy && (__atomic_load_n(&dpy->flags, __ATOMIC_RELAXED) & XlibDisplayIOError) != 0;
}

bool platform_x11_display_usable(Display* dpy) {
    return dpy && !platform_x11_display_lost(dpy) && !hung_up(ConnectionNumber(dpy));
}

bool platform_x11_server_gone(Display* dpy) {
    if (!dpy) return false;
    if (!platform_x11_display_lost(dpy)) {
        pollfd p = {ConnectionNumber(dpy), POLLIN | POLLRDHUP, 0};
        int n;
        do n = poll(&p, 1, 0);
        while (n < 0 && errno == EINTR);
        // What came is read without waiting: a closed connection makes Xlib meet the loss (its
        // handlers run; ours report it), and events nobody asked for (keyboard-map notices go to
        // every client) are dropped.
        while (n == 1 && !platform_x11_display_lost(dpy) && XEventsQueued(dpy, QueuedAfterReading) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
        }
    }
    return platform_x11_display_lost(dpy);
}

bool platform_x11_connection_lost(void) { return g_lost_told.load(); }

void platform_x11_tell_lost(void) { tell_lost(); }

void platform_x11_close_display(Display* dpy) {
    // A connection whose server went away unnoticed (nothing read from it since) is left too:
    // closing it waits for ever in Xlib.
    if (!dpy || is_lost(dpy) || hung_up(ConnectionNumber(dpy))) return;
    platform_x11_park_on_loss_end(dpy);
    XCloseDisplay(dpy);
}

void platform_x11_give_up_display(Display* dpy) {
    if (!dpy) return;
    if (!platform_x11_display_lost(dpy) && !is_lost(dpy) && !hung_up(ConnectionNumber(dpy))) {
        platform_x11_close_display(dpy);
        return;
    }
    // Xlib keeps the descriptor open after meeting the loss; nothing touches this display again.
    // It stays reachable through this list until the process is gone.
    static std::mutex& lock = *new std::mutex;
    static std::vector<Display*>& given_up = *new std::vector<Display*>;
    std::lock_guard<std::mutex> l(lock);
    if (std::find(given_up.begin(), given_up.end(), dpy) != given_up.end()) return;
    given_up.push_back(dpy);
    platform_x11_park_on_loss_end(dpy);
    close(ConnectionNumber(dpy));
}

namespace {

// Waits for the gate in slices, for at most PLATFORM_X11_SETUP_GATE_WAIT_MS, and not at all once a
// connection was lost (a thread that holds the gate may be parked then; nothing is set up after).
template <class TryFor>
bool wait_for_setup_gate(TryFor try_for) {
    for (int waited = 0; waited < PLATFORM_X11_SETUP_GATE_WAIT_MS; waited += 50) {
        if (try_for(std::chrono::milliseconds(50))) return true;
        if (g_lost_told.load()) break;
    }
    return false;
}

}  // namespace

void platform_x11_toolkit_setup_begin(void) {
    if (t_holds_setup_gate) return;
    t_holds_setup_gate = wait_for_setup_gate([](auto slice) { return g_setup_gate.try_lock_for(slice); });
    if (!t_holds_setup_gate) report("a connection being opened kept the toolkit waiting: its set-up goes on");
}

void platform_x11_toolkit_setup_end(void) {
    if (!t_holds_setup_gate) return;
    t_holds_setup_gate = false;
    g_setup_gate.unlock();
}

namespace {

Display* open_watched(const char* name) {
    Display* dpy = XOpenDisplay(name);
    platform_x11_watch_display(dpy);
    return dpy;
}

// XOpenDisplay makes requests before it returns, before the display can be watched: a server
// that ends meanwhile parks the thread that opens it (on_io_error). So the connection is made
// on a thread of its own, and the caller goes on without it when that thread was parked (the
// program has then been told of the loss) or the server did not answer in time.
Display* open_apart(const char* name) {
    struct opening {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
        bool abandoned = false;
        Display* dpy = nullptr;
        std::string name;
        bool named = false;
    };
    auto o = std::make_shared<opening>();
    o->named = name != nullptr;
    if (name) o->name = name;
    pthread_t opener;
    try {
        std::thread t([o] {
            Display* dpy = open_watched(o->named ? o->name.c_str() : nullptr);
            std::lock_guard<std::mutex> l(o->lock);
            if (o->abandoned) {
                platform_x11_close_display(dpy);  // the caller went on without it
                return;
            }
            o->dpy = dpy;
            o->done = true;
            o->done_cv.notify_all();
        });
        opener = t.native_handle();
        t.detach();
    } catch (const std::system_error&) {
        return open_watched(name);  // no thread: in line, as before
    }
    std::unique_lock<std::mutex> l(o->lock);
    for (int waited_ms = 0; !o->done; waited_ms += 20) {
        if (o->done_cv.wait_for(l, std::chrono::milliseconds(20), [&] { return o->done; })) break;
        if (platform_x11_thread_parked((unsigned long)opener) || waited_ms >= PLATFORM_X11_OPEN_WAIT_MS) {
            o->abandoned = true;
            return nullptr;
        }
    }
    return o->dpy;
}

}  // namespace

Display* platform_x11_open_display(const char* name) {
    std::shared_lock<std::shared_timed_mutex> gate(g_setup_gate, std::defer_lock);
    // The toolkit's own thread, between its set-up's calls, waits for nobody.
    if (!t_holds_setup_gate && !wait_for_setup_gate([&](auto slice) { return gate.try_lock_for(slice); }))
        report("the toolkit's set-up kept a connection waiting: it is opened anyway");
    return open_apart(name);
}
