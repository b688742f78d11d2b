#include "platform/async_key_state.h"

#include <atomic>
#include <mutex>

#include "platform/x11_keymap.h"
#include "platform/x11_setup.h"
#include "platform/xi2_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace {

struct async_key_state {
    std::mutex mutex;
    Display* dpy = nullptr;
    bool open_failed = false;
    bool have_xi2 = false;
};

async_key_state g_state;

// The fed table. A reader that races with a resync may see a mix of old and new bits for an
// instant; each bit on its own is always a state the key had.
struct fed_state {
    std::atomic<bool> on{false};
    std::atomic<uint8_t> keys[256];
    std::atomic<uint32_t> buttons{0};
    std::atomic<uint8_t> map[256][2];
    // What the user holds on physical devices (a subset of the above once both are current).
    std::atomic<uint8_t> physical_keys[256];
    std::atomic<uint32_t> physical_buttons{0};
};
fed_state g_fed;

void store_map(const async_key_state_map* map) {
    for (unsigned vk = 0; vk < 256; vk++)
        for (unsigned e = 0; e < 2; e++) g_fed.map[vk][e].store(map->keycodes[vk][e], std::memory_order_relaxed);
}

bool fed_keycode_down(unsigned keycode) {
    return keycode > 0 && keycode < 256 && g_fed.keys[keycode].load(std::memory_order_acquire) != 0;
}

bool physical_keycode_down(unsigned keycode) {
    return keycode > 0 && keycode < 256 && g_fed.physical_keys[keycode].load(std::memory_order_acquire) != 0;
}

// A key code through the map: either reading of the extended flag, either side of a generic
// modifier code.
bool fed_key_down(uint16_t vk, bool (*keycode_down)(unsigned)) {
    uint16_t left = 0, right = 0;
    if (x11_keymap_vk_sides(vk, &left, &right)) return fed_key_down(left, keycode_down) || fed_key_down(right, keycode_down);
    if (vk > 0xFF) return false;
    return keycode_down(g_fed.map[vk][0].load(std::memory_order_relaxed)) ||
           keycode_down(g_fed.map[vk][1].load(std::memory_order_relaxed));
}

bool open_locked(async_key_state& s) {
    if (s.dpy) return true;
    if (s.open_failed) return false;
    s.dpy = platform_x11_open_display(nullptr);
    if (!s.dpy) {
        s.open_failed = true;
        return false;
    }
    int opcode = 0, major = 0, minor = 0;
    s.have_xi2 = xi2_set_up(s.dpy, 0, &opcode, &major, &minor);
    return true;
}

bool keycode_down(const char keys[32], unsigned keycode) {
    return keycode < 256 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

// A key code is down when a key that carries it is down: both readings of the extended flag
// (Enter and keypad Enter share a code), and for the generic modifier codes either side.
bool key_down_locked(Display* dpy, const char keys[32], uint16_t vk) {
    uint16_t left = 0, right = 0;
    if (x11_keymap_vk_sides(vk, &left, &right)) return key_down_locked(dpy, keys, left) || key_down_locked(dpy, keys, right);
    unsigned plain = 0, extended = 0;
    bool has_plain = x11_keymap_vk_to_keycode(dpy, vk, false, &plain);
    bool has_extended = x11_keymap_vk_to_keycode(dpy, vk, true, &extended);
    return (has_plain && keycode_down(keys, plain)) || (has_extended && keycode_down(keys, extended));
}

// Buttons of the master pointer; XI2 reports every button (back and forward are 8 and 9), the
// core mask only buttons 1 to 5.
bool button_down_locked(async_key_state& s, unsigned button) {
    Window root = DefaultRootWindow(s.dpy);
    if (s.have_xi2) {
        int pointer = 0;
        if (XIGetClientPointer(s.dpy, None, &pointer) && !platform_x11_display_lost(s.dpy)) {
            Window root_ret, child_ret;
            double rx, ry, wx, wy;
            XIButtonState buttons = {};
            XIModifierState mods = {};
            XIGroupState group = {};
            if (XIQueryPointer(s.dpy, pointer, root, &root_ret, &child_ret, &rx, &ry, &wx, &wy, &buttons, &mods,
                               &group)) {
                bool down = (int) (button / 8) < buttons.mask_len && XIMaskIsSet(buttons.mask, button);
                XFree(buttons.mask);
                return down;
            }
        }
    }
    if (button < 1 || button > 5 || platform_x11_display_lost(s.dpy)) return false;
    Window root_ret, child_ret;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    if (!XQueryPointer(s.dpy, root, &root_ret, &child_ret, &rx, &ry, &wx, &wy, &mask)) return false;
    return (mask & (Button1Mask << (button - 1))) != 0;
}

}  // namespace

bool async_key_state_is_down(uint32_t vk) {
    if (vk == 0 || vk > 0xFF) return false;
    if (g_fed.on.load(std::memory_order_acquire)) {
        unsigned button = 0;
        if (x11_keymap_vk_to_button((uint16_t) vk, &button))
            return button < 32 && (g_fed.buttons.load(std::memory_order_acquire) & (1u << button)) != 0;
        return fed_key_down((uint16_t) vk, fed_keycode_down);
    }
    async_key_state& s = g_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    // A lost connection is asked nothing more: nothing is down on a server that has gone.
    if (!open_locked(s) || platform_x11_display_lost(s.dpy)) return false;
    unsigned button = 0;
    if (x11_keymap_vk_to_button((uint16_t) vk, &button)) return button_down_locked(s, button);
    char keys[32] = {};
    XQueryKeymap(s.dpy, keys);
    return key_down_locked(s.dpy, keys, (uint16_t) vk);
}

void async_key_state_deinit(void) {
    async_key_state& s = g_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.dpy) platform_x11_close_display(s.dpy);
    s.dpy = nullptr;
    s.open_failed = false;
    s.have_xi2 = false;
}

void async_key_state_feed_begin(const char keys[32], uint32_t buttons, const async_key_state_map* map) {
    store_map(map);
    for (unsigned kc = 0; kc < 256; kc++) {
        bool down = keycode_down(keys, kc);
        g_fed.keys[kc].store(down ? 1 : 0, std::memory_order_relaxed);
        if (!down) g_fed.physical_keys[kc].store(0, std::memory_order_release);
    }
    g_fed.buttons.store(buttons & ~1u, std::memory_order_relaxed);
    g_fed.physical_buttons.fetch_and(buttons, std::memory_order_release);
    g_fed.on.store(true, std::memory_order_release);
}

void async_key_state_feed_map(const async_key_state_map* map) { store_map(map); }

void async_key_state_feed_key(unsigned keycode, bool down) {
    if (keycode > 0 && keycode < 256) g_fed.keys[keycode].store(down ? 1 : 0, std::memory_order_release);
}

// Sets or clears one button's bit (buttons 1 to 31) of a button mask.
static void feed_button_bit(std::atomic<uint32_t>& mask, unsigned button, bool down, std::memory_order order) {
    if (button < 1 || button > 31) return;
    if (down) mask.fetch_or(1u << button, order);
    else mask.fetch_and(~(1u << button), order);
}

void async_key_state_feed_button(unsigned button, bool down) {
    feed_button_bit(g_fed.buttons, button, down, std::memory_order_release);
}

// Release order: a reader that sees the key table's later transition sees this one too.
void async_key_state_feed_physical_key(unsigned keycode, bool down) {
    if (keycode > 0 && keycode < 256) g_fed.physical_keys[keycode].store(down ? 1 : 0, std::memory_order_seq_cst);
}

void async_key_state_feed_physical_button(unsigned button, bool down) {
    feed_button_bit(g_fed.physical_buttons, button, down, std::memory_order_seq_cst);
}

bool async_key_state_is_physically_down(uint32_t vk) {
    if (vk == 0 || vk > 0xFF || !g_fed.on.load(std::memory_order_acquire)) return false;
    unsigned button = 0;
    if (x11_keymap_vk_to_button((uint16_t) vk, &button))
        return button < 32 && (g_fed.physical_buttons.load(std::memory_order_acquire) & (1u << button)) != 0;
    return fed_key_down((uint16_t) vk, physical_keycode_down);
}

void async_key_state_feed_end(void) { g_fed.on.store(false, std::memory_order_release); }

bool async_key_state_fed(void) { return g_fed.on.load(std::memory_order_acquire); }

bool async_key_state_keycode_down(unsigned keycode) { return async_key_state_fed() && fed_keycode_down(keycode); }

bool async_key_state_keycode_physically_down(unsigned keycode) {
    return async_key_state_fed() && physical_keycode_down(keycode);
}

void async_key_state_map_from_display(struct _XDisplay* dpy, async_key_state_map* out) {
    for (unsigned vk = 0; vk < 256; vk++) {
        for (unsigned e = 0; e < 2; e++) {
            unsigned kc = 0;
            // Only an exact reading counts: the lookup falls back to the other reading of the
            // extended flag, which would make both entries the same key.
            out->keycodes[vk][e] = x11_keymap_vk_to_keycode(dpy, (uint16_t) vk, e != 0, &kc) && kc < 256
                                       ? (uint8_t) kc : 0;
        }
    }
}
