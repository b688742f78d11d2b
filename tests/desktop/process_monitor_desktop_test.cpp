// The process monitor on the test desktop: notices, the foreground entry of test windows (title,
// owning process), the history of ten, no foreground window, processes seen to start and end,
// the profile that automatic switching picks, and a prompt stop.
#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/auto_switch_profile.h"
#include "app/process_monitor.h"
#include "foundation/util.h"
#include "platform/process.h"
#include "tests/support/desktop_bounds.h"
// Xlib after the project's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace {

using text = std::optional<std::string>;

struct entry_copy {
    uint32_t pid;
    text name, path, title;
};

text copy_text(const char* s) { return s ? text(s) : std::nullopt; }
entry_copy copy_entry(const process_monitor_entry& e) {
    return {e.pid, copy_text(e.binary_name), copy_text(e.binary_path), copy_text(e.window_title)};
}

struct monitor_copy {
    entry_copy foreground;
    std::vector<entry_copy> processes, history;
};

monitor_copy read_monitor() {
    monitor_copy c;
    process_monitor_data d = process_monitor_lock();
    c.foreground = copy_entry(*d.foreground);
    for (size_t i = 0; i < d.processes_count; i++) c.processes.push_back(copy_entry(d.processes[i]));
    for (size_t i = 0; i < d.history_count; i++) c.history.push_back(copy_entry(d.history[i]));
    process_monitor_unlock();
    return c;
}

size_t count_pid(const std::vector<entry_copy>& list, uint32_t pid) {
    return (size_t)std::count_if(list.begin(), list.end(), [pid](const entry_copy& e) { return e.pid == pid; });
}

const std::string kSelfPath = fs::read_symlink("/proc/self/exe").string();
const std::string kSelfName = fs::path(kSelfPath).filename().string();

void sleep_for_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

class ProcessMonitorDesktop : public ::testing::Test {
protected:
    static inline void* ctx = nullptr;
    static inline void* pair = nullptr;  // main's end of the notices
    static inline Display* dpy = nullptr;
    static inline int list_ready_notices = 0;

    static void SetUpTestSuite() {
        ctx = zmq_ctx_new();
        pair = zmq_socket(ctx, ZMQ_PAIR);
        ASSERT_EQ(zmq_connect(pair, PROCESS_MONITOR_ENDPOINT), 0);
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        process_monitor_init(ctx);
    }

    static void TearDownTestSuite() {
        uint64_t start = get_ticks_ms();
        process_monitor_deinit();
        EXPECT_LT(get_ticks_ms() - start, PROCESS_MONITOR_DEINIT_WAIT_MS) << "the thread did not end promptly";
        EXPECT_EQ(list_ready_notices, 1);
        XCloseDisplay(dpy);
        zmq_close(pair);
        zmq_ctx_term(ctx);
    }

    // The next foreground notice within timeout_ms, or -1. A list-ready notice is counted and
    // skipped.
    static int next_notice(int timeout_ms) {
        uint64_t deadline = get_ticks_ms() + (uint64_t)timeout_ms;
        for (;;) {
            uint64_t now = get_ticks_ms();
            if (now >= deadline) return -1;
            zmq_pollitem_t item = {pair, 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, (long)(deadline - now)) <= 0) continue;
            uint32_t notice = 99;
            EXPECT_EQ(zmq_recv(pair, &notice, sizeof notice, 0), 4);
            if (notice != PROCESS_MONITOR_NOTICE_LIST_READY) return (int)notice;
            list_ready_notices++;
        }
    }

    static Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

    static Window active_window() {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        Window w = 0;
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW,
                               &type, &format, &count, &after, &data) == Success &&
            data && count == 1) {
            w = (Window)((long*)data)[0];
        }
        XFree(data);
        return w;
    }

    // Waits until the window manager names `w` the active window (bounded as the harness bounds
    // a wait on its servers).
    static bool wait_active(Window w, int timeout_ms = desktop_server_wait_ms()) {
        for (int waited = 0; waited < timeout_ms; waited += 20) {
            if (active_window() == w) return true;
            sleep_for_ms(20);
        }
        return false;
    }

    static void set_utf8_title(Window w, const std::string& title) {
        XChangeProperty(dpy, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                        (const unsigned char*)title.data(), (int)title.size());
        XFlush(dpy);
    }

    // A mapped window with that title (WM_NAME) that the window manager made active. A pid
    // other than 0 is stored as its _NET_WM_PID.
    static Window make_active_window(const char* title, uint32_t pid = 0) {
        Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 50, 50, 200, 100, 0, 0, 0);
        XStoreName(dpy, w, title);
        if (pid) {
            long value = pid;
            XChangeProperty(dpy, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace, (unsigned char*)&value, 1);
        }
        XMapRaised(dpy, w);
        XFlush(dpy);
        const int attempts = desktop_server_wait_ms() / 250;
        for (int attempt = 0; attempt < attempts && active_window() != w; attempt++) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
            e.xclient.format = 32;
            e.xclient.data.l[0] = 2;  // asked for by a pager: honoured at once
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
            XFlush(dpy);
            wait_active(w, 250);
        }
        EXPECT_EQ(active_window(), w) << "the window manager did not activate " << title;
        return w;
    }

    static platform_process start_sleep() {
        platform_process p{};
        const char* argv[] = {"sleep", "60", nullptr};
        EXPECT_EQ(platform_process_spawn("/usr/bin/sleep", argv, nullptr, &p), 0);
        return p;
    }

    static void stop(platform_process* p) {
        int code = 0;
        platform_process_signal_end(p, true);
        EXPECT_TRUE(platform_process_wait(p, 5000, &code));
    }
};

TEST_F(ProcessMonitorDesktop, NoticesForegroundAndTitleChanges) {
    // The list is ready once; the desktop starts without a focused window, which is no change.
    EXPECT_EQ(next_notice(2500), -1);
    EXPECT_EQ(list_ready_notices, 1);

    Window a = make_active_window("procmon A");
    // The window manager's announcement is seen at once, not at the next tick.
    EXPECT_EQ(next_notice(600), 0);
    monitor_copy m = read_monitor();
    EXPECT_EQ(m.foreground.pid, (uint32_t)getpid());  // from the X-Resource extension: no _NET_WM_PID
    EXPECT_EQ(m.foreground.name, kSelfName);
    EXPECT_EQ(m.foreground.path, kSelfPath);
    EXPECT_EQ(m.foreground.title, "procmon A");
    // Nothing changes: nothing is sent.
    EXPECT_EQ(next_notice(2200), -1);

    // A new title of the same window is a change, seen at the next tick.
    set_utf8_title(a, "procmon \xC3\x84 \xE2\x9C\x93");
    EXPECT_EQ(next_notice(2000), 0);
    m = read_monitor();
    EXPECT_EQ(m.foreground.title, "procmon \xC3\x84 \xE2\x9C\x93");
    ASSERT_GE(m.history.size(), 2u);
    EXPECT_EQ(m.history[m.history.size() - 2].title, "procmon A");
    EXPECT_EQ(m.history.back().title, m.foreground.title);
    EXPECT_EQ(next_notice(1500), -1);

    // A window that names its process (_NET_WM_PID): the entry is that process's.
    platform_process child = start_sleep();
    Window b = make_active_window("procmon B", (uint32_t)child.pid);
    EXPECT_EQ(next_notice(600), 0);
    m = read_monitor();
    EXPECT_EQ(m.foreground.pid, (uint32_t)child.pid);
    EXPECT_EQ(m.foreground.name, "sleep");
    EXPECT_EQ(m.foreground.path, fs::canonical("/usr/bin/sleep").string());
    EXPECT_EQ(m.foreground.title, "procmon B");

    XDestroyWindow(dpy, b);
    XDestroyWindow(dpy, a);
    XSync(dpy, False);
    stop(&child);
}

TEST_F(ProcessMonitorDesktop, TheEleventhChangeDropsTheOldest) {
    std::vector<Window> windows;
    for (int i = 1; i <= 11; i++) {
        std::string title = "history " + std::to_string(i);
        windows.push_back(make_active_window(title.c_str()));
        ASSERT_EQ(next_notice(600), 0) << title;
    }
    monitor_copy m = read_monitor();
    ASSERT_EQ(m.history.size(), PROCESS_MONTOR_HISTORY_MAX);
    // Oldest first, the first window's entry dropped. A busy window manager may show a window
    // twice on its way to the focus (an extra entry between two titles), so the entries are
    // checked for order rather than position.
    int previous = 1;
    for (size_t i = 0; i < m.history.size(); i++) {
        int n = 0;
        ASSERT_EQ(sscanf(m.history[i].title.value_or("").c_str(), "history %d", &n), 1) << m.history[i].title.value_or("(none)");
        EXPECT_GE(n, previous) << "oldest first";
        EXPECT_GT(n, 1) << "the oldest entry is dropped";
        previous = n;
        EXPECT_EQ(m.history[i].name, kSelfName);
    }
    EXPECT_EQ(m.history.back().title, "history 11");
    const text second_oldest = m.history[1].title;

    // With every window gone the desktop has no foreground window (the window manager may go on
    // naming the last one, which no longer exists): an entry without texts, at the next tick.
    for (Window w : windows) XDestroyWindow(dpy, w);
    XSync(dpy, False);
    EXPECT_EQ(next_notice(2000), 0);
    m = read_monitor();
    EXPECT_EQ(m.foreground.pid, 0u);
    EXPECT_FALSE(m.foreground.name || m.foreground.path || m.foreground.title);
    ASSERT_EQ(m.history.size(), PROCESS_MONTOR_HISTORY_MAX);
    EXPECT_EQ(m.history.front().title, second_oldest);
    EXPECT_EQ(m.history.back().pid, 0u);
    EXPECT_FALSE(m.history.back().name || m.history.back().title);
    EXPECT_EQ(next_notice(1500), -1);
}

TEST_F(ProcessMonitorDesktop, StartedAndEndedProcesses) {
    platform_process child = start_sleep();
    uint32_t pid = (uint32_t)child.pid;
    monitor_copy m;
    for (int waited = 0; waited < 2500 && count_pid(m.processes, pid) == 0; waited += 50) {
        sleep_for_ms(50);
        m = read_monitor();
    }
    ASSERT_EQ(count_pid(m.processes, pid), 1u) << "listed within a tick or two, once";
    auto it = std::find_if(m.processes.begin(), m.processes.end(), [pid](const entry_copy& e) { return e.pid == pid; });
    EXPECT_EQ(it->name, "sleep");
    EXPECT_EQ(it->path, fs::canonical("/usr/bin/sleep").string());
    EXPECT_FALSE(it->title);
    EXPECT_EQ(count_pid(m.processes, (uint32_t)getpid()), 1u);

    stop(&child);
    for (int waited = 0; waited < 2500 && count_pid(m.processes, pid) != 0; waited += 50) {
        sleep_for_ms(50);
        m = read_monitor();
    }
    EXPECT_EQ(count_pid(m.processes, pid), 0u);
    // Processes that start and end send no notice.
    EXPECT_EQ(next_notice(0), -1);
}

TEST_F(ProcessMonitorDesktop, AutomaticSwitchingPicksTheFocusedProgramsProfile) {
    morvane_activation_trigger_t mine = {MORVANE_ACTIVATION_TRIGGER_TYPE_BINARY_NAME, const_cast<char*>(kSelfName.c_str()),
                                         true};
    morvane_profile_t profiles[2] = {};
    profiles[0].activation_triggers_count = 1;
    profiles[0].activation_triggers = &mine;
    morvane_settings_t settings{};
    settings.profiles_count = 2;
    settings.profiles = profiles;
    settings.profile = 1;

    Window w = make_active_window("procmon switch");
    ASSERT_EQ(next_notice(600), 0);
    EXPECT_EQ(auto_switch_profile_target_now(&settings), 0u);

    XDestroyWindow(dpy, w);
    XSync(dpy, False);
    ASSERT_EQ(next_notice(2000), 0);
    settings.profile = 0;
    EXPECT_EQ(auto_switch_profile_target_now(&settings), 1u);
}
