#include "platform/synthetic_input.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/key_guardian.h"
#include "platform/key_repeat.h"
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

std::mutex g_display_mutex;  // guards g_display and g_held
Display* g_display = nullptr;
// Its release goes to the same keycode even when the keyboard map changed in between: mapped
// afresh, the key's code could now name another key and this one would stay down for good.
std::vector<held_input> g_held;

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
// A server that has gone holds nothing: then no X call is made.
void release_held_locked() {
    if (platform_x11_display_usable(g_display)) {
        for (auto it = g_held.rbegin(); it != g_held.rend(); ++it) {
            if (it->kind == SYNTHETIC_INPUT_MOUSE_BUTTON) XTestFakeButtonEvent(g_display, it->code, False, CurrentTime);
            else XTestFakeKeyEvent(g_display, it->code, False, CurrentTime);
        }
        XSync(g_display, False);
    }
    for (const held_input& h : g_held) key_guardian_note_x(h.kind == SYNTHETIC_INPUT_MOUSE_BUTTON, h.code, false);
    g_held.clear();
}

void drop_stale_locked(uint64_t now) {
    while (!g_own.empty() && now - g_own.front().sent_ms > k_own_record_lifetime_ms) g_own.pop_front();
}

bool open_locked() {
    if (g_display) return true;
    Display* dpy = platform_x11_open_display(nullptr);
    if (!dpy) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
        platform_x11_close_display(dpy);
        return false;
    }
    g_display = dpy;
    // The keys' auto-repeat, for the presses to come (read now: never on the path of a key).
    key_repeat_learn(dpy);
    report_opened(dpy);
    return true;
}

}  // namespace

bool synthetic_input_init(synthetic_input_report_fn report_fn) {
    if (report_fn) g_report.store(report_fn);
    std::lock_guard<std::mutex> lock(g_display_mutex);
    return open_locked();
}

void synthetic_input_deinit(void) {
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (g_display) {
        release_held_locked();
        platform_x11_close_display(g_display);
        g_display = nullptr;
    }
    std::lock_guard<std::mutex> own_lock(g_own_mutex);
    g_own.clear();
}

size_t synthetic_input_send(const synthetic_input* events, size_t count) {
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (count == 0 || !open_locked()) return 0;
    // The server has gone: it holds none of our keys any more, and Xlib would write the next
    // request through a null buffer.
    if (!platform_x11_display_usable(g_display)) {
        release_held_locked();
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
    if (!open_locked() || !code_of_locked(*event, &code) || !xi2_query_physical_state(g_display, keys, &buttons))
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
