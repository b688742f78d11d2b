#include "platform/keyboard_layout.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/x11_keymap.h"
#include "platform/x11_setup.h"
#include "platform/thread_name.h"

// Xlib last: it defines None, Bool, Status, True and False as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace {

using scan_table = std::array<uint16_t, 256>;

// Notices come in bursts (a layout switch sends several; so does every change of the keyboard
// that last typed). The table is rebuilt once they have stopped for this long, or at the latest
// this long after the first.
constexpr int k_settle_ms = 20;
constexpr uint64_t k_settle_limit_ms = 200;

constexpr unsigned k_evdev_offset = 8;

bool is_layout_key(uint32_t vk) {
    return (vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A) || (vk >= 0xBA && vk <= 0xC0) ||
           (vk >= 0xDB && vk <= 0xDF) || vk == 0xE2;
}

// Set-1 scan code of a Linux input event code, 0x100 marking the 0xE0 prefix; 0 when none. Event
// codes 1 to 83 (Esc to keypad '.') are the set-1 codes themselves.
uint16_t evdev_to_scan_code(unsigned code) {
    if (code >= 1 && code <= 83) return (uint16_t)code;
    struct pair {
        uint16_t code, scan;
    };
    static const pair k_pairs[] = {
        {86, 0x56},  {87, 0x57},  {88, 0x58},                 // 102nd key, F11, F12
        {89, 0x73},  {90, 0x78},  {91, 0x77},  {92, 0x79},    // Ro, Katakana, Hiragana, Henkan
        {93, 0x70},  {94, 0x7B},  {95, 0x5C},                 // Katakana/Hiragana, Muhenkan, keypad JP comma
        {96, 0x11C}, {97, 0x11D}, {98, 0x135}, {99, 0x137},   // keypad Enter, right Ctrl, keypad /, SysRq
        {100, 0x138}, {102, 0x147}, {103, 0x148}, {104, 0x149},  // right Alt, Home, Up, Page Up
        {105, 0x14B}, {106, 0x14D}, {107, 0x14F}, {108, 0x150},  // Left, Right, End, Down
        {109, 0x151}, {110, 0x152}, {111, 0x153},             // Page Down, Insert, Delete
        {117, 0x59},  {121, 0x7E},  {122, 0x72},  {123, 0x71},  // keypad =, keypad comma, Hangeul, Hanja
        {124, 0x7D},  {125, 0x15B}, {126, 0x15C}, {127, 0x15D},  // Yen, left and right GUI, Menu
        {183, 0x64},  {184, 0x65},  {185, 0x66},  {186, 0x67},  {187, 0x68},  {188, 0x69},  // F13-F18
        {189, 0x6A},  {190, 0x6B},  {191, 0x6C},  {192, 0x6D},  {193, 0x6E},  {194, 0x76},  // F19-F24
    };
    for (const pair& p : k_pairs)
        if (p.code == code) return p.scan;
    return 0;
}

// The table of the layout the display has now, read through the watching connection, whose
// cached maps follow each change it is told of (drain_events). No connection is opened for it:
// opening one holds Xlib's process-wide lock while it waits for the server, and a toolkit that
// has grabbed the server and then needs that lock (GDK does, at its start) would wait for it
// for ever, with the whole display frozen.
bool build_table(Display* dpy, scan_table* table) {
    table->fill(0);
    if (!dpy) return false;
    if (x11_keymap_has_evdev_keycodes(dpy)) {
        for (uint32_t vk = 0; vk < table->size(); vk++) {
            unsigned keycode = 0;
            if (is_layout_key(vk) && x11_keymap_vk_to_keycode(dpy, (uint16_t)vk, false, &keycode) &&
                keycode >= k_evdev_offset)
                (*table)[vk] = evdev_to_scan_code(keycode - k_evdev_offset);
        }
    }
    // A table read while the connection was lost is incomplete: the last one stays.
    return !platform_x11_display_lost(dpy);
}

struct layout_state {
    std::mutex init_mutex;  // serialises init and deinit
    std::mutex mutex;       // guards table
    scan_table table{};
    std::atomic<uint64_t> generation{0};
    Display* watch = nullptr;  // owned by the watcher thread while it runs
    int xkb_event_base = -1;
    int stop_pipe[2] = {-1, -1};
    std::thread watcher;
};
layout_state g_layout;

void publish(const scan_table& table) {
    {
        std::lock_guard<std::mutex> lock(g_layout.mutex);
        g_layout.table = table;
    }
    g_layout.generation++;
}

// Reads every queued event; true when there was any (each one tells of a keyboard-map change:
// nothing else is selected on this connection).
bool drain_events(Display* dpy) {
    bool any = false;
    while (!platform_x11_display_lost(dpy) && XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        // The connection's cached maps follow the change.
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        else if (ev.type == g_layout.xkb_event_base) {
            const XkbEvent* xkb = reinterpret_cast<const XkbEvent*>(&ev);
            if (xkb->any.xkb_type == XkbMapNotify) XkbRefreshKeyboardMapping(const_cast<XkbMapNotifyEvent*>(&xkb->map));
        }
        any = true;
    }
    return any;
}

// Waits for the connection or the stop pipe; false when stopping, or when the X server has
// gone (the connection would stay readable for ever): Xlib is let see that first, so that its
// I/O error handler reports the lost connection.
bool wait_readable(Display* dpy, int stop_fd, int timeout_ms, bool* x_ready) {
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = poll(fds, 2, timeout_ms);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
        if (!platform_x11_display_lost(dpy)) XPending(dpy);
        return false;
    }
    *x_ready = n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
    return !(n > 0 && fds[1].revents);
}

void watch_loop() {
    Display* dpy = g_layout.watch;
    int stop_fd = g_layout.stop_pipe[0];
    for (;;) {
        bool x_ready = false;
        if (!drain_events(dpy)) {
            if (!wait_readable(dpy, stop_fd, -1, &x_ready)) return;
            if (!drain_events(dpy)) continue;
        }
        // A change: wait for the burst to end, then read the new layout.
        uint64_t first = platform_ticks_ms();
        for (;;) {
            if (!wait_readable(dpy, stop_fd, k_settle_ms, &x_ready)) return;
            bool more = x_ready && drain_events(dpy);
            if (!more || platform_ticks_ms() - first >= k_settle_limit_ms) break;
        }
        scan_table table;
        if (build_table(dpy, &table)) publish(table);
    }
}

}  // namespace

bool keyboard_layout_init(void) {
    layout_state& s = g_layout;
    std::lock_guard<std::mutex> lock(s.init_mutex);
    if (s.watch) return true;
    Display* dpy = platform_x11_open_display(nullptr);
    if (!dpy) return false;
    int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy, &opcode, &event_base, &error_base, &major, &minor) && !platform_x11_display_lost(dpy)) {
        const unsigned long mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(dpy, XkbUseCoreKbd, mask, mask);
        s.xkb_event_base = event_base;
    }
    // Selected before the first build: no change falls in between.
    if (!platform_x11_display_lost(dpy)) XSync(dpy, False);
    scan_table table;
    if (pipe2(s.stop_pipe, O_CLOEXEC) != 0 || !build_table(dpy, &table)) {
        for (int& fd : s.stop_pipe) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
        platform_x11_close_display(dpy);
        return false;
    }
    s.watch = dpy;
    publish(table);
    s.watcher = std::thread(watch_loop);
    platform_thread_name(s.watcher, "layout");
    return true;
}

void keyboard_layout_deinit(void) {
    layout_state& s = g_layout;
    std::lock_guard<std::mutex> lock(s.init_mutex);
    if (!s.watch) return;
    char stop = 1;
    while (write(s.stop_pipe[1], &stop, 1) < 0 && errno == EINTR) {
    }
    s.watcher.join();
    platform_x11_close_display(s.watch);
    s.watch = nullptr;
    for (int& fd : s.stop_pipe) {
        close(fd);
        fd = -1;
    }
    {
        std::lock_guard<std::mutex> table_lock(s.mutex);
        s.table.fill(0);
    }
    s.generation = 0;
}

uint32_t keyboard_layout_vk_to_scan_code(uint32_t vk) {
    if (!is_layout_key(vk)) return 0;
    std::lock_guard<std::mutex> lock(g_layout.mutex);
    return g_layout.table[vk];
}

uint64_t keyboard_layout_generation(void) { return g_layout.generation; }
