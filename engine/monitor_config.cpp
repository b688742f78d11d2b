#include "engine/monitor_config.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/util.h"
#include "foundation/w_log.h"

#define MLOG(format, ...) w_log_printf(W_LOG_POS_FMT format, W_LOG_POS __VA_OPT__(, ) __VA_ARGS__)

namespace {

using profile_settings = morvane_profile_settings_t;

profile_settings* profile(monitor_engine* m) { return &settings_v3_get_current_profile(m->settings)->settings; }

const char* or_null(const char* text) { return text ? text : "(null)"; }

// The KeyPushToTalk of each key group, in group order.
std::vector<const morvane_key_push_to_talk_t*> group_keys(const profile_settings* ps) {
    std::vector<const morvane_key_push_to_talk_t*> out;
    for (pb_size_t i = 0; i < ps->keys_count; i++) {
        if (ps->keys[i].which_variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG)
            out.push_back(&ps->keys[i].variant.key_push_to_talk);
    }
    return out;
}

// A settings copy the monitor can run on; a refused one is logged.
bool settings_usable(const morvane_settings_t* settings) {
    char why[256];
    if (settings_v3_validate(settings, why, sizeof why)) return true;
    MLOG("ERR: invalid settings --> configure refused: %s\n", why);
    return false;
}

// Releases every push-to-talk key of the profile the engine may hold (never the keys the user
// physically holds), saying why.
void release_engine_keys(monitor_engine* m, const char* why) {
    bool any = false;
    for (const morvane_key_push_to_talk_t* ptt : group_keys(profile(m))) any |= ptt->has_key;
    if (!any) return;
    MLOG("%s --> release push-to-talk keys\n", why);
    monitor_release_ptt_keys(m);
}

// ---- Key groups -----------------------------------------------------------------------------

// Moves the key-group records onto the groups of the new current profile: for the same profile
// each record follows its group's id, for another one records stay by position. A group without
// a record starts zeroed (INACTIVE, nothing held). Sets *removed when a record was dropped and
// *moved when one changed position.
void place_groups(monitor_engine* m, bool same, bool* removed, bool* moved) {
    std::vector<const morvane_key_push_to_talk_t*> keys = group_keys(profile(m));
    size_t old_count = m->key_groups_count, count = keys.size();
    key_group_runtime* old = m->key_groups;
    auto* groups = static_cast<key_group_runtime*>(xcalloc(count, sizeof(key_group_runtime)));
    std::vector<bool> taken(old_count, false);
    bool added = false;
    *moved = false;
    for (size_t j = 0; j < count; j++) {
        size_t from = old_count;
        if (same) {
            for (size_t i = 0; i < old_count && from == old_count; i++)
                if (!taken[i] && old[i].id == keys[j]->id) from = i;
        } else if (j < old_count) {
            from = j;
        }
        if (from < old_count) {
            groups[j] = old[from];
            taken[from] = true;
            *moved |= from != j;
        } else {
            added = true;
        }
        groups[j].id = keys[j]->id;
    }
    *removed = std::find(taken.begin(), taken.end(), false) != taken.end();
    if (added) MLOG("groups added --> zero memory for new groups\n");
    // main knows the toggle mutes by position: where a moved record brings another one, say so.
    if (*moved) {
        for (size_t j = 0; j < count; j++) {
            uint8_t before = j < old_count ? old[j].toggle_mute : 0;
            if (groups[j].toggle_mute != before) monitor_on_toggle_mute_changed(m, j, groups[j].toggle_mute);
        }
    }
    m->key_groups = groups;
    m->key_groups_count = count;
    xfree(old);

    // A record's physical state belongs to its group's hotkey, which may have changed, and from
    // now on follows it as the key events do.
    monitor_follow_physical_keys(m);
}

// Two IPC bytes per group; the bytes of the groups kept stay, new ones are 0.
void resize_ipc_states(monitor_engine* m) {
    size_t count = m->key_groups_count;
    auto* states = static_cast<uint8_t*>(xcalloc(count, 2));
    if (m->ipc_key_group_states)
        memcpy(states, m->ipc_key_group_states, 2 * std::min<uint64_t>(count, m->ipc_key_group_states_count));
    xfree(m->ipc_key_group_states);
    m->ipc_key_group_states = states;
    m->ipc_key_group_states_count = count;
}

// Every group INACTIVE with its times cleared; the level and the tick gate start afresh and the
// IPC states are dropped until main sends new ones.
void reset_all(monitor_engine* m) {
    for (size_t j = 0; j < m->key_groups_count; j++) {
        m->key_groups[j].last_voice_ms = m->key_groups[j].ptt_held_ms = 0;
        set_activity_state(m, j, MORVANE_KEY_GROUP_STATE_INACTIVE);
    }
    m->level = 0;
    m->last_tick_ms = 0;
    xfree(m->ipc_key_group_states);
    m->ipc_key_group_states = nullptr;
    m->ipc_key_group_states_count = 0;
}

// Releases the push-to-talk hotkeys of the previous profile that the new one no longer has.
void release_removed_keys(monitor_engine* m, morvane_settings_t* prev) {
    std::vector<const morvane_key_push_to_talk_t*> now = group_keys(profile(m));
    for (const morvane_key_push_to_talk_t* old : group_keys(&settings_v3_get_current_profile(prev)->settings)) {
        if (!old->has_key) continue;
        bool kept = std::any_of(now.begin(), now.end(), [&](const morvane_key_push_to_talk_t* k) {
            return k->has_key && hotkey_v3_equals(&k->key, &old->key);
        });
        if (kept) continue;
        MLOG("release removed key\n");
        monitor_release_hotkey(m, &old->key);
    }
}

// ---- Sounds ---------------------------------------------------------------------------------

struct slot_setting {
    bool profile_settings::*has;
    morvane_sound_t profile_settings::*sound;
};

const slot_setting k_slot_settings[SFX_SLOT_COUNT] = {
    {&profile_settings::has_sound_on_ptt_down, &profile_settings::sound_on_ptt_down},
    {&profile_settings::has_sound_on_ptt_up, &profile_settings::sound_on_ptt_up},
    {&profile_settings::has_sound_on_push_to_mute_down, &profile_settings::sound_on_push_to_mute_down},
    {&profile_settings::has_sound_on_push_to_mute_up, &profile_settings::sound_on_push_to_mute_up},
    {&profile_settings::has_sound_on_push_to_mute_global_down, &profile_settings::sound_on_push_to_mute_global_down},
    {&profile_settings::has_sound_on_push_to_mute_global_up, &profile_settings::sound_on_push_to_mute_global_up},
    {&profile_settings::has_sound_on_set_mode_to_voice_activity,
     &profile_settings::sound_on_set_mode_to_voice_activity},
    {&profile_settings::has_sound_on_set_mode_to_tap, &profile_settings::sound_on_set_mode_to_tap},
    {&profile_settings::has_sound_on_set_mode_to_manual, &profile_settings::sound_on_set_mode_to_manual},
    {&profile_settings::has_sound_on_set_mode_to_tap_open_mic_to_ptt,
     &profile_settings::sound_on_set_mode_to_tap_open_mic_to_ptt},
    {&profile_settings::has_sound_on_set_mode_to_manual_open_mic_to_ptt,
     &profile_settings::sound_on_set_mode_to_manual_open_mic_to_ptt},
    {&profile_settings::has_sound_on_toggle_mute_global_on, &profile_settings::sound_on_toggle_mute_global_on},
    {&profile_settings::has_sound_on_toggle_mute_global_off, &profile_settings::sound_on_toggle_mute_global_off},
    {&profile_settings::has_sound_on_toggle_mute_on, &profile_settings::sound_on_toggle_mute_on},
    {&profile_settings::has_sound_on_toggle_mute_off, &profile_settings::sound_on_toggle_mute_off},
    {&profile_settings::has_mic_inactivity_sound, &profile_settings::mic_inactivity_sound},
};

// What a slot should play, from its setting (an absent setting: off, volume 0.5).
struct slot_descriptor {
    bool enabled;
    const char* file;     // null: the built-in sound (an empty file name means it too)
    int32_t resource_id;  // the built-in sound, 0 = none
    double volume;
};

slot_descriptor describe_slot(const profile_settings* ps, uint32_t slot) {
    slot_descriptor d{false, nullptr, sfx_slot_builtin_resource(slot), 0.5};
    const slot_setting& s = k_slot_settings[slot];
    if (!(ps->*s.has)) return d;
    const morvane_sound_t& sound = ps->*s.sound;
    d.enabled = sound.enabled;
    d.file = sound.file && sound.file[0] ? sound.file : nullptr;
    d.volume = sound.volume;
    return d;
}

// A loaded sound already plays what the slot wants. A file that failed to load is not loaded,
// so the next configure tries it again.
bool plays(const sfx* s, const slot_descriptor& d) {
    if (!s->loaded) return false;
    if (d.file) return s->kind == SFX_KIND_FILE && strcmp(s->path, d.file) == 0;
    return s->kind == SFX_KIND_RESOURCE && s->resource_id == d.resource_id;
}

void apply_sounds(monitor_engine* m) {
    const profile_settings* ps = profile(m);
    for (uint32_t slot = 0; slot < SFX_SLOT_COUNT; slot++) {
        slot_descriptor d = describe_slot(ps, slot);
        sfx* s = &m->sounds[slot];
        if (!d.enabled) {
            if (s->kind != SFX_KIND_NONE) m->io.sound_unload(m, s);
            continue;
        }
        if (!plays(s, d)) {
            if (s->kind != SFX_KIND_NONE) m->io.sound_unload(m, s);
            if (d.file) {
                m->io.sound_load_file(m, s, d.file);
            } else if (d.resource_id) {
                m->io.sound_load_resource(m, s, d.resource_id);
            }
        }
        if (s->loaded) m->io.sound_set_volume(m, s, (float)d.volume);
    }
}

// ---- Output route ---------------------------------------------------------------------------

void update_external_device(monitor_engine* m) {
    const char* faker_path = m->io.faker_path(m);
    char* dorvik_port = m->io.dorvik_port(m);
    MLOG("input_method: %s\n", morvane_input_method_name(profile(m)->input_method));
    MLOG("faker_path: %s\n", or_null(faker_path));
    MLOG("dorvik_com_port: %s\n", or_null(dorvik_port));
    uint32_t method = m->io.input_method(m);
    switch (method) {
        case MORVANE_INPUT_METHOD_DORVIK:
            MLOG("set external device: dorvik: %s\n", or_null(dorvik_port));
            m->io.set_input_method(m, method, dorvik_port);
            break;
        case MORVANE_INPUT_METHOD_FAKER:
            MLOG("set external device: faker: %s\n", or_null(faker_path));
            m->io.set_input_method(m, method, faker_path);
            break;
        case MORVANE_INPUT_METHOD_VIRTUAL:
            MLOG("set external device: none\n");
            m->io.set_input_method(m, method, nullptr);
            break;
        default: MLOG("WARN: unknown input method %u --> route unchanged\n", method); break;
    }
    xfree(dorvik_port);
}

// Applies the monitor's settings (installed by the caller) after `prev` (null at creation).
void set_cfg(monitor_engine* m, morvane_settings_t* prev) {
    bool same = prev && settings_v3_same_current_profile(prev, m->settings);
    bool removed = false, moved = false;
    place_groups(m, same, &removed, &moved);
    resize_ipc_states(m);
    if (!same) {
        MLOG("profile changed --> reset all\n");
        reset_all(m);
    }
    if (removed) {
        MLOG("groups removed --> fire activity event\n");
        monitor_on_activity_state_changed(m);
    } else if (moved) {
        MLOG("groups moved --> fire activity event\n");
        monitor_on_activity_state_changed(m);
    }
    if (prev) release_removed_keys(m, prev);
    apply_sounds(m);
    update_external_device(m);
}

// ---- Meter ----------------------------------------------------------------------------------

// Closes the meter that an open one replaced, if any.
void close_replaced_meter(monitor_engine* m) {
    if (!m->meter_replaced) return;
    m->io.meter_close(m, m->meter_replaced);
    m->meter_replaced = nullptr;
    m->meter_replaced_until_ms = 0;
    m->meter_delivered_ms = 0;
}

void forget_device(monitor_engine* m) {
    xfree(m->device_uuid);
    xfree(m->device_name);
    m->device_uuid = m->device_name = nullptr;
}

// Gives up the meter (and one it replaced): the engine's keys go up (the tick stops without a
// meter) and the endpoint is unmuted, so nothing stays pressed or muted behind it.
void drop_meter(monitor_engine* m, const char* why) {
    release_engine_keys(m, why);
    m->io.set_muted(m, false);
    m->mute_write = {};
    m->io.meter_close(m, m->meter);
    m->meter = nullptr;
    close_replaced_meter(m);
    forget_device(m);
}

// The meter type as the record holds it (any number).
uint32_t meter_type_of(const profile_settings* ps) { return (uint32_t)morvane_pb_enum_value(ps->meter_type); }

void keep_meter(monitor_engine* m, meter* opened) {
    const profile_settings* ps = profile(m);
    m->meter = opened;
    m->device_uuid = xstrdup(ps->device_uuid);
    m->device_name = xstrdup(ps->device_name);
    m->meter_type = meter_type_of(ps);
    m->meter_retry = {};
}

// Opens the meter of the profile's device and meter type. replace: the same device is read
// another way (its meter type changed), and the monitor goes on across the change: the new meter
// opens while the old one still runs, and the old one goes on reading the level until the new
// one delivers (meter_replaced); the keys and the endpoint's mute are left as the engine has them
// (muted by an open-mic mode or not), and the group states, the level and the IPC key-group states
// stay. Where a replacement comes before the last one delivered, the meter that still reads stays
// and the one that never did goes. Otherwise (another device, or the first meter) the old meter
// is given up first (keys released, endpoint unmuted) and every group starts afresh. A
// replacement whose meter does not open gives up the old one as well.
void recreate_meter(monitor_engine* m, bool replace) {
    replace = replace && m->meter;
    if (m->meter && !replace) drop_meter(m, "meter recreated");
    if (!replace) reset_all(m);
    m->meter_retry = {};
    const profile_settings* ps = profile(m);
    MLOG("create with device_uuid: %s\n", or_null(ps->device_uuid));
    meter* opened = m->io.meter_open(m, ps->device_uuid, meter_type_of(ps));
    if (!opened) {
        MLOG("WARN: failed to create with device_uuid --> fallback to device_name: %s\n", or_null(ps->device_name));
        opened = m->io.meter_open(m, ps->device_name, meter_type_of(ps));
    }
    if (!opened) {
        MLOG("WARN: failed to create by device_name also!\n");
        if (replace) {
            drop_meter(m, "meter recreated");
            reset_all(m);
        }
        monitor_level_gone(m);
        return;
    }
    if (replace) {
        if (m->meter_replaced && !monitor_replaced_meter_done(m, m->now_ms)) {
            m->io.meter_close(m, m->meter);  // it never delivered: the one it replaced still reads
        } else {
            close_replaced_meter(m);
            m->meter_replaced = m->meter;
            m->meter_replaced_type = m->meter_type;
        }
        m->meter_replaced_until_ms = 0;  // counted from the next step
        m->meter_delivered_ms = 0;
        if (!m->io.replaced_meter_level) close_replaced_meter(m);
        m->meter = nullptr;
        forget_device(m);
    }
    keep_meter(m, opened);
}

}  // namespace

morvane_settings_t* monitor_settings_clone(const morvane_settings_t* settings) { return settings_v3_clone(settings); }

void monitor_settings_free(morvane_settings_t* settings) { settings_v3_free(settings); }

monitor_engine* monitor_create(morvane_settings_t* settings, const monitor_io* io) {
    if (!settings) return nullptr;
    if (!settings_usable(settings)) {
        settings_v3_free(settings);
        return nullptr;
    }
    w_assert(io->meter_open && io->meter_close && io->meter_alive && io->device_changes && io->endpoint_listed &&
             io->sound_load_file && io->sound_load_resource && io->sound_unload && io->sound_set_volume &&
             io->input_method && io->faker_path && io->dorvik_port && io->set_input_method);
    monitor_engine* m = monitor_new(settings, io);
    set_cfg(m, nullptr);
    recreate_meter(m, false);
    return m;
}

void monitor_configure(monitor_engine* m, morvane_settings_t* settings) {
    if (!m || !settings || !settings_usable(settings)) {
        settings_v3_free(settings);
        return;
    }
    morvane_settings_t* prev = m->settings;
    m->settings = settings;
    set_cfg(m, prev);
    m->input_unstepped = 1;  // the new settings are stepped on even inside the 5 ms
    const profile_settings* ps = profile(m);
    if (!str_equal(ps->device_name, m->device_name) || !str_equal(ps->device_uuid, m->device_uuid)) {
        MLOG("device changed, recreate meter\n");
        recreate_meter(m, false);
    } else if (m->meter && meter_type_of(ps) != m->meter_type) {
        // The meter reads only the level of the type it was opened for.
        MLOG("meter type changed, recreate meter\n");
        recreate_meter(m, true);
    }
    settings_v3_free(prev);
}

void monitor_set_enabled(monitor_engine* m, bool enabled) {
    if (!m || m->enabled == (uint8_t)enabled) return;
    m->enabled = enabled;
    m->input_unstepped = 1;
    if (enabled) {
        MLOG("enable\n");
        return;
    }
    MLOG("disable\n");
    for (size_t j = 0; j < m->key_groups_count; j++) set_activity_state(m, j, MORVANE_KEY_GROUP_STATE_INACTIVE);
    // While disabled the tick sends no keys: a key the engine holds would stay down system-wide.
    release_engine_keys(m, "disabled");
}

void monitor_destroy(monitor_engine* m) {
    if (!m) return;
    m->keys_stopped = 1;  // only what the key output holds goes up
    if (m->meter) {
        drop_meter(m, "destroy");
    } else {
        release_engine_keys(m, "destroy");
    }
    for (sfx& s : m->sounds)
        if (s.kind != SFX_KIND_NONE) m->io.sound_unload(m, &s);
    monitor_free(m);
}

void monitor_retry_meter(monitor_engine* m, uint64_t now_ms) {
    if (!m) return;
    // A replaced meter goes once the one that replaced it delivers (or its overlap ran out).
    if (m->meter_replaced && monitor_replaced_meter_done(m, now_ms)) close_replaced_meter(m);
    if (m->meter) {
        if (m->io.meter_alive(m)) return;
        // The device was removed or the server went away: the meter would only read silence
        // and fail every mute read. Without it the tick stops, so the groups go INACTIVE.
        MLOG("WARN: capture ended --> meter closed\n");
        drop_meter(m, "capture ended");
        monitor_level_gone(m);
        for (size_t j = 0; j < m->key_groups_count; j++) set_activity_state(m, j, MORVANE_KEY_GROUP_STATE_INACTIVE);
    }
    const profile_settings* ps = profile(m);
    if (!ps->device_uuid && !ps->device_name) return;  // nothing to look for
    monitor_meter_retry* r = &m->meter_retry;
    uint64_t changes = m->io.device_changes(m);
    if (!r->active) {
        *r = {1, 0, changes, now_ms + MONITOR_METER_RETRY_MS, MONITOR_METER_RETRY_MS};
        MLOG("WARN: no meter --> open it again once the device is there (looked for when capture devices change)\n");
        return;
    }
    if (changes == r->seen_changes && now_ms < r->next_ms) return;
    r->seen_changes = changes;
    r->next_ms = now_ms + r->interval_ms;
    const char* listed = nullptr;
    if (ps->device_uuid && m->io.endpoint_listed(m, ps->device_uuid)) {
        listed = ps->device_uuid;
    } else if (ps->device_name && m->io.endpoint_listed(m, ps->device_name)) {
        listed = ps->device_name;
    }
    if (!listed) return;
    r->attempts++;
    meter* opened = m->io.meter_open(m, listed, meter_type_of(ps));
    if (!opened) {
        r->interval_ms = std::min(r->interval_ms * 2, MONITOR_METER_RETRY_MAX_MS);
        r->next_ms = now_ms + r->interval_ms;
        return;
    }
    MLOG("meter opened again (%s) after %u attempts\n", listed, r->attempts);
    keep_meter(m, opened);
}
