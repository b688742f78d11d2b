// The user's keyboard layout as the X session has it, followed while it changes: which key of
// the keyboard types the character of a key code. This is what the system's key-code-to-scan-code
// map gives on other platforms; key output uses it so that a HID keyboard report carries the key
// the user's layout puts the character on (on AZERTY, 'A' is the key a US keyboard calls 'Q').
//
// Only the keys that layouts move are looked up: digits, letters and the punctuation keys
// (0x30-0x39, 0x41-0x5A, 0xBA-0xC0, 0xDB-0xDF, 0xE2). Every other key keeps its place.
//
// A thread of its own listens on a private connection for keyboard-map changes (the core
// MappingNotify and Xkb's map and new-keyboard notices) and rebuilds the table in the background,
// from a fresh connection once the notices have settled. Lookups only read the table: they never
// wait on the server. Safe from any thread.
#pragma once
#include <cstdint>

// Builds the table from the display named by DISPLAY and starts following it; a second call does
// nothing. False when there is no display: lookups then answer 0.
bool keyboard_layout_init(void);
// Stops following the layout and forgets the table.
void keyboard_layout_deinit(void);

// Set-1 scan code (0x100 marking a key with the 0xE0 prefix) of the key that carries the character
// of a key code in the current layout. 0 for a key code the layout does not move, for a character
// the layout has no key for (in its first group), when the server's keycodes are not evdev's, or
// without a display.
uint32_t keyboard_layout_vk_to_scan_code(uint32_t vk);

// Number of times the table was built since init (1 after init); 0 when not following a display.
uint64_t keyboard_layout_generation(void);
