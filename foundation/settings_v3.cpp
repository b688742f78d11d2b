#include "foundation/settings_v3.h"

#include <cstring>

#include "core/strxcpy.h"
#include "core/xmalloc.h"
#include "foundation/morvane_pb.h"
#include "foundation/w_log.h"

const uint8_t settings_v3_default_profile_id[16] = {0xad, 0x8b, 0x76, 0x09, 0x83, 0xb9, 0xbd, 0x0d,
                                                    0x4a, 0x31, 0xe0, 0x3d, 0x83, 0xc1, 0x21, 0x6a};

static morvane_sound_t default_sound(void) {
    morvane_sound_t sound = {};
    sound.enabled = true;
    sound.volume = 0.5;
    return sound;
}

void settings_v3_profile_settings_defaults(morvane_profile_settings_t* ps) {
    *ps = {};
    ps->threshold = 0.5;
    ps->use_deact_threshold = false;
    ps->deact_threshold = 0.25;
    ps->safe = false;
    ps->safe_interval_ms = 1000;
    ps->release_delay_ms = 500;
    ps->activation_mode = MORVANE_ACTIVATION_MODE_AUTOMATIC;
    ps->meter_type = MORVANE_METER_TYPE_CAPTURE_API;
    ps->has_sound_on_toggle_mute_global_on = true;
    ps->sound_on_toggle_mute_global_on = default_sound();
    ps->has_sound_on_toggle_mute_global_off = true;
    ps->sound_on_toggle_mute_global_off = default_sound();
    ps->open_mic_to_ptt_consume_input = false;
    ps->overlay_enabled = false;
    ps->has_overlay = true;
    ps->overlay.show_when_inactive = true;
    ps->overlay.show_activation_mode = true;
    ps->overlay.show_ptt_key_display_name = false;
    ps->overlay.unlock_for_moving = false;
    ps->overlay.x = 10;
    ps->overlay.y = 10;
    strxcpy(ps->device_label, "Device 1", sizeof ps->device_label);
    ps->activation_window_enabled = false;
    ps->activation_window_ms = 1000;
    ps->input_method = MORVANE_INPUT_METHOD_VIRTUAL;
    ps->mic_inactivity_detection = MORVANE_MIC_INACTIVITY_DETECTION_NONE;
    ps->mic_inactivity_threshold_ms = 180000;
    ps->has_mic_inactivity_sound = true;
    ps->mic_inactivity_sound = default_sound();
    ps->afk_detection_source = MORVANE_AFK_DETECTION_SOURCE_PHYSICAL_INPUT;
    ps->afk_threshold_ms = 30000;
    ps->no_alert_while_afk = true;
    ps->afk_auto_mute = false;
    ps->afk_auto_unmute = false;
    ps->afk_auto_mute_threshold_ms = 120000;
    ps->afk_auto_mute_detection_source = MORVANE_AFK_DETECTION_SOURCE_PHYSICAL_INPUT;
}

void settings_v3_default_profile(morvane_profile_t* out) {
    *out = {};
    std::memcpy(out->id, settings_v3_default_profile_id, sizeof out->id);
    strxcpy(out->name, "Default", sizeof out->name);
    out->has_settings = true;
    settings_v3_profile_settings_defaults(&out->settings);
}

morvane_settings_t* settings_v3_new_defaults_v11(void) {
    morvane_settings_t* s = static_cast<morvane_settings_t*>(xcalloc(1, sizeof(morvane_settings_t)));
    s->version = SETTINGS_V3_VERSION;
    s->start_on_boot_type = MORVANE_START_ON_BOOT_TYPE_NO;
    s->minimize_to_tray = true;
    s->update_check = true;
    strxcpy(s->ipc_addr, SETTINGS_V3_DEFAULT_IPC_ADDR, sizeof s->ipc_addr);
    s->has_stats = true;
    s->stats.version = 1;
    s->app_version = SETTINGS_V3_APP_VERSION;
    s->profile = 0;
    s->profiles = static_cast<morvane_profile_t*>(xcalloc(1, sizeof(morvane_profile_t)));
    s->profiles_count = 1;
    settings_v3_default_profile(&s->profiles[0]);
    return s;
}

byte_span settings_v3_serialize_realloc(const morvane_settings_t* settings) {
    byte_span out;
    const char* errmsg = nullptr;
    if (!morvane_pb_encode_alloc(MORVANE_SETTINGS_FIELDS, settings, &out, &errmsg)) {
        w_log_printf(W_LOG_POS_FMT "pb_encode failed, errmsg: %s\n", W_LOG_POS, errmsg);
    }
    return out;
}

morvane_settings_t* settings_v3_deserialize_without_migrations(const void* data, size_t size) {
    const char* errmsg = nullptr;
    void* s = morvane_pb_decode_alloc(MORVANE_SETTINGS_FIELDS, sizeof(morvane_settings_t), data, size, &errmsg);
    if (!s) w_log_printf(W_LOG_POS_FMT "pb_decode failed, errmsg: %s\n", W_LOG_POS, errmsg);
    return static_cast<morvane_settings_t*>(s);
}

morvane_settings_t* settings_v3_clone_without_migrations(const morvane_settings_t* settings) {
    if (!settings) return nullptr;
    byte_span out;
    const char* errmsg = nullptr;
    if (!morvane_pb_encode_alloc(MORVANE_SETTINGS_FIELDS, settings, &out, &errmsg)) {
        w_log_printf(W_LOG_POS_FMT "pb_encode failed, errmsg: %s\n", W_LOG_POS, errmsg);
        return nullptr;
    }
    morvane_settings_t* cloned = settings_v3_deserialize_without_migrations(out.data, out.size);
    xfree(out.data);
    return cloned;
}

void settings_v3_free(morvane_settings_t* settings) {
    if (!settings) return;
    pb_release(MORVANE_SETTINGS_FIELDS, settings);
    xfree(settings);
}

bool settings_v3_equal(const morvane_settings_t* a, const morvane_settings_t* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    byte_span ea, eb;
    bool ok_a = morvane_pb_encode_alloc(MORVANE_SETTINGS_FIELDS, a, &ea, nullptr);
    bool ok_b = morvane_pb_encode_alloc(MORVANE_SETTINGS_FIELDS, b, &eb, nullptr);
    bool equal = ok_a && ok_b && ea.size == eb.size && (ea.size == 0 || std::memcmp(ea.data, eb.data, ea.size) == 0);
    xfree(ea.data);
    xfree(eb.data);
    return equal;
}

const morvane_profile_t* settings_v3_get_current_profile(const morvane_settings_t* self) {
    w_assert(self != NULL);
    w_assert(self->profiles_count > 0);
    w_assert(self->profile < self->profiles_count);
    return &self->profiles[self->profile];
}

morvane_profile_t* settings_v3_get_current_profile(morvane_settings_t* self) {
    return const_cast<morvane_profile_t*>(
        settings_v3_get_current_profile(static_cast<const morvane_settings_t*>(self)));
}

int64_t settings_v3_find_profile(const morvane_settings_t* settings, const uint8_t id[16]) {
    if (!settings || !settings->profiles) return -1;
    for (pb_size_t i = 0; i < settings->profiles_count; i++) {
        if (std::memcmp(settings->profiles[i].id, id, 16) == 0) return i;
    }
    return -1;
}

bool settings_v3_same_current_profile(const morvane_settings_t* a, const morvane_settings_t* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return std::memcmp(settings_v3_get_current_profile(a)->id, settings_v3_get_current_profile(b)->id, 16) == 0;
}
