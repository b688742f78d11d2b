#include "foundation/hotkey_v2.h"

#include <algorithm>

namespace {

// Sort rank of a key code in a hotkey: the modifiers have fixed ranks (control, shift, alt,
// then the Windows keys), every other key sorts after them by its code.
uint64_t hotkey_v2_key_rank(uint32_t key) {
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
    }
    return (uint64_t)key + 0xFFFFFFu;
}

uint32_t read_u32_le(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

bool hotkey_v2_add(HotkeyV2* hotkey, uint32_t key) {
    if (hotkey->count >= HOTKEY_V2_MAX_KEYS) return false;
    if (std::find(hotkey->keys, hotkey->keys + hotkey->count, key) != hotkey->keys + hotkey->count) return true;
    hotkey->keys[hotkey->count++] = key;
    std::stable_sort(hotkey->keys, hotkey->keys + hotkey->count,
                     [](uint32_t a, uint32_t b) { return hotkey_v2_key_rank(a) < hotkey_v2_key_rank(b); });
    return true;
}

HotkeyV2 hotkey_v2_from_packed(uint32_t packed) {
    HotkeyV2 out = {};
    const uint32_t key = packed & 0xFFFFu;
    const uint32_t modifiers = packed >> 16;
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
