// The first-time setup of the settings window (view 16): four steps that fill the whole window.
// 0: pick a microphone and see that it works; 1: choose one of four ways of using it; 2: bind the
// one key that way needs; 3: try it out. Every step edits the window's settings copy and sends it,
// so the engine runs with the choices while the wizard is open, and records a statistics event.
// The steps' actions and texts need no display and are here too.
#pragma once
#include <cstdint>
#include <string>

#include "proto/settings.pb.h"
#include "ui/gui_state.h"

// Draws the wizard's current step into the current pane (window thread).
void gui_first_time_setup(gui_state* gui);

// ---- Rules and actions --------------------------------------------------------------------------

// The four ways of step 1: UI texts of the title and description, the activation mode step 2 sets,
// the variant of the Key it binds and the UI texts of step 2's title and instruction.
struct gui_fts_choice {
    int title, description;
    morvane_activation_mode_t mode;
    pb_size_t variant;
    int pick_title, pick_text;
};
inline constexpr uint32_t GUI_FTS_CHOICES = 4;
extern const gui_fts_choice gui_fts_choices[GUI_FTS_CHOICES];

// The first Key of the variant in the current profile; when there is none, a new one (a new key
// group for a push-to-talk Key, else an empty binding) is appended and the settings are sent.
// Variants 2 to 9 are a broken invariant.
morvane_key_t* first_time_setup_key(gui_state* gui, pb_size_t variant);
// Whether the binding holds a key, a joystick button or a hat (step 2 may then go on).
bool gui_fts_bound(const morvane_hotkey_t* hotkey);
// Step 3's first text for the chosen way, with the binding of the Key it names (at most 127
// characters of the formatted text).
std::string gui_fts_try_text(uint32_t choice, morvane_profile_settings_t* ps);

// The buttons: step 0's "Yes, I see it move" / "Continue Anyway", a click on a way, step 2's
// "Continue" (the mode is set and sent), step 3's "Finish" (back to the remembered view).
void gui_fts_mic_confirmed(gui_state* gui);
void gui_fts_choose(gui_state* gui, uint32_t choice);
void gui_fts_key_confirmed(gui_state* gui);
void gui_fts_finish(gui_state* gui);

// Where the statistics events go (tests); null restores stats_push_event_kind.
void gui_fts_set_stats(void (*push)(pb_size_t kind));
