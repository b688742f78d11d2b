// The Hotkeys view of the settings window: one row per Key of the current profile (its name, a
// binding button that starts a capture on a left click and clears the binding on a right click,
// a delete button), the warning under a push-to-talk key that the profile's device route cannot
// send, and the "Add Action..." list. The rules it follows need no display and are here too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/settings.pb.h"
#include "ui/gui_state.h"

// Draws the view into the current pane (window thread).
void gui_render_hotkeys_view(gui_state* gui);

// Appends a copy of the Key to the profile's keys (the current profile's), keeps the window's
// per-group arrays in step for a new key group (it reads as inactive until the engine reports),
// and sends the settings.
void gui_add_key(gui_state* gui, morvane_profile_settings_t* ps, const morvane_key_t* key);

// ---- Rules --------------------------------------------------------------------------------------

// The name a Key's row shows; "unknown" for a variant outside 1 to 14.
std::string gui_hotkey_row_name(const morvane_profile_settings_t* ps, const morvane_key_t* key);
// The text of a Key's binding button ("<Not Bound>" when empty); "unknown" for a variant outside
// 1 to 14.
std::string gui_hotkey_button_text(const morvane_key_t* key);

// The warning after a push-to-talk key's row (UI text key), 0 for none: under FAKER (92) or
// DORVIK (91) a bound key the device cannot send, that is a key code without a HID usage (by the
// same layout-true mapping as the key output), F13 to F24, or any joystick button or hat.
int gui_hotkey_route_warning(const morvane_key_t* key, uint32_t input_method);

// The entries of "Add Action...": per key group (in list order) its push-to-mute, toggle-mute and
// secondary push-to-talk keys, then a new key group, then the ten single-hotkey keys. Every
// template has an empty hotkey.
struct gui_add_action {
    std::string label;
    morvane_key_t key;
};
std::vector<gui_add_action> gui_add_action_list(const morvane_profile_settings_t* ps);

// Removes the Key at `index` (nothing outside the list): a push-to-talk Key together with every
// Key of its key group; any other Key alone. Returns the index of the removed key group, or -1
// when no group went.
int64_t gui_hotkeys_remove_key(morvane_profile_settings_t* ps, size_t index);
