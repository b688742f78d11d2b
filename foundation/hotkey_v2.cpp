/*
 * Converts the hotkeys of the old settings formats into the current hotkey message. Packed values
 * and the stored 44-byte form both become a HotkeyV2. hotkey_v2_add routes each key through a
 * morvane_hotkey_t copy, so the ordering rules live only in hotkey_v3_add.
 */
#include "foundation/hotkey_v2.h"

#include <algorithm>

#include "foundation/hotkey_v3.h"

namespace {

uint32_t read_u32_le(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

// The same rules as the current hotkey's, so both keep their keys in one order.
bool hotkey_v2_add(HotkeyV2* hotkey, uint32_t key) {
    morvane_hotkey_t current = hotkey_v3_from_v2(hotkey);
    if (!hotkey_v3_add(&current, key)) return false;
    // The sorted keys are copied back, so HotkeyV2 keeps the current hotkey's order.
    for (pb_size_t i = 0; i < current.keys_count; i++) hotkey->keys[i] = current.keys[i];
    hotkey->count = current.keys_count;
    return true;
}

HotkeyV2 hotkey_v2_from_packed(uint32_t packed) {
    HotkeyV2 out = {};
    // Packed 0x00060041 gives key 0x41 and modifiers 6 (control and shift), which sorts to 0x11,
    // 0x10, 0x41.
    const uint32_t key = packed & 0xFFFFu;
    const uint32_t modifiers = packed >> 16;
    // Modifier bits with key code 0 are dropped, and the hotkey stays unbound.
    if (key == 0) return out;
    hotkey_v2_add(&out, key);
    if (modifiers & HOTKEY_V2_MOD_CONTROL) hotkey_v2_add(&out, 0x11);
    if (modifiers & HOTKEY_V2_MOD_SHIFT) hotkey_v2_add(&out, 0x10);
    if (modifiers & HOTKEY_V2_MOD_ALT) hotkey_v2_add(&out, 0x12);
    if (modifiers & HOTKEY_V2_MOD_WIN) hotkey_v2_add(&out, 0x5B);
    return out;
}

HotkeyV2 hotkey_v2_from_bytes(const uint8_t bytes[HOTKEY_V2_ENCODED_SIZE]) {
    HotkeyV2 out = {};
    for (size_t i = 0; i < HOTKEY_V2_MAX_KEYS; i++) out.keys[i] = read_u32_le(bytes + 4 * i);
    // The count follows the ten 4-byte keys, at byte 40.
    out.count = std::min<uint32_t>(read_u32_le(bytes + 40), HOTKEY_V2_MAX_KEYS);
    return out;
}

morvane_hotkey_t hotkey_v3_from_v2(const HotkeyV2* hotkey) {
    morvane_hotkey_t out = {};
    const uint32_t count = std::min<uint32_t>(hotkey->count, HOTKEY_V2_MAX_KEYS);
    static_assert(sizeof out.keys / sizeof out.keys[0] >= HOTKEY_V2_MAX_KEYS);
    for (uint32_t i = 0; i < count; i++) out.keys[i] = hotkey->keys[i];
    out.keys_count = (pb_size_t)count;
    return out;
}
