/*
 * Edits, compares and prints hotkeys made of keyboard keys, controller buttons and hat directions.
 * Every add keeps all three arrays sorted through hotkey_sort. Two hotkeys with the same parts
 * therefore hold them in the same order, which lets hotkey_v3_equals compare their encoded bytes.
 * The text form joins part names with "-" into the caller's buffer, and like snprintf it returns
 * the full length even when the text is cut.
 */
#include "foundation/hotkey_v3.h"
#include "foundation/hotkey_v3_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <pb_encode.h>

#include "foundation/key_names.h"
#include "foundation/morvane_pb.h"
#include "foundation/w_log.h"
#include "foundation/xinput_keys.h"

namespace {

// The limits come from the generated message's array sizes, so they follow the schema.
constexpr size_t HOTKEY_MAX_KEYS = pb_arraysize(morvane_hotkey_t, keys);
constexpr size_t HOTKEY_MAX_JOY_BUTTONS = pb_arraysize(morvane_hotkey_t, joy_buttons);
constexpr size_t HOTKEY_MAX_JOY_POVS = pb_arraysize(morvane_hotkey_t, joy_povs);

// Sort rank of a key: the modifiers first (control, shift, alt, Windows), then every other key
// by its code.
uint64_t key_sort_rank(uint32_t key) {
    switch (key) {
        case 0xA2: return 50;  // LCTRL
        case 0xA3: return 51;  // RCTRL
        case 0x11: return 52;  // CTRL
        case 0xA0: return 60;  // LSHIFT
        case 0xA1: return 61;  // RSHIFT
        case 0x10: return 62;  // SHIFT
        case 0xA4: return 70;  // LALT
        case 0xA5: return 71;  // RALT
        case 0x12: return 72;  // ALT
        case 0x5B: return 80;  // LWIN
        case 0x5C: return 81;  // RWIN
        // The offset puts every other key above the modifier ranks 50-81, so 0x41 ranks 0x1000040.
        // The 64-bit type keeps a key near UINT32_MAX from wrapping below them.
        default: return (uint64_t) key + 0xFFFFFF;
    }
}

// Negative, zero or positive as a's GUID sorts before, with or after b's (unsigned bytes from
// the first, which is the order of the two big-endian 64-bit halves).
int guid_compare(const morvane_joy_id_t* a, const morvane_joy_id_t* b) {
    return memcmp(a->guid, b->guid, sizeof a->guid);
}

bool joy_button_less(const morvane_joy_button_t& a, const morvane_joy_button_t& b) {
    w_assert(a.has_joy_id);
    w_assert(b.has_joy_id);
    int c = guid_compare(&a.joy_id, &b.joy_id);
    if (c != 0) return c < 0;
    return a.button_index < b.button_index;
}

bool joy_pov_less(const morvane_joy_pov_t& a, const morvane_joy_pov_t& b) {
    w_assert(a.has_joy_id);
    w_assert(b.has_joy_id);
    int c = guid_compare(&a.joy_id, &b.joy_id);
    if (c != 0) return c < 0;
    if (a.hat_index != b.hat_index) return a.hat_index < b.hat_index;
    // Direction is the last tie-break and is compared by its enum value.
    return morvane_pb_enum_value(a.direction) < morvane_pb_enum_value(b.direction);
}

void hotkey_sort(morvane_hotkey_t* h) {
    // Equal ranks occur only for equal codes, so an unstable sort still gives one order.
    std::sort(h->keys, h->keys + h->keys_count,
              [](uint32_t a, uint32_t b) { return key_sort_rank(a) < key_sort_rank(b); });
    std::sort(h->joy_buttons, h->joy_buttons + h->joy_buttons_count, joy_button_less);
    std::sort(h->joy_povs, h->joy_povs + h->joy_povs_count, joy_pov_less);
}

// Formats one part of the text at `len` (after a "-" unless it is the first part) and returns
// the new length of the complete text; writes only what fits and keeps the buffer terminated.
__attribute__((format(printf, 4, 5))) size_t append_part(char* buf, size_t size, size_t len, const char* format, ...) {
    // Take buf "AB" (len 2) and size 6: the dash goes at 2 and len becomes 3. vsnprintf then
    // writes "CD" and a terminator into the 3 bytes left and returns 5, so the result is 8.
    if (len > 0) {
        // The dash is written only when it and a terminator both fit, but len counts it anyway, so
        // the returned length stays exact.
        if (len + 1 < size) {
            buf[len] = '-';
            buf[len + 1] = '\0';
        }
        len++;
    }
    va_list args;
    va_start(args, format);
    // Once len reaches size nothing more is written, and the null-buffer call only measures.
    int rc = len < size ? vsnprintf(buf + len, size - len, format, args) : vsnprintf(nullptr, 0, format, args);
    va_end(args);
    w_assert(rc > 0);
    return len + (size_t) rc;
}

}  // namespace

bool hotkey_v3_is_empty(const morvane_hotkey_t* hotkey) {
    return hotkey->keys_count == 0 && hotkey->joy_buttons_count == 0 && hotkey->joy_povs_count == 0;
}

bool hotkey_v3_has_polled_parts(const morvane_hotkey_t* hotkey) {
    if (hotkey->joy_buttons_count > 0 || hotkey->joy_povs_count > 0) return true;
    for (pb_size_t i = 0; i < hotkey->keys_count; i++)
        if (hotkey_v3_is_controller_key(hotkey->keys[i])) return true;
    return false;
}

size_t hotkey_v3_to_string(char* buf, size_t size, const morvane_hotkey_t* hotkey) {
    // The buffer starts terminated so that a cut or empty result is still a string. A size of 0
    // writes nothing and only measures.
    if (size > 0) buf[0] = '\0';
    if (hotkey_v3_is_empty(hotkey)) return append_part(buf, size, 0, "%s", "<Not Bound>");
    size_t len = 0;
    for (pb_size_t i = 0; i < hotkey->keys_count; i++) {
        uint32_t key = hotkey->keys[i];
        // Controller keys are named from the XInput table, and all other keys from the keyboard
        // table.
        const char* name = hotkey_v3_is_controller_key(key) ? xinput_keys_vk_to_name(key) : key_names_vk_to_name(key);
        len = append_part(buf, size, len, "%s", name);
    }
    for (pb_size_t i = 0; i < hotkey->joy_buttons_count; i++) {
        const morvane_joy_button_t* joy = &hotkey->joy_buttons[i];
        w_assert(joy->has_joy_id);
        // Button and hat indexes are stored from 0 and shown from 1.
        len = append_part(buf, size, len, "Button %u (%s)", joy->button_index + 1, joy->joy_id.name);
    }
    for (pb_size_t i = 0; i < hotkey->joy_povs_count; i++) {
        const morvane_joy_pov_t* joy = &hotkey->joy_povs[i];
        w_assert(joy->has_joy_id);
        len = append_part(buf, size, len, "POV %u %s (%s)", joy->hat_index + 1,
                          morvane_hat_direction_short_name((uint32_t) morvane_pb_enum_value(joy->direction)), joy->joy_id.name);
    }
    return len;
}

bool hotkey_v3_equals(const morvane_hotkey_t* a, const morvane_hotkey_t* b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    // Sorted parts make equal hotkeys encode to equal bytes, so the byte compare decides equality.
    // A failed encode on either side gives false.
    uint8_t a_buf[2048], b_buf[2048];
    pb_ostream_t a_stream = pb_ostream_from_buffer(a_buf, sizeof a_buf);
    pb_ostream_t b_stream = pb_ostream_from_buffer(b_buf, sizeof b_buf);
    bool a_ok = pb_encode(&a_stream, MORVANE_HOTKEY_FIELDS, a);
    bool b_ok = pb_encode(&b_stream, MORVANE_HOTKEY_FIELDS, b);
    w_assert(a_stream.bytes_written < sizeof(a_buf));
    w_assert(b_stream.bytes_written < sizeof(b_buf));
    return a_ok && b_ok && a_stream.bytes_written == b_stream.bytes_written &&
           memcmp(a_buf, b_buf, a_stream.bytes_written) == 0;
}

bool hotkey_v3_add(morvane_hotkey_t* hotkey, uint32_t key) {
    // The capacity is checked before the duplicate test, so even a key already present returns
    // false on a full hotkey.
    if (hotkey->keys_count >= HOTKEY_MAX_KEYS) return false;
    // A duplicate key returns true unchanged, unlike a duplicate button, which returns false.
    if (hotkey_v3_contains(hotkey, key)) return true;
    hotkey->keys[hotkey->keys_count++] = key;
    hotkey_sort(hotkey);
    return true;
}

bool hotkey_v3_contains(const morvane_hotkey_t* hotkey, uint32_t key) { return hotkey_v3_index_of(hotkey, key) >= 0; }

int64_t hotkey_v3_index_of(const morvane_hotkey_t* hotkey, uint32_t key) {
    for (pb_size_t i = 0; i < hotkey->keys_count; i++) {
        if (hotkey->keys[i] == key) return (int64_t) i;
    }
    return -1;
}

void hotkey_v3_remove(morvane_hotkey_t* hotkey, uint32_t key) {
    // std::remove drops every copy of the key and keeps the others in order, so no re-sort is
    // needed.
    uint32_t* end = std::remove(hotkey->keys, hotkey->keys + hotkey->keys_count, key);
    hotkey->keys_count = (pb_size_t) (end - hotkey->keys);
}

bool hotkey_v3_shares_key(const morvane_hotkey_t* a, const morvane_hotkey_t* b) {
    for (pb_size_t i = 0; i < a->keys_count; i++) {
        if (hotkey_v3_contains(b, a->keys[i])) return true;
    }
    return false;
}

bool hotkey_v3_add_joy_button(morvane_hotkey_t* hotkey, const morvane_joy_button_t* button) {
    if (hotkey->joy_buttons_count >= HOTKEY_MAX_JOY_BUTTONS) return false;
    if (hotkey_v3_contains_joy_button(hotkey, button)) return false;
    hotkey->joy_buttons[hotkey->joy_buttons_count++] = *button;
    hotkey_sort(hotkey);
    return true;
}

bool hotkey_v3_contains_joy_button(const morvane_hotkey_t* hotkey, const morvane_joy_button_t* button) {
    for (pb_size_t i = 0; i < hotkey->joy_buttons_count; i++) {
        if (morvane_joy_button_equal(&hotkey->joy_buttons[i], button)) return true;
    }
    return false;
}

bool hotkey_v3_add_joy_pov(morvane_hotkey_t* hotkey, const morvane_joy_pov_t* pov) {
    // Each controller keeps one hat entry. A pov from a controller already present replaces that
    // entry, even for another hat index, and the count does not grow. The limit only applies to a
    // new controller.
    for (pb_size_t i = 0; i < hotkey->joy_povs_count; i++) {
        if (morvane_joy_id_equal(&hotkey->joy_povs[i].joy_id, &pov->joy_id)) {
            hotkey->joy_povs[i] = *pov;
            hotkey_sort(hotkey);
            return true;
        }
    }
    if (hotkey->joy_povs_count >= HOTKEY_MAX_JOY_POVS) return false;
    hotkey->joy_povs[hotkey->joy_povs_count++] = *pov;
    hotkey_sort(hotkey);
    return true;
}

void hotkey_v3_without_keys_down(morvane_hotkey_t* hotkey, const uint8_t* key_states) {
    // The joystick parts are kept, and the keys are rebuilt from those not down. For example, CTRL
    // and A with CTRL held leave only A.
    morvane_hotkey_t up = *hotkey;
    up.keys_count = 0;
    for (pb_size_t i = 0; i < hotkey->keys_count; i++) {
        if (!hotkey_v3_table_is_down(key_states, hotkey->keys[i])) hotkey_v3_add(&up, hotkey->keys[i]);
    }
    *hotkey = up;
}
