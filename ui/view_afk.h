// The AFK Auto Mute and Mic Inactivity Alert views of the settings window: the current profile's
// away-from-keyboard mute and microphone-inactivity alert, with their detection sources and
// thresholds. The rules they follow need no display and are here too.
#pragma once
#include <cstdint>
#include <string>

#include "proto/settings.pb.h"
#include "ui/gui_state.h"

// Draw the views into the current pane (window thread).
void gui_render_afk_view(gui_state* gui);
void gui_render_mic_inactivity_view(gui_state* gui);

// ---- Shared widgets -----------------------------------------------------------------------------

// A label as wide as its text with a help mark after it; the texts (UI text keys) show under the
// row while the pointer rests on the mark.
void gui_labelled_help_row(gui_state* gui, const char* label, const char* id, const int* text_keys, int count);
// The threshold slider over a stored value in milliseconds: the value it leaves is brought into
// range and, when it differs from the stored one, stored and sent.
void gui_threshold_slider(gui_state* gui, const char* id, uint32_t* stored_ms);

// ---- Rules --------------------------------------------------------------------------------------

inline constexpr uint32_t GUI_THRESHOLD_MIN_MS = 10000;
inline constexpr uint32_t GUI_THRESHOLD_MAX_MS = 600000;
// A threshold of 10 s or less becomes 10 s, one above 10 min becomes 10 min.
uint32_t gui_threshold_clamp(uint32_t ms);
// A threshold's label (a UI text with a %d of whole seconds).
std::string gui_threshold_label(int text_key, uint32_t ms);

// Whole seconds since a tick, 0 when the tick lies after now.
uint64_t gui_seconds_since(uint64_t now, uint64_t tick);
// The entry of a detection-source combo box: "Any Input (%llus ago)" or
// "Physical Input (%llus ago)"; a stored value outside the two reads "Unknown (<n>)".
std::string gui_afk_source_text(int32_t source, uint64_t now, uint64_t last_input, uint64_t last_physical_input);
// The Detection Method combo box's header: "Disabled", or the method's name and the seconds since
// the last microphone activity ("By Activity (42s ago)").
std::string gui_mic_inactivity_header(int32_t detection, uint64_t now, uint64_t last_mic_activity);

// What is enabled below the AFK view's "Enable" and the inactivity view's Detection Method.
struct gui_afk_enables {
    bool afk_controls;           // AFK view: everything after "Enable"
    bool inactivity_controls;    // inactivity view: threshold, sound, "Don't Warn While AFK"
    bool inactivity_afk_source;  // inactivity view: its AFK source and threshold
};
gui_afk_enables gui_afk_enables_for(const morvane_profile_settings_t& ps);
