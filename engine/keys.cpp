#include "engine/keys.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/xmalloc.h"
#include "engine/dorvik.h"
#include "engine/faker.h"
#include "foundation/hid_usage.h"
#include "foundation/hotkey_v3.h"
#include "foundation/key_names.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "platform/async_key_state.h"
#include "platform/device_file.h"
#include "platform/key_guardian.h"
#include "platform/keyboard_layout.h"
#include "platform/synthetic_input.h"
#include "platform/x11_keymap.h"

namespace {

constexpr int INVALID_HANDLE_VALUE = DEVICE_FILE_INVALID;
constexpr size_t k_max_chord_keys = 10;
// The echo of a device write reaches the hooks within milliseconds. An entry that nobody claimed
// for this long never will be (the hooks did not run, or the write did not reach the device);
// left in place it would only grow the record and could swallow a later physical key.
constexpr uint64_t k_sent_event_lifetime_ms = 5000;
constexpr size_t k_sent_event_limit = 1024;

struct sent_event {
    uint16_t vk;
    uint16_t down;
    uint64_t sent_ms;
};

struct keys_state {
    // Read without the mutex by the assertions of every entry point.
    std::atomic<bool> is_initialized{false};
    std::mutex mutex;
    uint32_t input_method;
    int dorvik_handle;
    char* dorvik_port;
    int faker_handle;
    char* faker_path;
    hid_keyboard_report report;
    struct {
        uint8_t vks_down[65536];
    } device;
    std::vector<sent_event> sent_events;
    // Keys the synthetic route holds down, in press order; released when the route changes.
    std::vector<uint16_t> virtual_down;
    uint64_t (*clock_ms)(void) = get_ticks_ms;
};
keys_state self;

// Scan codes of the key codes as a US keyboard gives them, where the user's layout does not tell
// (the fixed codes of the modifiers, keypad, Windows keys, Pause and Print Screen are set below).
constexpr std::array<uint8_t, 256> make_scan_codes() {
    std::array<uint8_t, 256> t{};
    t[0x03] = 0x46; t[0x08] = 0x0E; t[0x09] = 0x0F; t[0x0C] = 0x4C; t[0x0D] = 0x1C;
    t[0x10] = 0x2A; t[0x11] = 0x1D; t[0x12] = 0x38; t[0x14] = 0x3A; t[0x15] = 0x70;
    t[0x1B] = 0x01; t[0x1C] = 0x79; t[0x1D] = 0x7B; t[0x20] = 0x39;
    t[0x21] = 0x49; t[0x22] = 0x51; t[0x23] = 0x4F; t[0x24] = 0x47;
    t[0x25] = 0x4B; t[0x26] = 0x48; t[0x27] = 0x4D; t[0x28] = 0x50;
    t[0x2D] = 0x52; t[0x2E] = 0x53;
    const uint8_t digits[10] = {0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    for (int i = 0; i < 10; i++) t[0x30 + i] = digits[i];
    const uint8_t letters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                 0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (int i = 0; i < 26; i++) t[0x41 + i] = letters[i];
    t[0x5D] = 0x5D; t[0x5F] = 0x5F;
    const uint8_t fkeys[24] = {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58,
                               0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x76};
    for (int i = 0; i < 24; i++) t[0x70 + i] = fkeys[i];
    t[0x91] = 0x46;
    const uint8_t media[18] = {0x6A, 0x69, 0x67, 0x68, 0x65, 0x66, 0x32, 0x20, 0x2E,
                               0x30, 0x19, 0x10, 0x24, 0x22, 0x6C, 0x6D, 0x6B, 0x21};
    for (int i = 0; i < 18; i++) t[0xA6 + i] = media[i];
    t[0xBA] = 0x27; t[0xBB] = 0x0D; t[0xBC] = 0x33; t[0xBD] = 0x0C; t[0xBE] = 0x34; t[0xBF] = 0x35;
    t[0xC0] = 0x29; t[0xDB] = 0x1A; t[0xDC] = 0x2B; t[0xDD] = 0x1B; t[0xDE] = 0x28; t[0xE2] = 0x56;
    return t;
}
constexpr std::array<uint8_t, 256> k_scan_codes = make_scan_codes();

// The make code of a key code's key: the key the user's layout puts its character on, else the
// key of a US keyboard. Whether the key is extended stays with the key code (keys_vk_to_scan_code),
// so that a layout change never turns a held key into another one.
uint32_t map_virtual_key(uint32_t vk) {
    if (vk >= 256) return 0;
    uint32_t s = keyboard_layout_vk_to_scan_code(vk) & 0xFF;
    return s ? s : k_scan_codes[vk];
}

bool is_extended_vk(uint32_t vk) {
    if (vk == 0x03 || vk == 0x5D || (vk >= 0xA6 && vk <= 0xB7)) return true;
    // The dedicated navigation keys (Page Up/Down, End, Home, arrows, Insert, Delete): without
    // the flag they would be the keypad's keys.
    return (vk >= 0x21 && vk <= 0x28) || vk == 0x2D || vk == 0x2E;
}

bool is_mouse_code(uint32_t vk) { return vk <= 0xFFFF && x11_keymap_vk_is_mouse_button((uint16_t)vk); }

// A mouse button goes out as a button; a key by its code and the extended flag of its scan code.
synthetic_input synthetic_event(uint16_t vk, bool up) {
    synthetic_input in{};
    in.vk = vk;
    in.up = up;
    if (is_mouse_code(vk)) {
        in.kind = SYNTHETIC_INPUT_MOUSE_BUTTON;
    } else {
        in.kind = SYNTHETIC_INPUT_KEY;
        in.extended = (keys_vk_to_scan_code(vk) & 0x100) != 0;
    }
    return in;
}

// The synthetic events of one chord, in the chord's order (a release too).
size_t build_inputs(const keys_chord* chord, bool up, synthetic_input* out) {
    size_t n = 0;
    for (size_t i = 0; i < chord->count && n < k_max_chord_keys; i++) {
        uint32_t k = chord->codes[i];
        if (k > 0xFFFF) continue;
        out[n++] = synthetic_event((uint16_t)k, up);
    }
    return n;
}

void virtual_note(const synthetic_input* inputs, size_t n) {
    for (size_t i = 0; i < n; i++) {
        uint16_t vk = inputs[i].vk;
        auto it = std::find(self.virtual_down.begin(), self.virtual_down.end(), vk);
        if (inputs[i].up) {
            if (it != self.virtual_down.end()) self.virtual_down.erase(it);
        } else if (it == self.virtual_down.end()) {
            self.virtual_down.push_back(vk);
        }
    }
}

// Logged after the send: waking the log writer first would delay the key.
void send_virtual(const keys_chord* chord, bool up, const char* function) {
    synthetic_input inputs[k_max_chord_keys];
    size_t n = build_inputs(chord, up, inputs);
    synthetic_input_send(inputs, n);
    virtual_note(inputs, n);
    w_log_printf(W_LOG_POS_FMT "key (virtual): %s\n", __FILE_NAME__, __LINE__, function, chord->text ? chord->text : "");
}

void log_synthetic_input(const char* text) { w_log_printf(W_LOG_POS_FMT "%s\n", W_LOG_POS, text); }

// Where the key output learns which keys the user holds on a physical device.
enum class user_keys_from {
    // The key table the hook thread publishes: no server round trip, for the engine's path (a
    // route switch).
    published,
    // The server itself (a round trip per device): for the end, where the hook thread may be gone.
    server,
};

// Whether the user holds the key on a physical device now: the key the code goes out as (a
// generic modifier code is its left-hand key, whatever the user holds of the right one).
bool user_holds(uint16_t vk, user_keys_from from) {
    if (from == user_keys_from::published) return async_key_state_is_physically_down(keys_sent_as(vk));
    synthetic_input up = synthetic_event(vk, true);
    return synthetic_input_user_holds(&up);
}

// Releases what the synthetic route holds, last pressed first, but the keys the user holds as
// well: X keeps one down bit per key, so their release would let the user's hold up too. Those
// stay held and recorded until the user lets go of them (keys_user_let_go) or a later release of
// the key on any route lets them up.
void keys_virtual_release_all(user_keys_from from) {
    std::vector<uint16_t> kept;
    std::vector<synthetic_input> inputs;
    for (auto it = self.virtual_down.rbegin(); it != self.virtual_down.rend(); ++it) {
        if (!user_holds(*it, from)) {
            inputs.push_back(synthetic_event(*it, true));
            continue;
        }
        w_log_printf(W_LOG_POS_FMT "%s held by the user as well --> left to the user\n", W_LOG_POS,
                     key_names_vk_to_name(*it));
        kept.insert(kept.begin(), *it);
    }
    if (!inputs.empty()) {
        w_log_printf(W_LOG_POS_FMT "release %zu held keys (virtual)\n", W_LOG_POS, inputs.size());
        synthetic_input_send(inputs.data(), inputs.size());
    }
    self.virtual_down.swap(kept);
}

// At the end, once keys_virtual_release_all let go of the rest: what the synthetic route still
// holds, the user holds as well. It stays down and is forgotten here; the key guardian, still
// told of it, releases it once the user lets go.
void keys_virtual_leave_users_keys(void) { self.virtual_down.clear(); }

// Drops the sent events that have grown stale (they are oldest first) and, beyond the limit,
// the oldest ones, so that `room` more fit. Caller holds the mutex.
void sent_events_prune(uint64_t now, size_t room) {
    size_t drop = 0;
    while (drop < self.sent_events.size() && now - self.sent_events[drop].sent_ms >= k_sent_event_lifetime_ms) drop++;
    size_t kept = self.sent_events.size() - drop;
    if (kept + room > k_sent_event_limit) drop += kept + room - k_sent_event_limit;
    if (drop > self.sent_events.size()) drop = self.sent_events.size();
    self.sent_events.erase(self.sent_events.begin(), self.sent_events.begin() + (ptrdiff_t)drop);
}

// The generic modifier codes VK_SHIFT, VK_CONTROL and VK_MENU and their two sided codes.
struct modifier_sides {
    uint16_t left = 0, right = 0;
};

// The two keys of a generic modifier code; nullopt for every other code.
std::optional<modifier_sides> sides_of_generic(uint32_t vk) {
    modifier_sides m;
    if (vk > 0xFFFF || !x11_keymap_vk_sides((uint16_t)vk, &m.left, &m.right)) return std::nullopt;
    return m;
}

// Whether a recorded code (never a generic one) is the key asked about: the same code, or either
// side of a generic modifier code.
bool is_same_key(uint16_t recorded, uint32_t asked) {
    if (recorded == asked) return true;
    const std::optional<modifier_sides> m = sides_of_generic(asked);
    return m && (recorded == m->left || recorded == m->right);
}

// On a device route a release lets the key up in X as well where synthetic input holds it there
// and the user does not: the synthetic route's own key from before a route switch, or the grab's
// copy of the user's key whose release was held back for the engine. The device's release does
// not reach that hold. Each code is the one key it goes out as (keys_sent_as): the user's hold of
// the other side of a generic modifier neither keeps that key down nor is let up.
void release_synthetic_holds(const keys_chord* chord) {
    uint32_t codes[k_max_chord_keys];
    size_t n = 0;
    for (size_t i = 0; i < chord->count && n < k_max_chord_keys; i++) {
        uint32_t k = chord->codes[i];
        if (k > 0xFFFF) continue;
        const uint32_t key = keys_sent_as(k);
        if (async_key_state_is_physically_down(key)) continue;
        // The synthetic route's own hold goes up under the code it went down with.
        auto held = std::find_if(self.virtual_down.begin(), self.virtual_down.end(),
                                 [&](uint16_t h) { return keys_same_key(h, key); });
        if (held != self.virtual_down.end()) codes[n++] = *held;
        else if (async_key_state_is_down(key)) codes[n++] = k;
    }
    if (n == 0) return;
    keys_chord up{codes, n, 0, chord->text};
    send_virtual(&up, true, "keys_send_hotkey_up");
}

void sent_events_add(uint16_t vk, bool down) {
    uint64_t now = self.clock_ms();
    sent_events_prune(now, 1);
    self.sent_events.push_back(sent_event{vk, (uint16_t)(down ? 1 : 0), now});
}

// A device route's device: where its handle and node are kept, and how it is opened, written and
// closed.
struct device_route {
    key_guardian_device guardian_kind;
    int* handle;
    char** id;
    int (*open)(void);
    void (*write)(int handle, uint8_t modifiers, const uint8_t keys[6]);
    void (*close)(int handle);
};

const device_route k_faker_route{KEY_GUARDIAN_DEVICE_FAKER, &self.faker_handle, &self.faker_path,
                                 faker_open, faker_write, faker_close};
const device_route k_dorvik_route{KEY_GUARDIAN_DEVICE_DORVIK, &self.dorvik_handle, &self.dorvik_port,
                                  dorvik_open, dorvik_write, dorvik_close};

// The route of an input method; null for the synthetic route.
const device_route* route_of(uint32_t method) {
    if (method == MORVANE_INPUT_METHOD_FAKER) return &k_faker_route;
    if (method == MORVANE_INPUT_METHOD_DORVIK) return &k_dorvik_route;
    return nullptr;
}

bool device_usable(void) {
    const device_route* r = route_of(self.input_method);
    return r && *r->id && *r->handle != INVALID_HANDLE_VALUE;
}

void device_write_report(void) {
    const device_route* r = route_of(self.input_method);
    if (r) r->write(*r->handle, self.report.modifiers, self.report.keys);
}

// Applies the chord to the report; writes and logs once when the report changed.
void device_apply(const keys_chord* chord, bool down, const char* function) {
    hid_keyboard_report before = self.report;
    for (size_t i = 0; i < chord->count; i++) {
        uint32_t k = chord->codes[i];
        uint8_t usage = hid_report_modifier_bit(k) ? 0 : keys_vk_to_hid_usage(k);
        bool changed = down ? hid_report_press(&self.report, k, usage) : hid_report_release(&self.report, k, usage);
        if (!changed || k > 0xFFFF) continue;
        const uint16_t own = (uint16_t)keys_sent_as(k);
        sent_events_add(own, down);
        self.device.vks_down[own] = down ? 1 : 0;
    }
    if (hid_report_equal(&before, &self.report)) return;
    device_write_report();
    w_log_printf(W_LOG_POS_FMT "key (device): %s\n", __FILE_NAME__, __LINE__, function, chord->text ? chord->text : "");
}

void device_down(const keys_chord* chord) { device_apply(chord, true, __func__); }
void device_up(const keys_chord* chord) { device_apply(chord, false, __func__); }

// Releases every key the route's device holds, closes it and forgets its node. Logs under the
// caller's name.
void route_close(const device_route& r, const char* function) {
    if (*r.handle == INVALID_HANDLE_VALUE) {
        w_log_printf(W_LOG_POS_FMT "already closed\n", __FILE_NAME__, __LINE__, function);
    } else {
        w_log_printf(W_LOG_POS_FMT "release all keys and close\n", __FILE_NAME__, __LINE__, function);
        const uint8_t none[6] = {0, 0, 0, 0, 0, 0};
        r.write(*r.handle, 0, none);
        r.close(*r.handle);
        key_guardian_note_device(KEY_GUARDIAN_DEVICE_NONE, nullptr);
    }
    xfree(*r.id);
    *r.id = nullptr;
    *r.handle = INVALID_HANDLE_VALUE;
}

// Keeps the route's node and opens its device. Logs under the caller's name.
void route_open(const device_route& r, const char* id, const char* function) {
    *r.id = xstrdup(id);
    *r.handle = r.open();
    if (*r.handle == INVALID_HANDLE_VALUE) {
        w_log_printf(W_LOG_POS_FMT "failed\n", __FILE_NAME__, __LINE__, function);
    } else {
        key_guardian_note_device(r.guardian_kind, id);
        w_log_printf(W_LOG_POS_FMT "ok\n", __FILE_NAME__, __LINE__, function);
    }
}

void keys_faker_deinit(void) { route_close(k_faker_route, __func__); }
void keys_dorvik_deinit(void) { route_close(k_dorvik_route, __func__); }
void keys_faker_init(const char* path) { route_open(k_faker_route, path, __func__); }
void keys_dorvik_init(const char* port) { route_open(k_dorvik_route, port, __func__); }

// Releases every key the current route holds and closes its device. Caller holds the mutex
// (or runs alone).
void keys_device_close(user_keys_from from) {
    // Keys held through synthetic input (the VIRTUAL route, or a device route whose device did
    // not open) are released too, but those the user holds as well: otherwise they would stay
    // down after the switch.
    keys_virtual_release_all(from);
    if (self.input_method == MORVANE_INPUT_METHOD_FAKER) keys_faker_deinit();
    else if (self.input_method == MORVANE_INPUT_METHOD_DORVIK) keys_dorvik_deinit();
    memset(self.device.vks_down, 0, sizeof self.device.vks_down);
    self.sent_events.clear();
    self.sent_events.shrink_to_fit();
    memset(&self.report, 0, sizeof self.report);
}

void send_chord(const keys_chord* chord, bool down) {
    w_assert(self.is_initialized);
    if (chord->count == 0 && chord->joystick_parts == 0) return;
    std::lock_guard<std::mutex> lock(self.mutex);
    if (device_usable()) {
        if (down) {
            device_down(chord);
        } else {
            device_up(chord);
            release_synthetic_holds(chord);
        }
    } else {
        send_virtual(chord, !down, down ? "keys_send_hotkey_down" : "keys_send_hotkey_up");
    }
}

void send_hotkey(const morvane_hotkey_t* hotkey, bool down) {
    char text[256];
    hotkey_v3_to_string(text, sizeof text, hotkey);
    const size_t capacity = sizeof hotkey->keys / sizeof hotkey->keys[0];
    size_t count = hotkey->keys_count < capacity ? hotkey->keys_count : capacity;
    keys_chord chord{hotkey->keys, count, (size_t)hotkey->joy_buttons_count + hotkey->joy_povs_count, text};
    send_chord(&chord, down);
}

}  // namespace

void keys_init(void) {
    std::lock_guard<std::mutex> lock(self.mutex);
    if (self.is_initialized) return;
    self.input_method = MORVANE_INPUT_METHOD_VIRTUAL;
    self.dorvik_handle = INVALID_HANDLE_VALUE;
    self.dorvik_port = nullptr;
    self.faker_handle = INVALID_HANDLE_VALUE;
    self.faker_path = nullptr;
    memset(&self.report, 0, sizeof self.report);
    memset(self.device.vks_down, 0, sizeof self.device.vks_down);
    self.sent_events.clear();
    self.virtual_down.clear();
    hid_usage_init();
    keyboard_layout_init();
    // The synthetic route's connection is made now, not by the first key the engine sends: no
    // connection is opened on the engine's path (it would wait for the server, and for the
    // toolkit's set-up if that runs then).
    synthetic_input_init(log_synthetic_input);
    self.is_initialized = true;
}

void keys_deinit(void) {
    std::lock_guard<std::mutex> lock(self.mutex);
    if (!self.is_initialized) return;
    // The hook thread, which publishes what the user holds, has ended by now.
    keys_device_close(user_keys_from::server);
    keys_virtual_leave_users_keys();
    synthetic_input_end_watch();
    keyboard_layout_deinit();
    self.input_method = MORVANE_INPUT_METHOD_VIRTUAL;
    self.is_initialized = false;
}

void keys_set_input_method(const keys_input_method_args* args) {
    w_assert(args != NULL);
    w_assert(self.is_initialized);
    std::lock_guard<std::mutex> lock(self.mutex);
    if (args->method == self.input_method) {
        // The synthetic route has nothing to reopen; a device route only for another node.
        const device_route* r = route_of(args->method);
        if (!r || str_equal(args->id, *r->id)) return;
    }
    // On the engine's path: what the user holds as the hook thread last published it.
    keys_device_close(user_keys_from::published);
    self.input_method = args->method;
    if (args->method == MORVANE_INPUT_METHOD_FAKER) keys_faker_init(args->id);
    else if (args->method == MORVANE_INPUT_METHOD_DORVIK) keys_dorvik_init(args->id);
}

uint32_t keys_get_input_method(void) {
    std::lock_guard<std::mutex> lock(self.mutex);
    return self.input_method;
}

void keys_send_hotkey_down(const morvane_hotkey_t* hotkey) { send_hotkey(hotkey, true); }
void keys_send_hotkey_up(const morvane_hotkey_t* hotkey) { send_hotkey(hotkey, false); }

void keys_send_chord_down(const keys_chord* chord) { send_chord(chord, true); }
void keys_send_chord_up(const keys_chord* chord) { send_chord(chord, false); }

void keys_refresh_device(void) {
    std::lock_guard<std::mutex> lock(self.mutex);
    const device_route* r = route_of(self.input_method);
    if (r && *r->handle != INVALID_HANDLE_VALUE) device_write_report();
}

uint8_t keys_is_vk_down(uint32_t vk_code) {
    w_assert(vk_code < sizeof(self.device.vks_down));
    std::lock_guard<std::mutex> lock(self.mutex);
    if (const std::optional<modifier_sides> m = sides_of_generic(vk_code))
        return self.device.vks_down[m->left] | self.device.vks_down[m->right];
    return self.device.vks_down[vk_code];
}

bool keys_output_holds(uint32_t vk_code) {
    if (keys_is_vk_down(vk_code)) return true;
    std::lock_guard<std::mutex> lock(self.mutex);
    return std::any_of(self.virtual_down.begin(), self.virtual_down.end(),
                       [&](uint16_t held) { return is_same_key(held, vk_code); });
}

void keys_user_let_go(uint32_t vk_code) {
    if (vk_code > 0xFFFF) return;
    std::lock_guard<std::mutex> lock(self.mutex);
    if (!self.is_initialized) return;
    std::vector<synthetic_input> inputs;
    bool pressed_again = false;
    for (uint16_t held : self.virtual_down) {
        // Only the copy of the very key that went up: the user's right Control is not the left one
        // a generic VK_CONTROL went out as.
        if (!keys_same_key(held, vk_code)) continue;
        // The user may have pressed the key again since the release the engine is told of: X's one
        // down bit would take that press up with the copy. The copy then waits for the next let-go.
        if (user_holds(held, user_keys_from::published)) {
            pressed_again = true;
            continue;
        }
        inputs.push_back(synthetic_event(held, true));
    }
    if (pressed_again)
        w_log_printf(W_LOG_POS_FMT "%s pressed again by the user --> its synthetic copy kept until the next let-go\n",
                     W_LOG_POS, key_names_vk_to_name(vk_code));
    if (inputs.empty()) return;
    synthetic_input_send(inputs.data(), inputs.size());
    virtual_note(inputs.data(), inputs.size());
    w_log_printf(W_LOG_POS_FMT "%s let go by the user --> its synthetic copy released\n", W_LOG_POS,
                 key_names_vk_to_name(vk_code));
}

uint32_t keys_sent_as(uint32_t vk) {
    const std::optional<modifier_sides> m = sides_of_generic(vk);
    return m ? m->left : vk;
}

bool keys_same_key(uint32_t a, uint32_t b) { return keys_sent_as(a) == keys_sent_as(b); }

bool keys_consume_own_event(uint32_t vk_code, uint8_t down) {
    w_assert(vk_code < sizeof(self.device.vks_down));
    std::lock_guard<std::mutex> lock(self.mutex);
    sent_events_prune(self.clock_ms(), 0);
    bool removed = false;
    for (size_t i = self.sent_events.size(); i-- > 0;) {
        const sent_event& e = self.sent_events[i];
        if (is_same_key(e.vk, vk_code) && e.down == (down ? 1 : 0)) {
            self.sent_events.erase(self.sent_events.begin() + (ptrdiff_t)i);
            removed = true;
        }
    }
    return removed;
}

uint32_t keys_vk_to_scan_code(uint32_t vk) {
    switch (vk) {
    case 0x13: return 0x45;   // VK_PAUSE
    case 0x2C: return 0x137;  // VK_SNAPSHOT
    case 0x5B: return 0x15B;  // VK_LWIN
    case 0x5C: return 0x15C;  // VK_RWIN
    case 0x60: return 0x52;   // VK_NUMPAD0
    case 0x61: return 0x4F;
    case 0x62: return 0x50;
    case 0x63: return 0x51;
    case 0x64: return 0x4B;
    case 0x65: return 0x4C;
    case 0x66: return 0x4D;
    case 0x67: return 0x47;
    case 0x68: return 0x48;
    case 0x69: return 0x49;   // VK_NUMPAD9
    case 0x6A: return 0x37;   // VK_MULTIPLY
    case 0x6B: return 0x4E;   // VK_ADD
    case 0x6D: return 0x4A;   // VK_SUBTRACT
    case 0x6E: return 0x53;   // VK_DECIMAL
    case 0x6F: return 0x135;  // VK_DIVIDE
    case 0x90: return 0x145;  // VK_NUMLOCK
    case 0xA0: return 0x2A;   // VK_LSHIFT
    case 0xA1: return 0x136;  // VK_RSHIFT
    case 0xA2: return 0x1D;   // VK_LCONTROL
    case 0xA3: return 0x11D;  // VK_RCONTROL
    case 0xA4: return 0x38;   // VK_LMENU
    case 0xA5: return 0x138;  // VK_RMENU
    default: break;
    }
    uint32_t s = map_virtual_key(vk);
    if (s == 0) return 0;
    if (is_extended_vk(vk)) s |= 0x100;
    return s;
}

uint8_t keys_vk_to_hid_usage(uint32_t vk) {
    uint32_t s = keys_vk_to_scan_code(vk);
    if (s == 0) return 0;
    // The usage table reads extended keys in their 0xE0xx form. Three keys differ from the
    // synthetic-input form: Pause is E0 45 there and Num Lock the plain 45 (the reverse of the
    // flags above), and right Shift is a plain 36.
    uint16_t code;
    if (vk == 0x13) code = 0xE045;
    else if (vk == 0x90) code = 0x45;
    else if (vk == 0xA1) code = 0x36;
    else if (s & 0x100) code = (uint16_t)(0xE000 | (s & 0xFF));
    else code = (uint16_t)s;
    return hid_usage_from_scan_code(code);
}

void keys_set_clock(uint64_t (*clock_ms)(void)) {
    std::lock_guard<std::mutex> lock(self.mutex);
    self.clock_ms = clock_ms ? clock_ms : get_ticks_ms;
}

hid_keyboard_report keys_get_report(void) {
    std::lock_guard<std::mutex> lock(self.mutex);
    return self.report;
}
