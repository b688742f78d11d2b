/*
 * Makes the main loop's timed decisions from the current profile, the clock and the input and
 * activity ticks. It keeps its memory in main_timed_state and acts only through the io table.
 * main_timed_on_toggle_mute_global closes the loop when the monitor reports the mute that
 * update_afk_auto_mute asked for.
 */
#include "app/main_timed.h"

#include <algorithm>
#include <cmath>

namespace {

// Time since a tick; a tick ahead of now counts as no time.
uint64_t since(uint64_t now_ms, uint64_t tick) { return now_ms > tick ? now_ms - tick : 0; }

// The physical source ignores synthetic input, which last_input_tick may include.
uint64_t input_tick(const main_timed_inputs* in, morvane_afk_detection_source_t source) {
    return source == MORVANE_AFK_DETECTION_SOURCE_PHYSICAL_INPUT ? in->last_physical_input_tick : in->last_input_tick;
}

}  // namespace

uint64_t main_input_tick_from_32(uint64_t now_ms, uint32_t last_input_32) {
    // Example: now low bits 0x10 and last 0xFFFFFFF0 give elapsed 0x20, so the result is now minus
    // 32. It is clamped to 0 if elapsed exceeds now.
    uint32_t elapsed = (uint32_t)now_ms - last_input_32;  // modulo 2^32
    return now_ms >= elapsed ? now_ms - elapsed : 0;
}

// Example: 0.01 is -40 dB and counts; 0.001 is -60 dB and doesn't. The level > 0 guard keeps log10
// away from 0.
bool main_level_is_mic_activity(double level) { return level > 0 && 20.0 * std::log10(level) > MAIN_MIC_ACTIVITY_DB; }

void update_mic_is_inactive(main_timed_state* state, const main_timed_inputs* in, const main_timed_io* io) {
    const morvane_profile_settings_t* p = in->profile;
    uint64_t now = in->now_ms;
    // Being away matters only with no_alert_while_afk set.
    bool away = p->no_alert_while_afk && since(now, input_tick(in, p->afk_detection_source)) > p->afk_threshold_ms;
    bool inactive = !in->is_muted && p->mic_inactivity_detection != MORVANE_MIC_INACTIVITY_DETECTION_NONE &&
                    now >= in->last_mic_activity_tick && !away &&
                    now - in->last_mic_activity_tick > p->mic_inactivity_threshold_ms;
    if (inactive) {
        // Example: a 10 s threshold repeats every 10 s, and a 60 s threshold every 30 s.
        uint64_t repeat = std::min<uint64_t>(p->mic_inactivity_threshold_ms, MAIN_MIC_ALERT_REPEAT_MS);
        if (since(now, state->last_mic_alert_ms) >= repeat) {
            state->last_mic_alert_ms = now;
            io->play_mic_inactive_sfx(io->ctx);
        }
    }
    // The callback fires only on a change, not on every check.
    if (inactive != (state->is_mic_inactive != 0)) {
        bool from = state->is_mic_inactive;
        state->is_mic_inactive = inactive;
        io->mic_inactive_changed(io->ctx, from, inactive);
    }
}

void update_afk_auto_mute(main_timed_state* state, const main_timed_inputs* in, const main_timed_io* io) {
    const morvane_profile_settings_t* p = in->profile;
    if (!p->afk_auto_mute) return;
    uint64_t idle = since(in->now_ms, input_tick(in, p->afk_auto_mute_detection_source));
    uint64_t threshold = p->afk_auto_mute_threshold_ms;
    if (!in->is_toggle_mute_global_active && !in->is_muted && idle > threshold) {
        // Asked again at every check until the monitor reports the mute; one away period
        // counts once.
        if (!state->afk_mute_pending) io->count_afk_auto_mute(io->ctx);
        state->afk_mute_pending = 1;
        io->toggle_mute_global(io->ctx);
    } else if (p->afk_auto_unmute && in->is_toggle_mute_global_active && state->muted_by_afk && idle <= threshold) {
        io->toggle_mute_global(io->ctx);
        io->count_afk_auto_unmute(io->ctx);
    }
}

void main_timed_on_toggle_mute_global(main_timed_state* state, bool on) {
    // Pending is always cleared, so the next away period is counted again.
    state->muted_by_afk = on ? state->afk_mute_pending : 0;
    state->afk_mute_pending = 0;
}
