// The migrations from format 3 up to the current format 11. Each step raises `version` by
// one. A step that meets content it cannot carry over (content the format it migrates from
// never held) fails, and the record is refused as a whole, instead of ending the program.
#include <algorithm>
#include <cstring>

#include "core/strxcpy.h"
#include "core/xmalloc.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_limits.h"
#include "foundation/settings_v3.h"
#include "foundation/w_log.h"

namespace {

// Moves a pointer-owning value: the destination takes it, the source is cleared.
template <typename T>
void move_value(T* dst, T* src) {
    *dst = *src;
    *src = T{};
}

// Releases whatever a Hotkey owns through its field table and zeroes it, so a later move into it
// leaves nothing stale behind.
void release_hotkey(morvane_hotkey_t* h) {
    pb_release(MORVANE_HOTKEY_FIELDS, h);
    *h = {};
}

// Same for a Sound: its allocated parts are released, then it is zeroed, before a move writes over
// it.
void release_sound(morvane_sound_t* s) {
    pb_release(MORVANE_SOUND_FIELDS, s);
    *s = {};
}

// Format 3 keeps its key bindings at the top level; format 4 holds them in one key group.
bool migrate_v3_to_v4(morvane_settings_t* self) {
    // Key groups in a format-3 record are content that format never held. Refusing them also keeps
    // the new group from overwriting a list already there.
    if (self->key_groups != NULL || self->key_groups_count != 0) {
        w_log_printf(W_LOG_POS_FMT "format-3 record already holds key groups\n", W_LOG_POS);
        return false;
    }
    // The single group starts zero-filled, so every binding the old record lacks stays absent in
    // the group.
    morvane_key_group_t* group = static_cast<morvane_key_group_t*>(xcalloc(1, sizeof(morvane_key_group_t)));
    if (self->has_key) {
        group->has_ptt_key = true;
        group->ptt_key = self->key;
    }
    if (self->has_key_push_to_mute) {
        group->push_to_mute_keys[0] = self->key_push_to_mute;
        group->push_to_mute_keys_count = 1;
    }
    // The group's extra-trigger list has a fixed room, and trigger keys past it are not carried
    // over. Example: with room for 4 and 6 old keys, the group gets the first 4 and a count of 4.
    const size_t room = sizeof group->extra_trigger_keys / sizeof group->extra_trigger_keys[0];
    for (pb_size_t i = 0; i < self->extra_trigger_keys_count && i < room; i++) {
        group->extra_trigger_keys[i] = self->extra_trigger_keys[i];
        group->extra_trigger_keys_count++;
    }
    // The top-level fields are cleared once copied, so no binding is held twice and the later
    // encoding holds only the group.
    self->has_key = false;
    self->key = {};
    self->has_key_push_to_mute = false;
    self->key_push_to_mute = {};
    // Hotkeys hold no allocated parts: the list itself is all there is to release.
    pb_free(self->extra_trigger_keys);
    self->extra_trigger_keys = NULL;
    self->extra_trigger_keys_count = 0;
    // The record takes over the new group, which is released with the record from here on.
    self->key_groups = group;
    self->key_groups_count = 1;
    return true;
}

bool migrate_v4_to_v5(morvane_settings_t* self) {
    // Any statistics the record held are released and replaced by empty ones of stats version 1,
    // marked present.
    pb_release(MORVANE_STATS_FIELDS, &self->stats);
    self->stats = {};
    self->has_stats = true;
    self->stats.version = 1;
    return true;
}

bool migrate_v5_to_v6(morvane_settings_t* self) {
    // Only a non-empty combined value fills both new fields, each with its own copy after the old
    // values are released. An empty or missing one leaves name and uuid as they were. The combined
    // field is dropped either way.
    if (self->device_name_or_uuid && self->device_name_or_uuid[0]) {
        xfree(self->device_name);
        xfree(self->device_uuid);
        self->device_name = xstrdup(self->device_name_or_uuid);
        self->device_uuid = xstrdup(self->device_name_or_uuid);
    }
    xfree(self->device_name_or_uuid);
    self->device_name_or_uuid = NULL;
    return true;
}

bool migrate_v6_to_v7(morvane_settings_t* self) {
    // Stamps the current application version; the step touches nothing else.
    self->app_version = SETTINGS_V3_APP_VERSION;
    return true;
}

// Format 8 brings profiles: the old top-level values become the Default profile.
morvane_settings_t* migrate_v7_to_v8(morvane_settings_t* old) {
    // A fresh current default record is filled from the old one and returned, and the caller's
    // pointer is replaced by it. This relies on settings_v3_init having built the defaults.
    morvane_settings_t* s = settings_v3_get_defaults();
    // The new record holds one profile, the Default; its settings receive the old top-level
    // values.
    morvane_profile_settings_t* ps = &s->profiles[0].settings;

    // The version is carried over so that the caller's loop, which sets version to from + 1 after
    // the step, goes on from 7 on the new record.
    s->version = old->version;
    s->app_version = old->app_version;
    morvane_pb_enum_copy(&s->start_on_boot_type, old->start_on_boot_type);
    s->minimize_to_tray = old->minimize_to_tray;
    s->update_check = old->update_check;
    s->use_dorvik = old->use_dorvik;
    // ipc_addr is a fixed-size character array, copied whole.
    std::memcpy(s->ipc_addr, old->ipc_addr, sizeof s->ipc_addr);
    // The default stats are released before the old ones are moved in, so none of the default's
    // parts are lost.
    pb_release(MORVANE_STATS_FIELDS, &s->stats);
    s->has_stats = old->has_stats;
    move_value(&s->stats, &old->stats);
    s->client_id = old->client_id;

    ps->threshold = old->threshold;
    ps->use_deact_threshold = old->use_deact_threshold;
    ps->deact_threshold = old->deact_threshold;
    ps->safe = old->safe;
    ps->safe_interval_ms = old->safe_interval_ms;
    ps->release_delay_ms = old->release_delay_ms;
    morvane_pb_enum_copy(&ps->activation_mode, old->activation_mode);
    morvane_pb_enum_copy(&ps->meter_type, old->meter_type);

    struct sound_move {
        bool* dst_has;
        morvane_sound_t* dst;
        bool* src_has;
        morvane_sound_t* src;
    };
// Each entry pairs a Sound field of the profile, and its presence flag, with its top-level
// counterpart in the old record.
#define SOUND(dst_name, src_name) {&ps->has_##dst_name, &ps->dst_name, &old->has_##src_name, &old->src_name}
    const sound_move sounds[] = {
        SOUND(sound_on_ptt_down, sound_on_ptt_down),
        SOUND(sound_on_ptt_up, sound_on_ptt_up),
        SOUND(sound_on_push_to_mute_down, sound_on_push_to_mute_down),
        SOUND(sound_on_push_to_mute_up, sound_on_push_to_mute_up),
        SOUND(sound_on_push_to_mute_global_down, sound_on_push_to_mute_global_down),
        SOUND(sound_on_push_to_mute_global_up, sound_on_push_to_mute_global_up),
        SOUND(sound_on_set_mode_to_voice_activity, sound_on_set_mode_to_voice_activity),
        SOUND(sound_on_set_mode_to_tap, sound_on_set_mode_to_tap),
        SOUND(sound_on_set_mode_to_manual, sound_on_set_mode_to_manual),
        SOUND(sound_on_set_mode_to_tap_open_mic_to_ptt, sound_on_set_mode_to_tap_open_mic_to_ptt),
        SOUND(sound_on_set_mode_to_manual_open_mic_to_ptt, sound_on_set_mode_to_manual_open_mic_to_ptt),
        SOUND(sound_on_toggle_mute_global_on, sound_on_toggle_mute_global_on),
        SOUND(sound_on_toggle_mute_global_off, sound_on_toggle_mute_global_off),
        SOUND(sound_on_toggle_mute_on, sound_on_toggle_mute_on),
        SOUND(sound_on_toggle_mute_off, sound_on_toggle_mute_off),
    };
#undef SOUND
    // For each sound, the default's value is released, the presence flag copied and the old value
    // moved in. The old record's field is left empty, so freeing it below releases nothing twice.
    for (const sound_move& m : sounds) {
        release_sound(m.dst);
        *m.dst_has = *m.src_has;
        move_value(m.dst, m.src);
    }

    struct hotkey_move {
        bool* dst_has;
        morvane_hotkey_t* dst;
        bool* src_has;
        morvane_hotkey_t* src;
    };
// Hotkey fields keep their names between the two layouts, so one name gives both ends.
#define HOTKEY(name) {&ps->has_##name, &ps->name, &old->has_##name, &old->name}
    const hotkey_move hotkeys[] = {
        HOTKEY(key_push_to_mute_global),
        HOTKEY(key_set_mode_to_voice_activity),
        HOTKEY(key_set_mode_to_tap),
        HOTKEY(key_set_mode_to_manual),
        HOTKEY(key_set_mode_to_tap_open_mic_to_ptt),
        HOTKEY(key_set_mode_to_manual_open_mic_to_ptt),
        HOTKEY(key_swap_mode_between_manual_and_voice_activity),
        HOTKEY(key_swap_mode_between_manual_and_tap),
        HOTKEY(key_swap_mode_between_manual_and_manual_open_mic_to_ptt),
        HOTKEY(key_toggle_mute_global),
    };
#undef HOTKEY
    // The same release, flag copy and move as for the sounds.
    for (const hotkey_move& m : hotkeys) {
        release_hotkey(m.dst);
        *m.dst_has = *m.src_has;
        move_value(m.dst, m.src);
    }

    ps->open_mic_to_ptt_consume_input = old->open_mic_to_ptt_consume_input;
    ps->overlay_enabled = old->overlay_enabled;
    ps->has_overlay = old->has_overlay;
    ps->overlay = old->overlay;
    ps->activation_window_enabled = old->activation_window_enabled;
    ps->activation_window_ms = old->activation_window_ms;
    // device_label is copied as bounded text up to the destination's size, not moved.
    strxcpy(ps->device_label, old->device_label, sizeof ps->device_label);
    // Pointer-owning lists and texts are moved, not copied, so the old record gives them up before
    // it is freed.
    move_value(&ps->key_groups, &old->key_groups);
    move_value(&ps->key_groups_count, &old->key_groups_count);
    move_value(&ps->device_name, &old->device_name);
    move_value(&ps->device_uuid, &old->device_uuid);

    // The old record is freed here; only the parts moved out of it live on in s.
    settings_v3_free(old);
    return s;
}

// Format 9 changed nothing the record holds; the step only lets the version rise.
bool migrate_v8_to_v9(morvane_settings_t*) { return true; }

bool migrate_v9_to_v10(morvane_settings_t* self) {
    // Profiles without settings are skipped. Each other profile gets the mic-inactivity and AFK
    // defaults, overwriting whatever those fields held (the old sound is released first).
    for (pb_size_t p = 0; p < self->profiles_count; p++) {
        morvane_profile_t* profile = &self->profiles[p];
        if (!profile->has_settings) continue;
        morvane_profile_settings_t* ps = &profile->settings;
        release_sound(&ps->mic_inactivity_sound);
        ps->has_mic_inactivity_sound = true;
        ps->mic_inactivity_sound.enabled = true;
        ps->mic_inactivity_sound.volume = 0.5;
        ps->mic_inactivity_detection = MORVANE_MIC_INACTIVITY_DETECTION_NONE;
        ps->mic_inactivity_threshold_ms = 180000;
        ps->no_alert_while_afk = true;
        ps->afk_detection_source = MORVANE_AFK_DETECTION_SOURCE_PHYSICAL_INPUT;
        ps->afk_threshold_ms = 30000;
        ps->afk_auto_mute_threshold_ms = 120000;
        ps->afk_auto_mute_detection_source = MORVANE_AFK_DETECTION_SOURCE_PHYSICAL_INPUT;
    }
    return true;
}

// Appends one Key to a list whose room was made beforehand (see migrate_profile_v10_to_v11).
void append_key(morvane_profile_settings_t* ps, const morvane_key_t* key) {
    // There is no bounds check: the caller grows `keys` to its final size before any append, and
    // keys_count counts up within that room.
    ps->keys[ps->keys_count++] = *key;
}

void append_group_key(morvane_profile_settings_t* ps, pb_size_t variant, uint64_t group_id,
                      const morvane_hotkey_t* hotkey) {
    // Builds a Key of the given variant that belongs to key group `group_id` and carries a copy of
    // the hotkey. It writes through the variant-independent accessors, so one function serves all
    // three group variants.
    morvane_key_t key = {};
    key.which_variant = variant;
    *morvane_key_get_key_group_id(&key) = group_id;
    *morvane_key_get_has_key(&key) = true;
    *morvane_key_get_hotkey(&key) = *hotkey;
    append_key(ps, &key);
}

// One legacy top-level hotkey of a profile: its presence flag, its value, and the Key variant it
// becomes.
struct legacy_hotkey {
    bool* has;
    morvane_hotkey_t* hotkey;
    pb_size_t variant;
};

// Format 11 keeps every key binding of a profile in its `keys` list. One pass over the profile:
// the new key-group ids count up from the largest id there (as morvane_key_group_new numbers
// them), and the list grows once, to its final size.
bool migrate_profile_v10_to_v11(morvane_profile_settings_t* ps) {
    const legacy_hotkey legacy[] = {
        {&ps->has_key_push_to_mute_global, &ps->key_push_to_mute_global, MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG},
        {&ps->has_key_toggle_mute_global, &ps->key_toggle_mute_global, MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG},
        {&ps->has_key_set_mode_to_voice_activity, &ps->key_set_mode_to_voice_activity,
         MORVANE_KEY_KEY_SET_MODE_TO_VOICE_ACTIVITY_TAG},
        {&ps->has_key_set_mode_to_tap, &ps->key_set_mode_to_tap, MORVANE_KEY_KEY_SET_MODE_TO_TAP_TAG},
        {&ps->has_key_set_mode_to_manual, &ps->key_set_mode_to_manual, MORVANE_KEY_KEY_SET_MODE_TO_MANUAL_TAG},
        {&ps->has_key_set_mode_to_tap_open_mic_to_ptt, &ps->key_set_mode_to_tap_open_mic_to_ptt,
         MORVANE_KEY_KEY_SET_MODE_TO_TAP_OPEN_MIC_TO_PTT_TAG},
        {&ps->has_key_set_mode_to_manual_open_mic_to_ptt, &ps->key_set_mode_to_manual_open_mic_to_ptt,
         MORVANE_KEY_KEY_SET_MODE_TO_MANUAL_OPEN_MIC_TO_PTT_TAG},
        {&ps->has_key_swap_mode_between_manual_and_voice_activity, &ps->key_swap_mode_between_manual_and_voice_activity,
         MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_VOICE_ACTIVITY_TAG},
        {&ps->has_key_swap_mode_between_manual_and_tap, &ps->key_swap_mode_between_manual_and_tap,
         MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_TAP_TAG},
        {&ps->has_key_swap_mode_between_manual_and_manual_open_mic_to_ptt,
         &ps->key_swap_mode_between_manual_and_manual_open_mic_to_ptt,
         MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_MANUAL_OPEN_MIC_TO_PTT_TAG},
    };

    // The exact number of new keys is counted first. Each group gives one push-to-talk key plus
    // one per push-to-mute, toggle-mute and extra-trigger key. Each legacy hotkey that is present
    // and not empty gives one. Example: groups with (1 push-to-mute, 2 extra triggers) and
    // (nothing) give 4 + 1 = 5.
    size_t added = 0;
    for (pb_size_t g = 0; g < ps->key_groups_count; g++) {
        const morvane_key_group_t* group = &ps->key_groups[g];
        added += 1u + group->push_to_mute_keys_count + group->toggle_mute_keys_count + group->extra_trigger_keys_count;
    }
    for (const legacy_hotkey& l : legacy) added += *l.has && !hotkey_v3_is_empty(l.hotkey);
    // A profile whose keys would pass the per-profile limit is refused before anything in it
    // changes.
    if ((size_t)ps->keys_count + added > SETTINGS_MAX_KEYS_PER_PROFILE) {
        w_log_printf(W_LOG_POS_FMT "a profile would hold %zu keys (at most %u)\n", W_LOG_POS,
                     (size_t)ps->keys_count + added, SETTINGS_MAX_KEYS_PER_PROFILE);
        return false;
    }

    uint64_t next_id = 0;  // the largest id + 1, or 0 without any group
    bool largest_taken = false;
    // New group ids follow the largest push-to-talk id already in the list. Example: ids 0 and 4
    // give next_id 5, so two groups become ids 5 and 6.
    for (pb_size_t i = 0; i < ps->keys_count; i++) {
        const morvane_key_t* key = &ps->keys[i];
        if (key->which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) continue;
        const uint64_t id = key->variant.key_push_to_talk.id;
        if (id == UINT64_MAX) largest_taken = true;
        else next_id = std::max(next_id, id + 1);
    }
    // The groups need ids next_id through next_id + count - 1, all within uint64. Example: with
    // next_id = UINT64_MAX one group fits and takes UINT64_MAX, but two do not. A list already
    // holding UINT64_MAX leaves no id above it, so any group is refused.
    if (ps->key_groups_count > 0 && (largest_taken || UINT64_MAX - next_id < (uint64_t)ps->key_groups_count - 1)) {
        w_log_printf(W_LOG_POS_FMT "no key-group id left\n", W_LOG_POS);
        return false;
    }

    // The one resize of the list, to its final size; every append below falls within it.
    ps->keys = static_cast<morvane_key_t*>(
        xarray_resize(ps->keys, ps->keys_count, (size_t)ps->keys_count + added, sizeof(morvane_key_t)));
    for (pb_size_t g = 0; g < ps->key_groups_count; g++) {
        const morvane_key_group_t* group = &ps->key_groups[g];
        // Each group's push-to-talk key gets the next id, and its order is set to that same id, so
        // the groups keep their sequence.
        const uint64_t id = next_id++;
        morvane_key_t ptt = {};
        ptt.which_variant = MORVANE_KEY_KEY_PUSH_TO_TALK_TAG;
        ptt.variant.key_push_to_talk.id = id;
        ptt.variant.key_push_to_talk.order = (int64_t)id;
        ptt.variant.key_push_to_talk.has_key = group->has_ptt_key;
        ptt.variant.key_push_to_talk.key = group->ptt_key;
        // An empty group name leaves the key's name unset; otherwise the key gets its own copy of
        // the text.
        if (group->name[0]) ptt.variant.key_push_to_talk.name = xstrdup(group->name);
        append_key(ps, &ptt);
        for (pb_size_t i = 0; i < group->push_to_mute_keys_count; i++)
            append_group_key(ps, MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG, id, &group->push_to_mute_keys[i]);
        for (pb_size_t i = 0; i < group->toggle_mute_keys_count; i++)
            append_group_key(ps, MORVANE_KEY_KEY_TOGGLE_MUTE_TAG, id, &group->toggle_mute_keys[i]);
        for (pb_size_t i = 0; i < group->extra_trigger_keys_count; i++)
            append_group_key(ps, MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, id, &group->extra_trigger_keys[i]);
    }
    // Legacy key groups hold no allocated parts but the list itself.
    pb_free(ps->key_groups);
    ps->key_groups = NULL;
    ps->key_groups_count = 0;

    // Each legacy hotkey is moved out and its field cleared, even when empty. An empty one is then
    // dropped, matching the count above, which skipped it too.
    for (const legacy_hotkey& l : legacy) {
        if (!*l.has) continue;
        *l.has = false;
        morvane_hotkey_t hotkey = *l.hotkey;
        *l.hotkey = {};
        if (hotkey_v3_is_empty(&hotkey)) continue;
        morvane_key_t key = {};
        key.which_variant = l.variant;
        *morvane_key_get_hotkey(&key) = hotkey;
        append_key(ps, &key);
    }
    return true;
}

bool migrate_v10_to_v11(morvane_settings_t* self) {
    for (pb_size_t p = 0; p < self->profiles_count; p++) {
        // The first profile that fails refuses the whole record; the caller frees it, including
        // the profiles already converted.
        if (!self->profiles[p].has_settings) continue;
        if (!migrate_profile_v10_to_v11(&self->profiles[p].settings)) return false;
    }
    return true;
}

}  // namespace

morvane_settings_t* settings_v3_migrate(morvane_settings_t* self, bool* migrated, bool log_steps) {
    *migrated = false;
    if (!self) return nullptr;
    // Refusing a later or pre-3 format frees the record, as every failure here does, since the
    // function took it over.
    if (self->version > SETTINGS_V3_VERSION) {
        w_log_printf(W_LOG_POS_FMT "settings are from a later version --> can't migrate\n", W_LOG_POS);
        settings_v3_free(self);
        return nullptr;
    }
    if (self->version < 3) {
        w_log_printf(W_LOG_POS_FMT "settings version %u has no migration path\n", W_LOG_POS, self->version);
        settings_v3_free(self);
        return nullptr;
    }
    // One step runs per pass. The version is known to lie from 3 to 10 here and each has a case,
    // so the loop always advances or returns.
    while (self->version < SETTINGS_V3_VERSION) {
        const size_t from = self->version;
        bool ok = true;
        switch (from) {
            case 3: ok = migrate_v3_to_v4(self); break;
            case 4: ok = migrate_v4_to_v5(self); break;
            case 5: ok = migrate_v5_to_v6(self); break;
            case 6: ok = migrate_v6_to_v7(self); break;
            // The 7-to-8 step replaces the record and frees the old one, so self must be
            // reassigned. That step has no failure result, and ok stays true.
            case 7: self = migrate_v7_to_v8(self); break;
            case 8: ok = migrate_v8_to_v9(self); break;
            case 9: ok = migrate_v9_to_v10(self); break;
            case 10: ok = migrate_v10_to_v11(self); break;
        }
        // With log_steps false only a failed step is logged. *migrated is set before the failure
        // check, so a record refused after a step still reports that a migration ran.
        if (log_steps || !ok)
            w_log_printf(W_LOG_POS_FMT "migrated from %zu to %zu, ok %d\n", W_LOG_POS, from, from + 1, (int)ok);
        *migrated = true;
        if (!ok) {
            settings_v3_free(self);
            return nullptr;
        }
        // The version is raised here, after the step succeeds, and not by the steps themselves.
        self->version = (uint32_t)(from + 1);
    }
    return self;
}
