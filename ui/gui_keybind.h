// Key-binding capture of the settings window: a capture starts on a Key of the current profile,
// collects the keys, mouse buttons and joystick buttons pressed, and ends when one of them is
// released (or from the key-binding modal); the chord is then stored into the Key, found again by
// its profile and position, and the settings go to main.
#pragma once
#include <cstdint>

#include "proto/ipc.pb.h"
#include "ui/gui_state.h"

// Starts a capture for the Key at key_index of the current profile's keys.
void keybind_begin(gui_state* gui, uint64_t key_index);
// Stores the chord into the target Key (when it still exists), sends the settings and ends the
// capture; the key-binding modal stays 100 ms longer.
void keybind_end(gui_state* gui);
// A key or mouse button (virtual-key code) pressed or released while capturing.
void handle_keybind_vk(gui_state* gui, uint16_t vk, bool down);
// Joystick buttons and hats that main forwards while capturing.
void handle_keybind_joy_button(gui_state* gui, const morvane_ipc_internal_message_joy_button_event_t* msg);
void handle_keybind_joy_pov(gui_state* gui, const morvane_ipc_internal_message_joy_pov_event_t* msg);
