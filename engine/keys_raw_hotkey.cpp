/*
 * Tests each physical device's key table, under the table's mutex, for every key of the hotkey
 * being held.
 */
#include "engine/keys_raw.h"
#include "foundation/hotkey_v3.h"

bool keys_raw_hotkey_down_on_physical(const morvane_hotkey_t* hotkey) {
    return keys_raw_any_physical(
        [](const uint8_t* key_states, const void* arg) {
            return hotkey_v3_is_pressed_in(static_cast<const morvane_hotkey_t*>(arg), key_states);
        },
        hotkey);
}
