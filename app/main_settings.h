// The main thread's settings record changing hands: the one step that gives every copy holder
// the record (apply), a new record from a client, another current profile, automatic profile
// switching, and the settings window's edits of the profile list.
#pragma once
#include <cstddef>
#include <cstdint>

#include "proto/settings.pb.h"

// The monitor and the hook thread are configured with the settings, every client gets
// settings_changed, and the statistics take their copy.
void main_apply_settings(void);

// A new record from a client (already checked): replaces the current one unless it is equal,
// switches profile when the current profile's id differs, then applies. The caller keeps
// `incoming`.
void on_settings_changed(const morvane_settings_t* incoming);

// Makes the profile at new_index current (both indices below profiles_count): applies and tells
// every client profile_changed.
void on_profile_changed(size_t prev_index, size_t new_index);

// Whether automatic switching runs: while the settings window runs, as it says (it publishes the
// settings' switch and pauses it while the user edits profiles); without the window, as the
// settings' auto_profile_switch says.
bool main_auto_switch_allowed(void);

// While allowed: the profile that the foreground window and the running programs select becomes
// current.
void auto_switch_profile(void);

// The settings window's edits of the current profile's device and of the profile list; requests
// that name no valid profile are ignored.
void main_select_capture_device(const char* device_name, const char* device_uuid);
void main_move_profile(int32_t from_index, int32_t to_index);
void main_delete_profile(uint64_t index);
