#include "platform/key_repeat.h"

#include <cstring>
#include <mutex>

#include "platform/key_guardian.h"
#include "platform/x11_setup.h"

// Xlib last: it defines None, Bool, Status, True and False as macros.
#include <X11/Xlib.h>

namespace {

constexpr unsigned k_keycodes = 256;
constexpr unsigned k_first_keycode = 8;  // X keycodes below 8 do not exist

std::mutex g_lock;  // guards everything below
bool g_known = false;                     // a learn succeeded
uint8_t g_repeats[k_keycodes / 8] = {};   // the server's auto-repeat per keycode, as last learned
uint16_t g_pressing[k_keycodes] = {};     // presses between their two brackets, per keycode
uint8_t g_left[k_keycodes / 8] = {};      // turned off on a connection lost before it was back on

bool bit(const uint8_t* bits, unsigned kc) { return (bits[kc / 8] >> (kc % 8)) & 1; }

bool live(Display* dpy) { return dpy && !platform_x11_display_lost(dpy); }

void change_repeat(Display* dpy, unsigned kc, bool on) {
    XKeyboardControl c = {};
    c.key = (int)kc;
    c.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(dpy, KBKey | KBAutoRepeatMode, &c);
}

// The keycodes turned off now, all connections together.
void tell_guardian_locked() {
    uint8_t off[k_keycodes / 8] = {};
    for (unsigned kc = 0; kc < k_keycodes; kc++)
        if (g_pressing[kc] || bit(g_left, kc)) off[kc / 8] |= (uint8_t)(1u << (kc % 8));
    key_guardian_note_repeat(off);
}

// What a lost connection left off goes back on through this live one.
void put_back_left_locked(Display* dpy) {
    bool any = false;
    for (unsigned kc = k_first_keycode; kc < k_keycodes; kc++) {
        if (!bit(g_left, kc) || g_pressing[kc]) continue;
        change_repeat(dpy, kc, true);
        g_left[kc / 8] &= (uint8_t) ~(1u << (kc % 8));
        any = true;
    }
    if (!any) return;
    XFlush(dpy);
    tell_guardian_locked();
}

}  // namespace

bool key_repeat_learn(Display* dpy) {
    if (!live(dpy)) return false;
    XKeyboardState state;
    XGetKeyboardControl(dpy, &state);
    if (platform_x11_display_lost(dpy)) return false;
    std::lock_guard<std::mutex> lock(g_lock);
    // A keycode between its brackets, or left off by a lost connection, reads off on the server: it
    // keeps what was learned before.
    for (unsigned kc = 0; kc < k_keycodes; kc++) {
        if (g_pressing[kc] || bit(g_left, kc)) continue;
        uint8_t mask = (uint8_t)(1u << (kc % 8));
        g_repeats[kc / 8] = (uint8_t)((g_repeats[kc / 8] & ~mask) | (state.auto_repeats[kc / 8] & mask));
    }
    g_known = true;
    put_back_left_locked(dpy);
    return true;
}

bool key_repeat_before_press(Display* dpy, unsigned keycode) {
    if (keycode < k_first_keycode || keycode >= k_keycodes || !live(dpy)) return false;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        put_back_left_locked(dpy);
        if (!g_known || !bit(g_repeats, keycode)) return false;
        g_pressing[keycode]++;
        tell_guardian_locked();  // before the server can have it
    }
    // What waits goes out first, so that the bracketed press leaves in a write of its own.
    XFlush(dpy);
    change_repeat(dpy, keycode, false);
    return true;
}

void key_repeat_after_press(Display* dpy, unsigned keycode) {
    if (keycode < k_first_keycode || keycode >= k_keycodes) return;
    if (live(dpy)) {
        change_repeat(dpy, keycode, true);
        XFlush(dpy);
    }
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_pressing[keycode] == 0) return;
    g_pressing[keycode]--;
    // Lost in between: the server may keep the change. The next live connection puts it back, or
    // the guardian at the program's end.
    if (!live(dpy)) g_left[keycode / 8] |= (uint8_t)(1u << (keycode % 8));
    tell_guardian_locked();
}

size_t key_repeat_put_back(Display* dpy, const uint8_t keycodes[32]) {
    if (!live(dpy)) return 0;
    size_t n = 0;
    for (unsigned kc = k_first_keycode; kc < k_keycodes; kc++) {
        if (!bit(keycodes, kc)) continue;
        change_repeat(dpy, kc, true);
        n++;
    }
    XSync(dpy, False);
    return n;
}
