// The hotkey of the old MessagePack settings format: up to 10 key codes and their count, 44
// bytes little-endian in the file. Read only to convert old settings files.
#pragma once
#include <cstddef>
#include <cstdint>

#include "proto/settings.pb.h"

inline constexpr size_t HOTKEY_V2_MAX_KEYS = 10;
inline constexpr size_t HOTKEY_V2_ENCODED_SIZE = 44;  // 10 x u32 keys, u32 count

// Modifier bits of the oldest formats' packed hotkey value (high 16 bits).
enum : uint32_t {
    HOTKEY_V2_MOD_ALT = 1,
    HOTKEY_V2_MOD_CONTROL = 2,
    HOTKEY_V2_MOD_SHIFT = 4,
    HOTKEY_V2_MOD_WIN = 8,
};

struct HotkeyV2 {
    uint32_t keys[HOTKEY_V2_MAX_KEYS];  // only the first `count` are used
    uint32_t count;                     // 0 = not bound
};

// False when 10 keys are in use (unchanged); true when the key is already there (unchanged);
// else appends it and keeps the keys in hotkey order (modifiers first, then by code).
bool hotkey_v2_add(HotkeyV2* hotkey, uint32_t key);
// The packed value of formats 0 and 1: key code in the low 16 bits, modifier bits in the
// high 16 bits; a key code of 0 gives a hotkey that is not bound.
HotkeyV2 hotkey_v2_from_packed(uint32_t packed);
// The 44-byte binary form as stored (keys in their stored order; a count above 10 reads as 10).
HotkeyV2 hotkey_v2_from_bytes(const uint8_t bytes[HOTKEY_V2_ENCODED_SIZE]);
// The same keys in the same order, no joystick parts.
morvane_hotkey_t hotkey_v3_from_v2(const HotkeyV2* hotkey);
