#include "engine/monitor_io.h"

#include "engine/devices.h"
#include "engine/dorvik.h"
#include "engine/faker.h"
#include "engine/keys.h"
#include "engine/meter.h"
#include "engine/sfx.h"
#include "foundation/cli_args.h"
#include "foundation/hotkey_v3.h"
#include "foundation/settings_v3.h"
#include "foundation/stats.h"
#include "platform/async_key_state.h"

namespace {

// The meter gives 0 for a level that is not fresh and for a capture thread that has stopped.
float get_peak(monitor_engine* m) { return meter_get_peak(m->meter); }
float get_capture_peak(monitor_engine* m) { return meter_get_capture_peak(m->meter); }
float replaced_meter_level(monitor_engine* m) {
    if (m->meter_replaced_type == MORVANE_METER_TYPE_PEAK_VALUE_API) return meter_get_peak(m->meter_replaced);
    if (m->meter_replaced_type == MORVANE_METER_TYPE_CAPTURE_API) return meter_get_capture_peak(m->meter_replaced);
    return 0;
}
bool is_muted(monitor_engine* m) { return meter_is_muted(m->meter); }
void set_muted(monitor_engine* m, bool muted) { meter_set_muted(m->meter, muted); }
void send_hotkey_down(monitor_engine*, const morvane_hotkey_t* hotkey) { keys_send_hotkey_down(hotkey); }
void send_hotkey_up(monitor_engine*, const morvane_hotkey_t* hotkey) { keys_send_hotkey_up(hotkey); }
void refresh_device(monitor_engine*) { keys_refresh_device(); }
bool uses_input_device(monitor_engine* m) { return settings_v3_uses_input_device(m->settings); }
// Whether the device route holds a key of the Hotkey. Its echo normally reaches the system's key
// state as well, but not always (a device whose keyboard side goes to another computer, an X
// server that leaves the device out, a port that stopped taking reports): what the engine holds
// there must count as down all the same, or the tick would never release it.
bool held_on_device(const morvane_hotkey_t* hotkey) {
    const size_t capacity = sizeof hotkey->keys / sizeof hotkey->keys[0];
    for (size_t i = 0; i < hotkey->keys_count && i < capacity; i++)
        if (hotkey->keys[i] <= 0xFFFF && keys_is_vk_down(hotkey->keys[i])) return true;
    return false;
}
// The key as the system sees it, with what the device route holds.
bool is_hotkey_pressed(monitor_engine*, const morvane_hotkey_t* hotkey) {
    return hotkey_v3_is_pressed(hotkey) || held_on_device(hotkey);
}
// On a device route the user's keys and the engine's echo both come from physical devices: only
// the hook events tell them apart there.
bool is_key_physically_down(monitor_engine* m, uint32_t vk) {
    return !settings_v3_uses_input_device(m->settings) && async_key_state_is_physically_down(vk);
}
bool output_holds(monitor_engine*, uint32_t vk) { return vk <= 0xFFFF && keys_output_holds(vk); }
void user_let_go(monitor_engine*, uint32_t vk) { keys_user_let_go(vk); }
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

// Only the stream whose level the meter type reads (each stream's packets wake the sound
// connection's thread); another number reads no level at all.
meter* meter_open(monitor_engine*, const char* name_or_uuid, uint32_t meter_type) {
    uint32_t streams = 0;
    if (meter_type == MORVANE_METER_TYPE_PEAK_VALUE_API) streams = METER_STREAM_PEAK;
    if (meter_type == MORVANE_METER_TYPE_CAPTURE_API) streams = METER_STREAM_CAPTURE;
    return meter_create_by_name_or_uuid(name_or_uuid, streams);
}
void meter_close(monitor_engine*, meter* m) { meter_destroy(m); }
bool meter_alive(monitor_engine* m) { return m->meter && !m->meter->capture_ended.load(); }
bool delivered(monitor_engine* m) { return ::meter_delivered(m->meter); }
int wake_fd(monitor_engine* m) { return ::meter_wake_fd(m->meter); }
void wake_above(monitor_engine* m, float capture_level, float peak_level) {
    ::meter_wake_above(m->meter, capture_level, peak_level);
}
void wake_band(monitor_engine* m, float capture_below, float capture_above, float peak_below, float peak_above) {
    ::meter_wake_band(m->meter, capture_below, capture_above, peak_below, peak_above);
}
uint64_t device_changes(monitor_engine*) { return devices_change_count(); }
bool endpoint_listed(monitor_engine*, const char* name_or_uuid) { return devices_has_endpoint(name_or_uuid); }
bool sound_load_file(monitor_engine*, sfx* s, const char* path) { return sfx_create_from_file_utf_8(s, path); }
bool sound_load_resource(monitor_engine*, sfx* s, int32_t id) { return sfx_create_from_resource_id(s, id); }
void sound_unload(monitor_engine*, sfx* s) { sfx_destroy(s); }
void sound_set_volume(monitor_engine*, sfx* s, float volume) { sfx_set_volume(s, volume); }
uint32_t input_method(monitor_engine* m) { return settings_v3_get_input_method(m->settings); }
const char* faker_path(monitor_engine*) { return faker_get_path(); }
char* dorvik_port(monitor_engine*) { return dorvik_get_port(); }
void set_input_method(monitor_engine*, uint32_t method, const char* id) {
    keys_input_method_args args{method, id};
    keys_set_input_method(&args);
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
    io.is_key_physically_down = is_key_physically_down;
    io.output_holds = output_holds;
    io.user_let_go = user_let_go;
    io.play_sound = play_sound;
    io.count = count;
    io.meter_open = meter_open;
    io.meter_close = meter_close;
    io.meter_alive = meter_alive;
    io.meter_delivered = delivered;
    io.replaced_meter_level = replaced_meter_level;
    io.meter_wake_fd = wake_fd;
    io.meter_wake_above = wake_above;
    io.meter_wake_band = wake_band;
    io.device_changes = device_changes;
    io.endpoint_listed = endpoint_listed;
    io.sound_load_file = sound_load_file;
    io.sound_load_resource = sound_load_resource;
    io.sound_unload = sound_unload;
    io.sound_set_volume = sound_set_volume;
    io.input_method = input_method;
    io.faker_path = faker_path;
    io.dorvik_port = dorvik_port;
    io.set_input_method = set_input_method;
    return io;
}

void monitor_io_apply_cli_options(monitor_engine* m) {
    const cli_args* args = cli_args_get();
    m->debug_keys = args->debug_keys;
    m->refresh_ext_input_on_timer = args->refresh_ext_input_on_timer;
}
