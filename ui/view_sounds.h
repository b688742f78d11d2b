// The Sound Effects view of the settings window: one row per sound slot of the current profile
// (switch, "Play" or "None", "Configure"), and the row itself, which the Mic Inactivity Alert
// view uses too. The rules of a row need no display and are here too.
#pragma once
#include <cstdint>

#include "proto/settings.pb.h"
#include "ui/gui_state.h"

// Draws the view into the current pane (window thread).
void gui_render_sound_effects_view(gui_state* gui);

// One sound row: the switch with the label; while it is on, "Play" (or "None") and "Configure",
// which opens the sound modal for the slot of the current profile. presence is the record's
// presence flag (null when the sound is always present).
void gui_render_sound_row(gui_state* gui, const char* label, bool* presence, morvane_sound_t* sound, uint32_t slot,
                          bool has_builtin);

// ---- Rules --------------------------------------------------------------------------------------

// The rows in drawing order: UI text key of the label and slot.
struct gui_sound_row_def {
    int label;
    uint32_t slot;
};
inline constexpr int GUI_SOUND_ROWS = 16;
extern const gui_sound_row_def gui_sound_rows[GUI_SOUND_ROWS];

// The switch was turned: `enabled` follows; an absent record comes into being with volume 0.5.
void gui_sound_set_enabled(bool* presence, morvane_sound_t* sound, bool enabled);

// What the second column of a row shows.
enum gui_sound_play_column : uint32_t {
    GUI_SOUND_COLUMN_EMPTY = 0,  // the sound is off
    GUI_SOUND_COLUMN_PLAY = 1,   // a built-in sound or a file
    GUI_SOUND_COLUMN_NONE = 2,   // nothing to play
};
gui_sound_play_column gui_sound_play_column_for(const morvane_sound_t* sound, bool has_builtin);
