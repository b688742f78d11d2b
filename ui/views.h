// The views of the main window's right pane that this file's modules draw: Overview, General,
// the profile views (Profiles, Profile settings, Select Trigger, New Profile) and Audio, with the
// level meter and the threshold markers that the first-time setup shows too. Each edits the
// window's settings copy and sends it whole (gui_send_settings) after every change.
#pragma once
#include <string>

#include "ui/gui_state.h"
#include "ui/view_rules.h"

// Makes entry `index` of the window's device list the current profile's capture device (entry 0,
// "NONE", clears it) and tells main.
void gui_select_capture_device(gui_state* gui, int index);
void gui_render_overview_view(gui_state* gui);
void gui_render_general_view(gui_state* gui);
void gui_render_profiles_view(gui_state* gui);
void gui_render_profile_settings_view(gui_state* gui);
void gui_render_select_trigger_view(gui_state* gui);
void gui_render_new_profile_view(gui_state* gui);
void gui_audio_view(gui_state* gui);

// The label "Activation Threshold" and the level meter bar of the current profile.
void gui_level_meter(gui_state* gui);
// The threshold markers under the bar, dragged along it; a drag sends the settings on release.
void gui_threshold_markers(gui_state* gui);

// The Overview's level bar of the current level: its value, text and colours, and the bar drawn
// `width` wide with the text after it (also the first-time setup's).
gui_current_value gui_prepare_current_value(gui_state* gui);
void gui_render_current_value_bar(gui_state* gui, float width);
// The first-time setup's: "Current Value: %s" above a bar 30 high across the row, same colours.
void gui_render_current_value_label_and_bar(gui_state* gui);

// The General view's IPC address box committed: trimmed, stored and sent when it is a loopback
// address or empty (the default), else refused with a message; the box then shows what is stored.
void gui_commit_ipc_addr(gui_state* gui);

// Opens Profile settings for a profile of the list: its name and trigger texts into the boxes.
void gui_open_profile_settings(gui_state* gui, size_t profile_index);
// Select Trigger left without a choice (Escape, "<").
void gui_select_trigger_clear(gui_state* gui);
// "<Add>" of the Profiles view: New Profile with the proposed name, copying the last profile.
void gui_open_new_profile(gui_state* gui);
// "Create" of New Profile: a copy of the base profile, before the last profile, with a new id;
// the current profile stays current. False (nothing changed) when the base is not in the list.
bool gui_create_profile(gui_state* gui);
// The edited profile's index, found again by its id; -1 when it is gone.
int64_t gui_profile_edit_index(gui_state* gui);
