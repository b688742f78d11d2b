// Key output: presses and releases the push-to-talk keys in whatever program has the focus, on
// one of three routes: VIRTUAL (synthetic input into the X session), FAKER (the FakerInput
// virtual HID keyboard) or DORVIK (the Dorvik serial key device). The device routes keep one
// HID keyboard report and remember which keys they hold and which transitions they sent, so that
// the hooks can tell the echo of the program's own device input from the user's keys.
//
// Threads: the voice monitor switches the route, presses, releases and refreshes; the hook
// thread asks `keys_is_vk_down` and `keys_consume_own_event`; main calls init and deinit.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/hid_report.h"
#include "platform/synthetic_input.h"  // own_input_marker
#include "proto/settings.pb.h"

struct keys_input_method_args {
    uint32_t method;  // morvane_input_method_t
    const char* id;   // FAKER: the FakerInput node (faker_get_path); DORVIK: the port (dorvik_get_port); else null
};

// The key codes of a chord and how it prints in the log. Joystick parts are never sent; a chord
// with neither keys nor joystick parts is ignored.
struct keys_chord {
    const uint32_t* codes;
    size_t count;
    size_t joystick_parts;
    const char* text;
};

void keys_init(void);
// Releases what the route holds, but the keys the user holds as well, as the server tells (the
// hook thread, which publishes them, has ended by then); those stay down for the key guardian.
void keys_deinit(void);

// A switch to another route (or another device node) releases what the old one holds, but the
// keys the user holds as well, as the hook thread last published them (platform/async_key_state):
// no server round trip on the engine's path.
void keys_set_input_method(const keys_input_method_args* args);
uint32_t keys_get_input_method(void);

// Press or release the key codes of a hotkey on the current route.
void keys_send_hotkey_down(const morvane_hotkey_t* hotkey);
void keys_send_hotkey_up(const morvane_hotkey_t* hotkey);
// The same for a chord given by its parts.
void keys_send_chord_down(const keys_chord* chord);
void keys_send_chord_up(const keys_chord* chord);

// Writes the current report to the open device again (no log line).
void keys_refresh_device(void);

// Own device-route input is recorded under the code its echo reaches the hooks with: a generic
// modifier code (VK_SHIFT, VK_CONTROL, VK_MENU) under its left-hand key's code. Asked with a
// generic code, both functions match either side.
uint8_t keys_is_vk_down(uint32_t vk_code);
// Whether the key output itself holds the key: pressed through the current route and not
// released since (the synthetic route's own presses, or the device route's report), a generic
// modifier code matching either side. Another connection's synthetic keys (the grab's copies of
// the user's keys) are not the output's.
bool keys_output_holds(uint32_t vk_code);
// The user let go of the key and the release reached the focused program. X keeps one down bit
// per key, so whatever the synthetic route held of it went up at the window with the user's key;
// but the XTEST device keeps its own hold of it, and the server drops a later synthetic press of
// a key that device holds. That hold is released now (the window sees nothing of it) and
// forgotten. Nothing happens for a key the synthetic route does not hold as that very key
// (keys_same_key): a let-go of the right Control leaves the left one a generic VK_CONTROL went
// out as.
void keys_user_let_go(uint32_t vk_code);
// The key a code goes out as on every route (synthetic input and the device report): a generic
// modifier code (VK_SHIFT, VK_CONTROL, VK_MENU) as its left-hand key, any other code as itself.
uint32_t keys_sent_as(uint32_t vk);
// Whether two codes are the same key as they go out (a generic modifier code and its left-hand
// code are; its right-hand code is another key).
bool keys_same_key(uint32_t a, uint32_t b);
// Transitions sent on a device route and not yet claimed stay claimable for 5 s, and at most
// the 1024 newest of them.
bool keys_consume_own_event(uint32_t vk_code, uint8_t down);

// Set-1 scan code of a key code, 0x100 marking an extended key; 0 when none. Digits, letters and
// punctuation are looked up in the user's current keyboard layout (followed while keys is
// initialised), so that their key types the character; the fixed US positions serve where the
// layout does not tell. Any thread.
uint32_t keys_vk_to_scan_code(uint32_t vk);
// USB HID usage (Keyboard/Keypad page) that the device routes send for a key code, by the same
// layout; 0 when the key has none (a device route cannot send it). Any thread.
uint8_t keys_vk_to_hid_usage(uint32_t vk);

// The millisecond clock of the sent-event record (tests); null restores get_ticks_ms.
void keys_set_clock(uint64_t (*clock_ms)(void));

// A copy of the report as last built (for tests and diagnostics).
hid_keyboard_report keys_get_report(void);
