// The main loop's timed decisions, every 333 ms: the system's last input brought to the 64-bit
// clock, whether the microphone counts as inactive (with its alert sound), and the
// away-from-keyboard mute and unmute. They take the clock and their inputs as arguments and act
// through a table of functions, so tests run them with a clock of their own.
#pragma once
#include <cstdint>

#include "proto/settings.pb.h"

inline constexpr uint64_t MAIN_IDLE_CHECK_INTERVAL_MS = 333;
// The inactivity alert repeats at most this often (or at the threshold, when that is shorter).
inline constexpr uint64_t MAIN_MIC_ALERT_REPEAT_MS = 30000;
// A level counts as microphone activity above this (dB, 20 x log10 of the linear level).
inline constexpr double MAIN_MIC_ACTIVITY_DB = -50.0;

// The system's last input time, a 32-bit millisecond tick that wraps every 49.7 days, as a tick
// of the 64-bit clock: the last moment before now_ms whose low 32 bits are last_input_32.
uint64_t main_input_tick_from_32(uint64_t now_ms, uint32_t last_input_32);

// Whether a level counts as microphone activity (a level of 0 never does).
bool main_level_is_mic_activity(double level);

// What the checks keep between calls.
struct main_timed_state {
    uint8_t is_mic_inactive;
    uint64_t last_mic_alert_ms;  // 0: the first alert sounds as soon as the microphone is inactive
    uint8_t afk_mute_pending;    // the global toggle mute was asked for because the user is away
    uint8_t muted_by_afk;        // the global toggle mute is on because of that request
};

struct main_timed_inputs {
    uint64_t now_ms;
    const morvane_profile_settings_t* profile;  // the current profile's
    uint8_t is_muted;                           // the capture endpoint
    uint8_t is_toggle_mute_global_active;
    uint64_t last_input_tick;
    uint64_t last_physical_input_tick;
    uint64_t last_mic_activity_tick;
};

struct main_timed_io {
    void* ctx;
    void (*play_mic_inactive_sfx)(void* ctx);
    // is_mic_inactive changed (the state already holds the new value).
    void (*mic_inactive_changed)(void* ctx, bool from, bool to);
    void (*toggle_mute_global)(void* ctx);
    void (*count_afk_auto_mute)(void* ctx);
    void (*count_afk_auto_unmute)(void* ctx);
};

// The microphone is inactive when it is not muted, the profile watches it, the user is not away
// (with "no alert while away") and no activity was seen for longer than the threshold. While
// inactive, the alert sounds at once and then every min(threshold, 30 s).
void update_mic_is_inactive(main_timed_state* state, const main_timed_inputs* in, const main_timed_io* io);

// With the profile's auto mute on: away longer than the threshold and neither muted nor toggled
// off asks for the global toggle mute (again at every check until the monitor reports it, but
// counted once); back again with auto unmute on, a toggle mute that the away mute switched on
// is switched off.
void update_afk_auto_mute(main_timed_state* state, const main_timed_inputs* in, const main_timed_io* io);

// The monitor reported the global toggle mute: it counts as the away mute's when one was asked
// for and it went on.
void main_timed_on_toggle_mute_global(main_timed_state* state, bool on);
