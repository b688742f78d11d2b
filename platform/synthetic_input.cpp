#include "platform/synthetic_input.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/key_guardian.h"
#include "platform/key_repeat.h"
#include "platform/thread_name.h"
#include "platform/wakeup.h"
#include "platform/x11_keymap.h"
#include "platform/x11_setup.h"
#include "platform/xi2_input.h"

// Xlib last: it defines None, Bool, Status, True and False as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

struct own_record {
    uint8_t kind;
    unsigned code;
    bool down;
    uint64_t sent_ms;  // platform_ticks_ms() when sent
};

constexpr uint64_t k_own_record_lifetime_ms = 5000;
constexpr size_t k_own_record_limit = 1024;

// A key or button this process holds down, and the X keycode or button it went down on.
struct held_input {
    uint8_t kind;
    uint16_t vk;
    bool extended;
    unsigned code;
};

std::mutex g_display_mutex;  // guards g_display, g_held, g_gave_up and g_watch
Display* g_display = nullptr;
// Its release goes to the same keycode even when the keyboard map changed in between: mapped
// afresh, the key's code could now name another key and this one would stay down for good. The
// XTEST device the keys went down on is the server's, shared by every XTest client: what a lost
// connection held stays down at the server and is released through the next one.
std::vector<held_input> g_held;
// The connection was lost and no new one could be made: nothing is sent any more, and no
// connection is opened on the key path.
bool g_gave_up = false;

// The watch on the connection: a thread that waits for the server to drop it (a client kill, a
// fatal error on it) and makes a new one at once. Never destroyed: the program ends with it
// running.
struct connection_watch {
    std::thread thread;
    std::atomic<int> wake{-1};
    bool running = false;
    bool stop = false;
};
connection_watch& g_watch = *new connection_watch;
// Tries to make a new connection after a loss: this many times, this long apart.
constexpr int k_reopen_tries = 3;
constexpr int k_reopen_pause_ms = 200;

std::atomic<synthetic_input_report_fn> g_report{nullptr};

void report(const char* text) {
    synthetic_input_report_fn fn = g_report.load();
    if (fn) fn(text);
}

// The connection's resource base: the client's own identity at the server (the first resource
// Xlib makes, the default graphics context, has that number).
unsigned long resource_base(Display* dpy) { return (unsigned long)reinterpret_cast<_XPrivDisplay>(dpy)->private3; }

void report_opened(Display* dpy) {
    char text[96];
    snprintf(text, sizeof text, "X connection of synthetic input opened (resource base 0x%lx)", resource_base(dpy));
    report(text);
}

std::mutex g_own_mutex;  // guards g_own
std::deque<own_record> g_own;

std::vector<held_input>::iterator find_held_locked(const synthetic_input& e) {
    return std::find_if(g_held.begin(), g_held.end(), [&](const held_input& h) {
        return h.kind == e.kind && h.vk == e.vk && h.extended == e.extended;
    });
}

// The keycode or button an event goes to: the one its key went down on while it is held, else
// the current map's.
bool code_of_locked(const synthetic_input& e, unsigned* code) {
    auto held = find_held_locked(e);
    if (held != g_held.end()) {
        *code = held->code;
        return true;
    }
    if (e.kind == SYNTHETIC_INPUT_MOUSE_BUTTON) return x11_keymap_vk_to_button(e.vk, code);
    return x11_keymap_vk_to_keycode(g_display, e.vk, e.extended, code);
}

void note_held_locked(const synthetic_input& e, unsigned code) {
    auto held = find_held_locked(e);
    if (e.up) {
        if (held != g_held.end()) g_held.erase(held);
    } else if (held == g_held.end()) {
        g_held.push_back(held_input{e.kind, e.vk, e.extended, code});
    }
}

// Releases everything still held (the server keeps XTest keys down after the client is gone).
// A connection that cannot reach its server makes no X call: the key guardian, still told of
// the keys, releases them at the program's end should the server still hold them (a connection
// dropped alone).
void release_held_locked() {
    if (platform_x11_display_usable(g_display)) {
        for (auto it = g_held.rbegin(); it != g_held.rend(); ++it) {
            if (it->kind == SYNTHETIC_INPUT_MOUSE_BUTTON) XTestFakeButtonEvent(g_display, it->code, False, CurrentTime);
            else XTestFakeKeyEvent(g_display, it->code, False, CurrentTime);
        }
        XSync(g_display, False);
        for (const held_input& h : g_held) key_guardian_note_x(h.kind == SYNTHETIC_INPUT_MOUSE_BUTTON, h.code, false);
    }
    g_held.clear();
}

void drop_stale_locked(uint64_t now) {
    while (!g_own.empty() && now - g_own.front().sent_ms > k_own_record_lifetime_ms) g_own.pop_front();
}

void wake_watch_locked() {
    if (g_watch.wake >= 0) platform_wakeup_signal(g_watch.wake);
}

// Xlib met the loss of the connection (a request or a reply on the key path): that connection
// alone is lost, not the program's display; the watch makes a new one.
void on_connection_lost(Display*, void*) {
    // The caller on the key path may hold the module's lock: only the wake-up.
    int wake = g_watch.wake.load();
    if (wake >= 0) platform_wakeup_signal(wake);
}

// A new connection with XTest, its own loss handled here, and what the key path will need of it
// asked now (never on the path of a key): the extensions' first requests, which on a connection
// lost meanwhile would read an answer that never came, and the keys' auto-repeat. Null when there
// is none; one lost meanwhile is given up (its descriptor closed).
Display* open_connection() {
    Display* dpy = platform_x11_open_display(nullptr);
    if (!dpy) return nullptr;
    XSetIOErrorExitHandler(dpy, on_connection_lost, nullptr);
    int event_base = 0, error_base = 0, major = 0, minor = 0, opcode = 0;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor) || platform_x11_display_lost(dpy)) {
        platform_x11_give_up_display(dpy);
        return nullptr;
    }
    // XInput tells at the end which keys the user holds (synthetic_input_user_holds).
    xi2_set_up(dpy, 0, &opcode, &major, &minor);
    key_repeat_learn(dpy);
    if (platform_x11_display_lost(dpy)) {
        platform_x11_give_up_display(dpy);
        return nullptr;
    }
    return dpy;
}

void watch_main();

void start_watch_locked() {
    if (g_watch.running) return;
    if (g_watch.wake < 0) g_watch.wake = platform_wakeup_create(nullptr);
    if (g_watch.wake < 0) return;
    g_watch.stop = false;
    try {
        g_watch.thread = std::thread(watch_main);
        g_watch.running = true;
    } catch (const std::system_error&) {
        // No watch: a lost connection is then met on the key path, which sends nothing more.
    }
}

bool open_locked() {
    if (g_display) return true;
    if (g_gave_up) return false;
    Display* dpy = open_connection();
    if (!dpy) return false;
    g_display = dpy;
    report_opened(dpy);
    start_watch_locked();
    return true;
}

// Whether the connection was dropped: its server closed it, or Xlib met its loss.
bool dropped(Display* dpy) { return dpy && !platform_x11_display_usable(dpy); }

// Waits for the stop (true) at most ms. The wake-up also comes with every send while there is no
// usable connection (each engine step in speech): it is consumed and the pause goes on to its end.
bool pause_for_stop(int ms) {
    const uint64_t end = platform_ticks_ms() + (uint64_t)ms;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_display_mutex);
            if (g_watch.stop) return true;
        }
        const uint64_t now = platform_ticks_ms();
        if (now >= end) return false;
        pollfd p = {g_watch.wake, POLLIN, 0};
        if (poll(&p, 1, (int)(end - now)) > 0 && (p.revents & POLLIN)) platform_wakeup_consume(g_watch.wake);
    }
}

// The connection `lost` was dropped: once logged, a new one takes its place, with what the lost
// one held (the server still holds it: the next release goes out on the new connection). When
// none can be made, the program is told as for a lost display.
//
// When the whole display has gone, not this connection alone, the program's other connections
// meet that at the same moment and the program is told and ends: nothing is made again then, and
// nothing reported here (the display's loss is reported once, for all). So the program's display
// is looked at before each try, and the loss is reported once a try failed on a display still
// there (the pause after the first try lets the program hear of the display's end first), or
// with the new connection.
void replace(Display* lost) {
    size_t held = 0;
    {
        std::lock_guard<std::mutex> lock(g_display_mutex);
        if (g_watch.stop || g_display != lost) return;
        held = g_held.size();
    }
    bool reported = false;
    auto report_loss = [&] {
        if (reported) return;
        reported = true;
        char text[160];
        snprintf(text, sizeof text,
                 "WARN: X connection of synthetic input lost (%zu keys held through it) --> new connection", held);
        report(text);
    };
    Display* fresh = nullptr;
    for (int i = 0; i < k_reopen_tries && !fresh; i++) {
        if (i > 0 && pause_for_stop(k_reopen_pause_ms)) return;
        if (platform_x11_connection_lost()) break;
        if (i > 0) report_loss();
        fresh = open_connection();
    }
    const bool display_lost = !fresh && platform_x11_connection_lost();
    {
        std::lock_guard<std::mutex> lock(g_display_mutex);
        if (g_watch.stop) {
            if (fresh) platform_x11_close_display(fresh);
            return;
        }
        if (fresh) {
            // Nothing touches the dropped connection from now on.
            platform_x11_give_up_display(lost);
            g_display = fresh;
        } else {
            g_gave_up = true;
        }
    }
    if (fresh) {
        report_loss();
        report_opened(fresh);
        return;
    }
    if (display_lost) return;
    report_loss();
    report("ERR: no new X connection for synthetic input --> the display counts as lost");
    platform_x11_tell_lost();
}

// Waits for the server to drop the connection (only its hang-up wakes the wait: the events that
// come to every client do not) or for Xlib to meet the loss, then replaces it.
void watch_main() {
    platform_thread_set_name("synthetic");
    for (;;) {
        Display* dpy = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_display_mutex);
            if (g_watch.stop) return;
            if (!g_gave_up) dpy = g_display;
        }
        if (dropped(dpy)) {
            replace(dpy);
            continue;
        }
        pollfd p[2] = {{g_watch.wake, POLLIN, 0}, {dpy ? ConnectionNumber(dpy) : -1, POLLRDHUP, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[0].revents & POLLIN) platform_wakeup_consume(g_watch.wake);
    }
}

void stop_watch() {
    {
        std::lock_guard<std::mutex> lock(g_display_mutex);
        if (!g_watch.running) return;
        g_watch.stop = true;
        wake_watch_locked();
    }
    g_watch.thread.join();
    std::lock_guard<std::mutex> lock(g_display_mutex);
    g_watch.running = false;
}

}  // namespace

bool synthetic_input_init(synthetic_input_report_fn report_fn) {
    if (report_fn) g_report.store(report_fn);
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (!open_locked()) return false;
    start_watch_locked();
    return true;
}

void synthetic_input_end_watch(void) { stop_watch(); }

void synthetic_input_deinit(void) {
    stop_watch();
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (g_display) {
        release_held_locked();
        platform_x11_close_display(g_display);
        g_display = nullptr;
    }
    g_gave_up = false;
    std::lock_guard<std::mutex> own_lock(g_own_mutex);
    g_own.clear();
}

size_t synthetic_input_send(const synthetic_input* events, size_t count) {
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (count == 0 || !open_locked()) return 0;
    // The connection was dropped (or the server has gone): Xlib would write the next request
    // through a null buffer. What it held stays held, for the new connection the watch makes to
    // release.
    if (!platform_x11_display_usable(g_display)) {
        wake_watch_locked();
        return 0;
    }

    size_t sent = 0;
    std::vector<held_input> released;
    for (size_t i = 0; i < count; i++) {
        const synthetic_input& e = events[i];
        unsigned code = 0;
        // The keyboard map's reading may be the call that meets the loss.
        if (!code_of_locked(e, &code) || platform_x11_display_lost(g_display)) continue;
        bool button = e.kind == SYNTHETIC_INPUT_MOUSE_BUTTON;
        // The guardian hears of a press before the server does, of a release once the server
        // has it (below).
        if (!e.up) key_guardian_note_x(button, code, true);
        // A key held through XTest would repeat at the focused program: not one pressed here.
        bool bracketed = !e.up && !button && key_repeat_before_press(g_display, code);
        bool ok = button ? XTestFakeButtonEvent(g_display, code, !e.up, CurrentTime)
                         : XTestFakeKeyEvent(g_display, code, !e.up, CurrentTime);
        if (bracketed) key_repeat_after_press(g_display, code);
        if (!ok) continue;
        note_held_locked(e, code);
        if (e.up) released.push_back(held_input{e.kind, e.vk, e.extended, code});
        sent++;
        // Remembered before the server can deliver the echo.
        std::lock_guard<std::mutex> own_lock(g_own_mutex);
        uint64_t now = platform_ticks_ms();
        drop_stale_locked(now);
        if (g_own.size() >= k_own_record_limit) g_own.pop_front();
        g_own.push_back(own_record{e.kind, code, !e.up, now});
    }
    if (!platform_x11_display_lost(g_display)) XSync(g_display, False);
    for (const held_input& r : released) {
        bool again = std::any_of(g_held.begin(), g_held.end(),
                                 [&](const held_input& h) { return h.kind == r.kind && h.code == r.code; });
        if (!again) key_guardian_note_x(r.kind == SYNTHETIC_INPUT_MOUSE_BUTTON, r.code, false);
    }
    return sent;
}

bool synthetic_input_user_holds(const synthetic_input* event) {
    std::lock_guard<std::mutex> lock(g_display_mutex);
    unsigned code = 0;
    char keys[32];
    uint32_t buttons = 0;
    if (!open_locked() || !platform_x11_display_usable(g_display) || !code_of_locked(*event, &code) ||
        !xi2_query_physical_state(g_display, keys, &buttons))
        return false;
    if (event->kind == SYNTHETIC_INPUT_MOUSE_BUTTON) return code < 32 && ((buttons >> code) & 1);
    return code < 256 && ((keys[code / 8] >> (code % 8)) & 1);
}

bool synthetic_input_claim_own(uint8_t kind, unsigned code, bool down) {
    std::lock_guard<std::mutex> lock(g_own_mutex);
    drop_stale_locked(platform_ticks_ms());
    for (auto it = g_own.begin(); it != g_own.end(); ++it) {
        if (it->kind == kind && it->code == code && it->down == down) {
            g_own.erase(it);
            return true;
        }
    }
    return false;
}

size_t synthetic_input_pending_own(void) {
    std::lock_guard<std::mutex> lock(g_own_mutex);
    drop_stale_locked(platform_ticks_ms());
    return g_own.size();
}
