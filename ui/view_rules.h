// Rules of the main window's views that need no display: the decibel scale of the level widgets
// and its inverse, the level meter's bands, the threshold markers, which audio controls a mode
// enables, the Overview's level bar, the names shown for stored enum values, the profile list's
// order while a row is dragged and which rows move, the name proposed for a new profile, the IPC
// address a user may store, and text copies that never split a UTF-8 character.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/settings.pb.h"
#include "ui/gui_rules.h"

// ---- Decibel scale -------------------------------------------------------------------------------

// The level widgets span -50 dB (left end) to 0 dB (right end).
inline constexpr double GUI_METER_DB_RANGE = 50.0;

// Position of a linear value on the scale: 20 log10(x) + 50, clamped to 0..50 (0 for x <= 0).
double gui_meter_pos(double x);
// Pixel offset of a linear value on a bar `width` wide.
float gui_meter_offset(double x, float width);
// The linear value at a pixel offset of a bar `width` wide (the offset clamped to the bar):
// 10^((offset / width x 50 - 50) / 20).
double gui_meter_value_at(float offset, float width);

// ---- Level meter and threshold markers ---------------------------------------------------------

inline constexpr gui_rgba GUI_METER_GREEN = {66, 133, 66, 255};
inline constexpr gui_rgba GUI_METER_YELLOW = {111, 111, 66, 255};
inline constexpr gui_rgba GUI_METER_RED = {133, 66, 66, 255};
inline constexpr gui_rgba GUI_MARKER_GREEN = {40, 204, 40, 255};    // (50, 255, 50) x 0.8
inline constexpr gui_rgba GUI_MARKER_YELLOW = {176, 176, 70, 255};  // (220, 220, 88) x 0.8
inline constexpr float GUI_MARKER_SIZE = 17.0f;

// One filled span of the bar, as offsets from its left edge.
struct gui_meter_band {
    float x0, x1;
    gui_rgba colour;
    bool operator==(const gui_meter_band&) const = default;
};
// The bands of the level meter in drawing order: the darkened background (green, red up to the
// activation threshold, yellow between a lower deactivation threshold and it), then the level
// (red below the threshold that releases, yellow between the thresholds, green above the
// activation threshold; nothing at or below -49.99 dB). A disabled meter halves every colour.
std::vector<gui_meter_band> gui_level_meter_bands(const morvane_profile_settings_t& ps, double level, float width,
                                                  bool enabled);

// A marker's centre while it is dragged: the pointer clamped to the bar.
float gui_marker_drag_centre(float pointer_x, float bar_left, float width);
// Whether a dragged threshold is to be stored over the stored one.
bool gui_threshold_differs(double stored, double dragged);
// Whether two markers centred there overlap (the lower one is then drawn under the other).
bool gui_markers_overlap(float centre_a, float centre_b);

// ---- Audio controls by mode --------------------------------------------------------------------

// The thresholds, the deactivation option and the release delay matter only in voice activity
// and the two tap modes.
bool gui_mode_uses_voice(uint32_t activation_mode);
bool gui_mode_is_tap(uint32_t activation_mode);

struct gui_audio_rules {
    bool voice_controls;         // thresholds, markers, deactivation checkbox, release delay
    bool consume_key;            // "Consume PTT Key"
    bool activation_window;      // the activation-window block
    bool window_length;          // its slider (the block enabled and the window on)
    bool window_note;            // "Activation Window has no effect ..."
    bool deact_warning;          // the deactivation threshold lies above the activation one
    bool device_error;           // the chosen device is not connected
};
gui_audio_rules gui_audio_rules_for(const morvane_profile_settings_t& ps, int device_index, bool device_exists);

// "Release Delay: 0.50 s" and "Activation Window: 0.50 s" (UI text with a %0.2f of seconds).
std::string gui_seconds_text(int text_key, uint32_t ms);

// The range of the release-delay and activation-window sliders, in milliseconds.
inline constexpr int GUI_DELAY_SLIDER_MAX_MS = 5000;

// ---- Names of stored values --------------------------------------------------------------------

// The name of a stored value, or "Unknown (<n>)" for a value outside the list (a record from an
// old or foreign client): such a record is shown, never fatal.
inline constexpr int GUI_ACTIVATION_MODE_COUNT = 5;
std::string gui_activation_mode_name(uint32_t mode);  // "Voice Activity" ... "Open Mic to PTT"
std::string gui_choice_name(const int* text_keys, int count, uint32_t value);

// ---- Overview level bar ------------------------------------------------------------------------

inline constexpr float GUI_LEVEL_BAR_MAX = 50000000.0f;
struct gui_current_value {
    float bar;  // 0 to GUI_LEVEL_BAR_MAX
    std::string text;
    bool has_bar_colour;  // else the style's own
    gui_rgba bar_colour;
    bool has_text_colour;
    gui_rgba text_colour;
};
gui_current_value gui_current_value_for(double current_value, bool is_muted, uint32_t aggregate_state);

// ---- Profiles ----------------------------------------------------------------------------------

bool gui_is_default_profile(const morvane_profile_t* profile);
// A row can be dragged and dropped on when its profile is not the Default one and the row is not
// the only other one.
bool gui_profile_row_movable(size_t row, size_t profiles_count, bool is_default);
// Profile index shown on each row: the list's order, except during a drag between two rows of the
// list, where the dragged profile shows on the row under the pointer.
std::vector<size_t> gui_profile_display_order(size_t profiles_count, bool drag_active, size_t from, size_t to);
// "New Profile <n>" with the smallest n from 1 that names no profile.
std::string gui_new_profile_name(const morvane_settings_t* settings);

// ---- Texts -------------------------------------------------------------------------------------

// Copies `src` into dst[size], cut to fit before the first UTF-8 character that would not fit
// whole; always terminated.
void gui_copy_text(char* dst, size_t size, const char* src);
// Trims blanks at both ends in place (the text moves to the buffer's start); true when it changed.
bool gui_trim_buffer(char* buf);

// What committing the IPC address box does. An empty address stores the default; only loopback
// addresses with a fixed port may be stored (the endpoint answers anyone who can reach it,
// unauthenticated; a port the system picks could be found by no client).
struct gui_ipc_addr_result {
    bool store;
    std::string error;  // why it was not stored
};
gui_ipc_addr_result gui_ipc_addr_check(const char* trimmed);
