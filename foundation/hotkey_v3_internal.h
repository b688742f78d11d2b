// Small rules shared by the hotkey operations' translation units.
#pragma once
#include <cstdint>

#include "foundation/hotkey_v3.h"
#include "foundation/xinput_keys.h"

// A controller button (read from the controllers, never from a key table).
inline bool hotkey_v3_is_controller_key(uint32_t key) { return xinput_keys_vk_to_button_mask(key) != XINPUT_KEYS_NO_MASK; }

// Codes from files and IPC may exceed the table; such a code is never down.
inline bool hotkey_v3_table_is_down(const uint8_t* key_states, uint32_t key) {
    return key < HOTKEY_KEY_STATE_TABLE_SIZE && key_states[key] != 0;
}
