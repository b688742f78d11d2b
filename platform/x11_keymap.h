// The one map between Windows virtual-key codes (the program's key data model) and the X11
// keyboard: keysyms (what a key means) and keycodes (which key of the current keyboard map
// carries it). Mouse button codes map to X pointer buttons.
//
// `extended` is the Windows extended-key flag. It tells apart the two keys that share one
// virtual-key code: the dedicated navigation keys (extended) from the keypad's (not extended),
// Enter from keypad Enter, and the right Ctrl/Alt from the generic codes' left keys.
//
// Functions that take a display read its keyboard map (Xkb, group 0) and must be called on the
// thread that uses that connection. Nothing is cached: a changed keyboard map is seen at once.
#pragma once
#include <cstdint>

struct _XDisplay;  // Xlib's Display

// Keysym of a key code; false when the code has none. An extended flag that does not apply to
// the code is ignored.
bool x11_keymap_vk_to_keysym(uint16_t vk, bool extended, uint32_t* keysym);

// Key code and extended flag of a keysym; false when the keysym has none. Upper-case letters
// give their letter's code; the keypad digits give VK_NUMPAD0 to VK_NUMPAD9.
bool x11_keymap_keysym_to_vk(uint32_t keysym, uint16_t* vk, bool* extended);

// Keycode of the key that carries a key code in the display's current keyboard map. Falls back
// to the other reading of the extended flag and, on servers with evdev keycodes, to the key's
// fixed position (F13 to F24 and a few launch keys have no keysym in common maps).
bool x11_keymap_vk_to_keycode(struct _XDisplay* dpy, uint16_t vk, bool extended, unsigned* keycode);

// Key code and extended flag of a keycode in the display's current keyboard map. Keypad digit
// keys read as VK_NUMPAD0 to VK_NUMPAD9 and VK_DECIMAL (the Num Lock on reading).
bool x11_keymap_keycode_to_vk(struct _XDisplay* dpy, unsigned keycode, uint16_t* vk, bool* extended);

// Whether the display's keycodes are the Linux input event codes plus 8 (servers reading devices
// through evdev or libinput, and Xvfb).
bool x11_keymap_has_evdev_keycodes(struct _XDisplay* dpy);

// The two keys of a generic modifier code (0x10 Shift, 0x11 Control, 0x12 Alt): the left-hand
// and the right-hand key's codes. False for every other code.
bool x11_keymap_vk_sides(uint16_t vk, uint16_t* left, uint16_t* right);

// Mouse buttons: 0x01 left = X button 1, 0x02 right = 3, 0x04 middle = 2, 0x05 back = 8,
// 0x06 forward = 9.
bool x11_keymap_vk_is_mouse_button(uint16_t vk);
bool x11_keymap_vk_to_button(uint16_t vk, unsigned* button);
bool x11_keymap_button_to_vk(unsigned button, uint16_t* vk);
