// Key codes of SDL's keyboard events: the physical key (SDL scancode) read as a Windows
// virtual-key code, the program's key data model.
#pragma once
#include <cstdint>

// Virtual-key code of an SDL scancode, with the Windows extended-key flag (the dedicated
// navigation keys, keypad Enter and divide, the right Ctrl and Alt). 0 for a key without one.
uint16_t sdl_keymap_scancode_to_vk(int scancode, bool* extended);
