#include "engine/monitor_io.h"

#include "engine/keys.h"
#include "engine/meter.h"
#include "engine/sfx.h"
#include "foundation/cli_args.h"
#include "foundation/hotkey_v3.h"
#include "foundation/settings_v3.h"
#include "foundation/stats.h"

namespace {

// The meter gives 0 for a level that is not fresh and for a capture thread that has stopped.
float get_peak(monitor_engine* m) { return meter_get_peak(m->meter); }
float get_capture_peak(monitor_engine* m) { return meter_get_capture_peak(m->meter); }
bool is_muted(monitor_engine* m) { return meter_is_muted(m->meter); }
void set_muted(monitor_engine* m, bool muted) { meter_set_muted(m->meter, muted); }
void send_hotkey_down(monitor_engine*, const morvane_hotkey_t* hotkey) { keys_send_hotkey_down(hotkey); }
void send_hotkey_up(monitor_engine*, const morvane_hotkey_t* hotkey) { keys_send_hotkey_up(hotkey); }
void refresh_device(monitor_engine*) { keys_refresh_device(); }
bool uses_input_device(monitor_engine* m) { return settings_v3_uses_input_device(m->settings); }
bool is_hotkey_pressed(monitor_engine*, const morvane_hotkey_t* hotkey) { return hotkey_v3_is_pressed(hotkey); }
void play_sound(monitor_engine* m, uint32_t slot) {
    if (slot < SFX_SLOT_COUNT) sfx_play(&m->sounds[slot]);
}

void count(monitor_engine*, monitor_stat stat) {
    switch (stat) {
        case MONITOR_STAT_ptt_press: stats_count_ptt_press(); break;
        case MONITOR_STAT_extra_trigger: stats_count_extra_trigger(); break;
        case MONITOR_STAT_push_to_mute: stats_count_push_to_mute(); break;
        case MONITOR_STAT_push_to_mute_global: stats_count_push_to_mute_global(); break;
        case MONITOR_STAT_toggle_mute: stats_count_toggle_mute(); break;
        case MONITOR_STAT_toggle_mute_global: stats_count_toggle_mute_global(); break;
    }
}

}  // namespace

monitor_io monitor_io_real(void) {
    monitor_io io{};
    io.get_peak = get_peak;
    io.get_capture_peak = get_capture_peak;
    io.is_muted = is_muted;
    io.set_muted = set_muted;
    io.send_hotkey_down = send_hotkey_down;
    io.send_hotkey_up = send_hotkey_up;
    io.refresh_device = refresh_device;
    io.uses_input_device = uses_input_device;
    io.is_hotkey_pressed = is_hotkey_pressed;
    io.play_sound = play_sound;
    io.count = count;
    return io;
}

void monitor_io_apply_cli_options(monitor_engine* m) {
    const cli_args* args = cli_args_get();
    m->debug_keys = args->debug_keys;
    m->refresh_ext_input_on_timer = args->refresh_ext_input_on_timer;
}
