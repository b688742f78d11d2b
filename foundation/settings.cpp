/*
 * Loads the settings record from a file or from bytes: the current v3 encoding first, then the
 * older v2 format converted to v3, and the defaults when neither gives a usable record.
 * settings_get reads the file under a size cap and passes the bytes to settings_get_from_bytes.
 * That function reports through backup_reason why the original bytes are worth keeping, and
 * settings_get then writes them to a timestamped backup file. A v3 or converted v2 record that
 * fails validation gets a second chance in keep_usable_values, which puts defaults in place of
 * refused standalone values and validates again.
 */
#include "foundation/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/sxprintf.h"
#include "core/xmalloc.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_limits.h"
#include "foundation/w_log.h"

void settings_init_defaults(void) {
    settings_v3_init();
}

namespace {

// Any successful stat counts as existing, directories included; a stat that fails for any other
// reason reads as a free name.
bool path_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// "<path>.<unix seconds>.bak"; a backup of the same second is never overwritten: the next
// free "<path>.<unix seconds>.<n>.bak" is taken instead. The caller frees the name.
char* backup_name(const char* path, const char* reason) {
    const unsigned long long now = (unsigned long long)get_unix_time_s();
    // The 64 spare bytes hold ".", the up to 20 digits of the seconds, ".", up to 3 digits of n,
    // ".bak" and the terminator, which is 30 at most.
    const size_t cap = std::strlen(path) + 64;
    char* name = static_cast<char*>(xmalloc(cap));
    sxprintf(name, cap, "%s.%llu.bak", path, now);
    // Tries n = 1 to 999 in turn. For example, with "s.bin.1000.bak" already present, the name
    // becomes "s.bin.1000.1.bak".
    for (unsigned n = 1; path_exists(name) && n < 1000; n++) sxprintf(name, cap, "%s.%llu.%u.bak", path, now, n);
    w_log_printf(W_LOG_POS_FMT "backup: reason %s, path %s\n", W_LOG_POS, reason, name);
    return name;
}

void write_backup(const char* path, const byte_span& data, const char* reason) {
    char* name = backup_name(path, reason);
    // A failed write is only logged; loading goes on with the record already decided.
    if (!file_write_all(name, &data)) {
        w_log_printf(W_LOG_POS_FMT "ERR: failed to write settings backup (path: %s)\n", W_LOG_POS, name);
    }
    xfree(name);
}

// A file too large to be read is kept whole under the backup name (moved, not copied: it is
// not read into memory), before the defaults' first save takes its place.
void move_to_backup(const char* path, const char* reason) {
    char* name = backup_name(path, reason);
    // On failure the oversized file stays where it is and the reason is logged with the errno
    // text.
    if (std::rename(path, name) != 0) {
        w_log_printf(W_LOG_POS_FMT "ERR: failed to move settings file to backup (path: %s, %s)\n", W_LOG_POS, name,
                     std::strerror(errno));
    }
    xfree(name);
}

// The old record converted and migrated; null when the conversion does not come through.
morvane_settings_t* settings_from_v2(const SettingsV2* old) {
    // The v3 record is encoded and decoded again, so it passes the v3 decoder's checks and
    // migration. The intermediate record is freed as soon as its bytes exist.
    morvane_settings_t* v3 = settings_v2_to_v3(old);
    byte_span encoded = settings_v3_serialize_realloc(v3);
    settings_v3_free(v3);
    // No encoded data means the conversion fails and the caller falls back.
    if (!encoded.data) return nullptr;
    settings_v3_deserialize_result r = settings_v3_deserialize(encoded.data, (size_t)encoded.size);
    xfree(encoded.data);
    return r.settings;
}

// A stored record refused only for values that stand on their own keeps everything else: each
// of those values takes its default (a warning each). True when the record is usable then;
// otherwise *why holds what is still wrong.
bool keep_usable_values(morvane_settings_t* settings, char* why, size_t why_size) {
    std::vector<std::string> replaced;
    // A result of 0 means no value could be replaced, so there is nothing to retry and the record
    // stays refused.
    if (settings_v3_replace_refused_values(settings, &replaced) == 0) return false;
    // The whole record must pass after the replacement. The warnings are logged only when it does,
    // so a record that is still rejected logs only the caller's error.
    if (!settings_v3_validate(settings, why, why_size)) return false;
    for (const std::string& line : replaced)
        w_log_printf(W_LOG_POS_FMT "WARN: stored settings: %s\n", W_LOG_POS, line.c_str());
    return true;
}

}  // namespace

morvane_settings_t* settings_v2_to_v3(const SettingsV2* old) {
    // Starts from the defaults, so every v3 field that v2 lacks keeps its default value.
    morvane_settings_t* s = settings_v3_get_defaults_v3();
    s->threshold = old->threshold;
    s->use_deact_threshold = old->use_deact_threshold;
    s->deact_threshold = old->deact_threshold;
    s->safe = old->safe;
    s->safe_interval_ms = old->safe_interval_ms;
    s->update_interval_ms = old->update_interval_ms;
    s->release_delay_ms = old->release_delay_ms;
    // Old files may hold any number here; the validator judges the converted record.
    morvane_pb_enum_set(&s->activation_mode, (int32_t)old->activation_mode);
    morvane_pb_enum_set(&s->meter_type, (int32_t)old->meter_type);
    morvane_pb_enum_set(&s->start_on_boot_type, (int32_t)old->start_on_boot_type);
    // The default string is freed before it is replaced, because the record owns its heap strings.
    xfree(s->device_name_or_uuid);
    s->device_name_or_uuid = xstrdup(old->device_name_or_uuid);
    s->use_dorvik = old->use_dorvik;

    struct sound_slot {
        bool* has;
        morvane_sound_t* sound;
    };
    // The row order must match the index order of old->sounds, because slot i receives
    // old->sounds[i].
    const sound_slot sounds[SETTINGS_V2_SOUND_COUNT] = {
        {&s->has_sound_on_ptt_down, &s->sound_on_ptt_down},
        {&s->has_sound_on_ptt_up, &s->sound_on_ptt_up},
        {&s->has_sound_on_push_to_mute_down, &s->sound_on_push_to_mute_down},
        {&s->has_sound_on_push_to_mute_up, &s->sound_on_push_to_mute_up},
        {&s->has_sound_on_push_to_mute_global_down, &s->sound_on_push_to_mute_global_down},
        {&s->has_sound_on_push_to_mute_global_up, &s->sound_on_push_to_mute_global_up},
        {&s->has_sound_on_set_mode_to_voice_activity, &s->sound_on_set_mode_to_voice_activity},
        {&s->has_sound_on_set_mode_to_tap, &s->sound_on_set_mode_to_tap},
        {&s->has_sound_on_set_mode_to_manual, &s->sound_on_set_mode_to_manual},
        {&s->has_sound_on_set_mode_to_tap_open_mic_to_ptt, &s->sound_on_set_mode_to_tap_open_mic_to_ptt},
        {&s->has_sound_on_set_mode_to_manual_open_mic_to_ptt, &s->sound_on_set_mode_to_manual_open_mic_to_ptt},
    };
    for (size_t i = 0; i < SETTINGS_V2_SOUND_COUNT; i++) {
        // The default sound is released first so its heap fields are not leaked. Every slot is
        // then marked present, even when the old sound was off.
        pb_release(MORVANE_SOUND_FIELDS, sounds[i].sound);
        *sounds[i].has = true;
        sounds[i].sound->enabled = old->sounds[i].on;
        sounds[i].sound->file = xstrdup(old->sounds[i].file);
        sounds[i].sound->volume = old->sounds[i].volume;
    }

    struct hotkey_slot {
        bool* has;
        morvane_hotkey_t* hotkey;
    };
    // In the order of SettingsV2::hotkeys (tags 10 and 28 to 37).
    const hotkey_slot hotkeys[SETTINGS_V2_HOTKEY_COUNT] = {
        {&s->has_key, &s->key},
        {&s->has_key_push_to_mute, &s->key_push_to_mute},
        {&s->has_key_push_to_mute_global, &s->key_push_to_mute_global},
        {&s->has_key_set_mode_to_voice_activity, &s->key_set_mode_to_voice_activity},
        {&s->has_key_set_mode_to_tap, &s->key_set_mode_to_tap},
        {&s->has_key_set_mode_to_manual, &s->key_set_mode_to_manual},
        {&s->has_key_set_mode_to_tap_open_mic_to_ptt, &s->key_set_mode_to_tap_open_mic_to_ptt},
        {&s->has_key_set_mode_to_manual_open_mic_to_ptt, &s->key_set_mode_to_manual_open_mic_to_ptt},
        {&s->has_key_swap_mode_between_manual_and_voice_activity, &s->key_swap_mode_between_manual_and_voice_activity},
        {&s->has_key_swap_mode_between_manual_and_tap, &s->key_swap_mode_between_manual_and_tap},
        {&s->has_key_swap_mode_between_manual_and_manual_open_mic_to_ptt,
         &s->key_swap_mode_between_manual_and_manual_open_mic_to_ptt},
    };
    for (size_t i = 0; i < SETTINGS_V2_HOTKEY_COUNT; i++) {
        // An empty old hotkey leaves the default value and its has-flag untouched.
        if (old->hotkeys[i].count == 0) continue;
        *hotkeys[i].hotkey = hotkey_v3_from_v2(&old->hotkeys[i]);
        *hotkeys[i].has = true;
    }

    // The default list is dropped, so the record ends up holding only the converted keys, or none.
    pb_free(s->extra_trigger_keys);
    s->extra_trigger_keys = nullptr;
    s->extra_trigger_keys_count = 0;
    // The key group they move into holds far fewer; a record holds no more than this.
    const size_t extra = std::min<size_t>(old->extra_trigger_keys_count, SETTINGS_MAX_LEGACY_EXTRA_TRIGGER_KEYS);
    // Old entries past SETTINGS_MAX_LEGACY_EXTRA_TRIGGER_KEYS are silently dropped; zero old keys
    // leaves the list null with count 0.
    if (extra > 0) {
        s->extra_trigger_keys = static_cast<morvane_hotkey_t*>(xcalloc(extra, sizeof(morvane_hotkey_t)));
        for (size_t i = 0; i < extra; i++) s->extra_trigger_keys[i] = hotkey_v3_from_v2(&old->extra_trigger_keys[i]);
        s->extra_trigger_keys_count = (pb_size_t)extra;
    }

    s->minimize_to_tray = old->minimize_to_tray;
    s->open_mic_to_ptt_consume_input = old->open_mic_to_ptt_consume_input;
    s->update_check = old->update_check;
    return s;
}

settings_get_result settings_get(const char* path) {
    // The fields not named here are value-initialized. previous_app_version starts as the current
    // version and changes only when a stored record carries another.
    settings_get_result result = {SETTINGS_V3_APP_VERSION, nullptr};
    int error = 0;
    byte_span data = file_read_all_max(path, SETTINGS_MAX_FILE_SIZE, &error);
    // A missing file counts as a first start only when a path was given; no backup is made because
    // there are no bytes.
    if (!data.data && path && error == ENOENT) {
        // A first start: nothing is wrong.
        w_log_printf(W_LOG_POS_FMT "no settings file yet (path: %s) --> defaults\n", W_LOG_POS, path);
        result.settings = settings_v3_get_defaults();
        result.origin = SETTINGS_NO_FILE;
        return result;
    }
    // Other read failures return defaults marked unusable. Only an oversized file is moved aside;
    // a non-regular file or an unreadable one is left in place.
    if (!data.data) {
        if (path && error == EINVAL) {
            w_log_printf(W_LOG_POS_FMT "ERR: settings file is not a regular file (path: %s)\n", W_LOG_POS, path);
        } else if (path && error == EFBIG) {
            w_log_printf(W_LOG_POS_FMT "ERR: settings file is larger than %llu bytes (path: %s)\n", W_LOG_POS,
                         (unsigned long long)SETTINGS_MAX_FILE_SIZE, path);
            move_to_backup(path, "corrupted_settings");
        }
        w_log_printf(W_LOG_POS_FMT "ERR: failed to read settings file (path: %s)\n", W_LOG_POS, path ? path : "(null)");
        w_log_printf(W_LOG_POS_FMT "null --> fallback to defaults\n", W_LOG_POS);
        result.settings = settings_v3_get_defaults();
        result.origin = SETTINGS_FILE_UNUSABLE;
        return result;
    }
    const char* reason = nullptr;
    result = settings_get_from_bytes(data, &reason);
    // The backup holds the bytes exactly as read, before any migration, version stamp or repair.
    // They are freed only after this step.
    if (reason) write_backup(path, data, reason);
    xfree(data.data);
    return result;
}

settings_get_result settings_get_from_bytes(const byte_span& data, const char** backup_reason) {
    settings_get_result result = {SETTINGS_V3_APP_VERSION, nullptr};
    const char* reason = nullptr;
    settings_v3_deserialize_result v3 = settings_v3_deserialize(data.data, (size_t)data.size);
    char why[256];
    // keep_usable_values runs only for a record that decoded and then failed validation. It
    // changes that record in place and rewrites why.
    const bool valid = v3.settings && settings_v3_validate(v3.settings, why, sizeof why);
    const bool repaired = v3.settings && !valid && keep_usable_values(v3.settings, why, sizeof why);
    if (v3.settings && !valid && !repaired) {
        // Decodes, but using it would break what the rest of the program relies on.
        w_log_printf(W_LOG_POS_FMT "v3 settings are not usable (%s) --> fallback to defaults\n", W_LOG_POS, why);
        settings_v3_free(v3.settings);
        result.settings = settings_v3_get_defaults();
        result.origin = SETTINGS_FILE_UNUSABLE;
        reason = "corrupted_settings";
    } else if (v3.settings) {
        w_log_printf(W_LOG_POS_FMT "v3 parse ok\n", W_LOG_POS);
        result.settings = v3.settings;
        // The reasons are checked in order of priority. A migrated record is reported as
        // "migration", and its app_version is not restamped here, so previous_app_version stays
        // the current version.
        if (v3.migrated) {
            reason = "migration";
        } else if (v3.settings->app_version != SETTINGS_V3_APP_VERSION) {
            // The stored version is reported to the caller, then the record is stamped with the
            // current one, so the next save records the new version.
            result.previous_app_version = v3.settings->app_version;
            v3.settings->app_version = SETTINGS_V3_APP_VERSION;
            reason = "app_version_changed";
        } else if (repaired) {
            reason = "replaced_values";
        }
    } else {
        w_log_printf(W_LOG_POS_FMT "v3 parse failed --> try v2\n", W_LOG_POS);
        // The same bytes are tried as v2 only when v3 decoding returned no record at all; a v3
        // record that decoded but was unusable never reaches this point.
        SettingsV2* v2 = settings_v2_parse(data);
        morvane_settings_t* converted = nullptr;
        if (v2) {
            w_log_printf(W_LOG_POS_FMT "v2 parse ok --> convert to v3\n", W_LOG_POS);
            converted = settings_from_v2(v2);
            settings_v2_free(v2);
            // A converted record gets the same second chance as a v3 one; if it is still invalid,
            // it is freed and the defaults are used.
            if (converted && !settings_v3_validate(converted, why, sizeof why) &&
                !keep_usable_values(converted, why, sizeof why)) {
                w_log_printf(W_LOG_POS_FMT "converted v2 settings are not usable (%s)\n", W_LOG_POS, why);
                settings_v3_free(converted);
                converted = nullptr;
            }
            if (!converted) w_log_printf(W_LOG_POS_FMT "v2 conversion failed\n", W_LOG_POS);
        } else {
            w_log_printf(W_LOG_POS_FMT "v2 parse failed\n", W_LOG_POS);
        }
        if (converted) {
            result.settings = converted;
            reason = "migration";
        } else {
            w_log_printf(W_LOG_POS_FMT "null --> fallback to defaults\n", W_LOG_POS);
            result.settings = settings_v3_get_defaults();
            result.origin = SETTINGS_FILE_UNUSABLE;
            reason = "corrupted_settings";
        }
    }
    *backup_reason = reason;
    return result;
}
