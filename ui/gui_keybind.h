// Key-binding capture of the settings window: a capture starts on a Key of the current profile,
// collects the keys, mouse buttons, controller buttons and joystick buttons and hats pressed,
// and ends when one of them is released (or from the key-binding modal). The chord is then
// stored into the Key, found again by its profile and position, bindings that now clash with it
// are cleared (each with a notice), and the settings go to main. One capture at a time; all of
// it runs on the window thread.
#pragma once
#include <cstdint>

#include "proto/ipc.pb.h"
#include "ui/gui_state.h"
#include "ui/gui_xinput.h"

// Whether a Key's variant is one this program knows (1 to 14); a Key from an outside record may
// hold another, and is then shown as unknown and never captured into.
inline bool keybind_variant_known(pb_size_t variant) { return variant >= 1 && variant <= 14; }

// Which other bindings a new chord clears, by the target Key's variant: 0 a key group's
// push-to-talk key, 1 a secondary push-to-talk key, 2 a set-mode or swap-mode key, 3 a key
// group's push-to-mute or toggle-mute key (nothing), 4 the global push-to-mute, 5 the global
// toggle mute.
uint32_t keybind_capture_kind(pb_size_t variant);

// Starts a capture for the Key at key_index of the current profile's keys; with
// "--bind-xinput" the controllers are read too. Nothing while a capture runs, for a position
// outside the list or for a Key of an unknown variant.
void keybind_begin(gui_state* gui, uint64_t key_index);
// Ends the capture: the chord goes into the target Key when it still exists, clashing bindings
// are cleared, the settings are sent; the key-binding modal stays 100 ms longer.
void keybind_end(gui_state* gui);
// Ends the capture and leaves the target Key as it was (the modal's Cancel).
void keybind_cancel(gui_state* gui);

// A key or mouse button of the window (virtual-key code) while capturing: modifiers through
// handle_keybind_modifier, everything else through handle_keybind_vk.
void handle_keybind_key(gui_state* gui, uint16_t vk, bool down);
// Shift, Control, Alt (generic or sided) and the Windows keys. A generic code is stored as the
// side that is held. The release of a Shift, Control or Alt the chord holds ends the capture;
// the release of a Windows key does not.
void handle_keybind_modifier(gui_state* gui, uint32_t vk, bool down);
// Any other code: added on its way down (at most 10 keys), its release ends the capture when
// the chord holds it.
void handle_keybind_vk(gui_state* gui, uint32_t vk, bool down);
// A controller keystroke: only the pad keys with a button bit count (not the triggers or the
// stick directions).
void handle_keybind_xinput(gui_state* gui, const xinput_message* msg);
// Joystick buttons (at most 3) and hats that main forwards while capturing. With "--bind-xinput"
// those of a joystick classed as a gamepad are dropped: its buttons come as controller keys. A
// hat chord is taken by pushing the hat to a direction (a diagonal too) and letting it go.
void handle_keybind_joy_button(gui_state* gui, const morvane_ipc_internal_message_joy_button_event_t* msg);
void handle_keybind_joy_pov(gui_state* gui, const morvane_ipc_internal_message_joy_pov_event_t* msg);

// Once per turn of the window's loop: the controller keystrokes since the last turn.
void keybind_poll_controllers(gui_state* gui);

// Clears a binding that now clashes: a notice "WARNING: "<name>" is no longer bound." for 5 s,
// the has-key flag off, the Hotkey emptied.
void keybind_unbind(gui_state* gui, const morvane_profile_settings_t* ps, morvane_key_t* key);

// The window thread's end: a capture still running is dropped, the controllers are let go.
void keybind_deinit(gui_state* gui);

// Whether the left-hand key of a modifier is held, for the generic codes (tests replace it;
// null restores the system's key state).
void keybind_set_key_reader(bool (*is_down)(uint32_t vk));
