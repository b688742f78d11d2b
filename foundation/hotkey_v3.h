// Operations on the `Hotkey` record: held now or in a key-state table, text, equality, and the
// edits that build a hotkey while the user presses keys. Every edit keeps the three lists in one
// canonical order, so two hotkeys of the same parts compare equal and print the same. No state
// of its own: any thread may call, as long as no two threads change the same record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/key_names.h"
#include "proto/settings.pb.h"

// A key-state table: one byte per 16-bit key code, non-zero while the key is down.
constexpr size_t HOTKEY_KEY_STATE_TABLE_SIZE = KEY_CODE_COUNT;

// No keys, joystick buttons or hats.
bool hotkey_v3_is_empty(const morvane_hotkey_t* hotkey);
// It has parts that no input event tells of, only a look at their device: joystick buttons and
// hats, and controller keys.
bool hotkey_v3_has_polled_parts(const morvane_hotkey_t* hotkey);

// Every part is held right now (keys system-wide, controllers, joysticks); empty: false.
bool hotkey_v3_is_pressed(const morvane_hotkey_t* hotkey);
// Every key is down in `key_states` (65536 bytes) and every joystick part is held now; a
// controller key makes it false; empty: false. A code beyond the table is never down.
bool hotkey_v3_is_pressed_in(const morvane_hotkey_t* hotkey, const uint8_t* key_states);

// Writes the text ("<Not Bound>" when empty) into buf (always terminated when size > 0) and
// returns the length of the complete text, which is more than size - 1 when it was cut.
size_t hotkey_v3_to_string(char* buf, size_t size, const morvane_hotkey_t* hotkey);

// Same record, or identical encodings; false when either is null.
bool hotkey_v3_equals(const morvane_hotkey_t* a, const morvane_hotkey_t* b);

// False when the key list is full; true (unchanged) when the key is already there.
bool hotkey_v3_add(morvane_hotkey_t* hotkey, uint32_t key);
bool hotkey_v3_contains(const morvane_hotkey_t* hotkey, uint32_t key);
// Position of the key in the key list, -1 when absent.
int64_t hotkey_v3_index_of(const morvane_hotkey_t* hotkey, uint32_t key);
// Removes every occurrence; the other keys keep their order.
void hotkey_v3_remove(morvane_hotkey_t* hotkey, uint32_t key);
// Some key code of a is also in b (joystick parts do not count).
bool hotkey_v3_shares_key(const morvane_hotkey_t* a, const morvane_hotkey_t* b);

// False when the list is full or already holds an equal button (same GUID and index).
bool hotkey_v3_add_joy_button(morvane_hotkey_t* hotkey, const morvane_joy_button_t* button);
bool hotkey_v3_contains_joy_button(const morvane_hotkey_t* hotkey, const morvane_joy_button_t* button);
// A hat of the same joystick is replaced; otherwise false when the list is full.
bool hotkey_v3_add_joy_pov(morvane_hotkey_t* hotkey, const morvane_joy_pov_t* pov);

// Keeps the joystick parts and only the keys that are up in `key_states` (65536 bytes).
void hotkey_v3_without_keys_down(morvane_hotkey_t* hotkey, const uint8_t* key_states);
