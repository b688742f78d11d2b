// The invariants of a format-11 settings record that the engine, the hooks, the windows and
// the overlay rely on (and assert on). A record decoded from a file or received over IPC is
// checked here first, so that a damaged or hostile record is refused instead of ending the
// program later.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/sxprintf.h"
#include "core/xmalloc.h"
#include "foundation/ipc_addr.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_limits.h"
#include "foundation/settings_v3.h"

namespace {

// Size of the direct-indexed key-state tables every key code is looked up in.
constexpr uint32_t KEY_TABLE_SIZE = 65536;

using checker = sx_reason;

// Counts the bytes of a protobuf varint, one per started group of 7 bits. Example: 127 takes 1,
// 128 and 300 take 2, and 16384 takes 3.
size_t varint_size(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        n++;
    }
    return n;
}

// Empty stands for the default address; any other must be one the endpoint can open and its
// clients can find.
bool ipc_addr_usable(const char* addr) { return !addr[0] || ipc_addr_is_endpoint(addr, nullptr); }

// A level on the meter's linear scale: 0 (silence) to 1 (full scale).
bool is_level(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

// The reason names the field and prints its value with %g, so NaN and infinities show as such.
bool check_level(checker& c, size_t p, const char* name, double value) {
    if (is_level(value)) return true;
    return c.fail("profile %zu: %s %g is not a level from 0 to 1", p, name, value);
}

// A hat part of a Hotkey names the direction it waits for; centred is no direction (the
// hotkey tests assert on it).
bool hat_direction_valid(uint32_t d) {
    // Only the eight listed directions pass; every other value, centred among them, is refused.
    switch (d) {
        case MORVANE_HAT_DIRECTION_UP:
        case MORVANE_HAT_DIRECTION_RIGHT:
        case MORVANE_HAT_DIRECTION_RIGHT_UP:
        case MORVANE_HAT_DIRECTION_DOWN:
        case MORVANE_HAT_DIRECTION_RIGHT_DOWN:
        case MORVANE_HAT_DIRECTION_LEFT:
        case MORVANE_HAT_DIRECTION_LEFT_UP:
        case MORVANE_HAT_DIRECTION_LEFT_DOWN: return true;
    }
    return false;
}

// Enum fields are compared as the integers they hold (any int32 from outside). `where` opens
// the reason ("profile 0: ", or "" at the top level).
template <typename E>
bool check_enum(checker& c, const char* where, const char* name, const E& field, E min, E max) {
    // The value is read as int32, so values outside the generated enum that a decoder can still
    // store compare plainly against the bounds.
    const int32_t value = morvane_pb_enum_value(field);
    if (value >= (int32_t)min && value <= (int32_t)max) return true;
    return c.fail("%s%s %d out of range", where, name, (int)value);
}

bool check_hotkey(checker& c, size_t p, size_t k, const morvane_hotkey_t* h) {
    // The decoded counts are checked against each array's fixed room first, because the loops
    // below index the arrays by those counts.
    const size_t max_keys = sizeof h->keys / sizeof h->keys[0];
    const size_t max_buttons = sizeof h->joy_buttons / sizeof h->joy_buttons[0];
    const size_t max_povs = sizeof h->joy_povs / sizeof h->joy_povs[0];
    if (h->keys_count > max_keys) return c.fail("profile %zu, key %zu: %u key codes (at most %zu)", p, k, h->keys_count, max_keys);
    if (h->joy_buttons_count > max_buttons)
        return c.fail("profile %zu, key %zu: %u joystick buttons (at most %zu)", p, k, h->joy_buttons_count, max_buttons);
    if (h->joy_povs_count > max_povs)
        return c.fail("profile %zu, key %zu: %u joystick hats (at most %zu)", p, k, h->joy_povs_count, max_povs);
    // Each key code must index the 65536-entry key-state tables, so 65535 is the largest that
    // passes.
    for (pb_size_t i = 0; i < h->keys_count; i++) {
        if (h->keys[i] >= KEY_TABLE_SIZE)
            return c.fail("profile %zu, key %zu: key code %u does not fit the key tables", p, k, h->keys[i]);
    }
    for (pb_size_t i = 0; i < h->joy_buttons_count; i++) {
        if (!h->joy_buttons[i].has_joy_id) return c.fail("profile %zu, key %zu: joystick button without joystick id", p, k);
    }
    // A hat needs a joystick id and a listed direction. A negative value is refused before the
    // cast to uint32, which would turn it into a large number.
    for (pb_size_t i = 0; i < h->joy_povs_count; i++) {
        if (!h->joy_povs[i].has_joy_id) return c.fail("profile %zu, key %zu: joystick hat without joystick id", p, k);
        const int32_t direction = morvane_pb_enum_value(h->joy_povs[i].direction);
        if (direction < 0 || !hat_direction_valid((uint32_t)direction))
            return c.fail("profile %zu, key %zu: invalid hat direction %d", p, k, (int)direction);
    }
    return true;
}

bool check_profile_settings(checker& c, size_t p, const morvane_profile_settings_t* ps) {
    // 32 bytes hold "profile ", the widest size_t in decimal (20 digits), ": " and the terminator.
    char where[32];
    sxprintf(where, sizeof where, "profile %zu: ", p);
    // The enum fields are checked in a fixed order and the first bad one ends the check, so the
    // reason names just that one.
    if (!check_enum(c, where, "activation_mode", ps->activation_mode, _MORVANE_ACTIVATION_MODE_MIN,
                    _MORVANE_ACTIVATION_MODE_MAX) ||
        !check_enum(c, where, "meter_type", ps->meter_type, _MORVANE_METER_TYPE_MIN, _MORVANE_METER_TYPE_MAX) ||
        !check_enum(c, where, "input_method", ps->input_method, _MORVANE_INPUT_METHOD_MIN, _MORVANE_INPUT_METHOD_MAX) ||
        !check_enum(c, where, "mic_inactivity_detection", ps->mic_inactivity_detection,
                    _MORVANE_MIC_INACTIVITY_DETECTION_MIN, _MORVANE_MIC_INACTIVITY_DETECTION_MAX) ||
        !check_enum(c, where, "afk_detection_source", ps->afk_detection_source, _MORVANE_AFK_DETECTION_SOURCE_MIN,
                    _MORVANE_AFK_DETECTION_SOURCE_MAX) ||
        !check_enum(c, where, "afk_auto_mute_detection_source", ps->afk_auto_mute_detection_source,
                    _MORVANE_AFK_DETECTION_SOURCE_MIN, _MORVANE_AFK_DETECTION_SOURCE_MAX))
        return false;
    if (!check_level(c, p, "threshold", ps->threshold) ||
        !check_level(c, p, "deact_threshold", ps->deact_threshold))
        return false;
    // A nonzero count with no list would send the loop below through a null pointer, so it is
    // refused first.
    if (ps->keys_count > 0 && !ps->keys) return c.fail("profile %zu: key list missing", p);

    // Kept per profile: the push-to-talk ids seen, how many push-to-talk keys carry a binding, and
    // the toggle-mute and extra-trigger keys counted per key-group id.
    std::unordered_set<uint64_t> group_ids;
    size_t bound_ptt_keys = 0;
    std::unordered_map<uint64_t, size_t> toggle_mutes, extra_triggers;
    for (pb_size_t k = 0; k < ps->keys_count; k++) {
        const morvane_key_t* key = &ps->keys[k];
        // Variant tags outside 1 to 14 are refused before the key's hotkey is read through its
        // variant.
        if (key->which_variant < 1 || key->which_variant > 14)
            return c.fail("profile %zu, key %u: invalid key variant %u", p, k, key->which_variant);
        if (!check_hotkey(c, p, k, morvane_key_get_hotkey(key))) return false;
        switch (key->which_variant) {
            case MORVANE_KEY_KEY_PUSH_TO_TALK_TAG:
                // Each push-to-talk id may appear once in a profile; its second occurrence ends
                // the check.
                if (!group_ids.insert(key->variant.key_push_to_talk.id).second)
                    return c.fail("profile %zu: key group id %llu used twice", p,
                                  (unsigned long long)key->variant.key_push_to_talk.id);
                // Only push-to-talk keys that carry a binding count toward the limit; unbound ones
                // are not counted.
                if (key->variant.key_push_to_talk.has_key && ++bound_ptt_keys > SETTINGS_MAX_BOUND_PUSH_TO_TALK_KEYS)
                    return c.fail("profile %zu: more than %u push-to-talk keys bound", p,
                                  SETTINGS_MAX_BOUND_PUSH_TO_TALK_KEYS);
                break;
            case MORVANE_KEY_KEY_TOGGLE_MUTE_TAG: toggle_mutes[key->variant.key_toggle_mute.key_group_id]++; break;
            case MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG: extra_triggers[key->variant.key_extra_trigger.key_group_id]++; break;
        }
    }
    // The per-group limits are checked after the loop, because a group's push-to-talk key may come
    // after its other keys. Only ids that some push-to-talk key defines are held to a limit; keys
    // naming any other id are not counted against one here.
    for (const auto& [id, n] : toggle_mutes) {
        if (n > SETTINGS_MAX_TOGGLE_MUTE_KEYS_PER_GROUP && group_ids.count(id))
            return c.fail("profile %zu: key group %llu has %zu toggle-mute keys (at most %u)", p,
                          (unsigned long long)id, n, SETTINGS_MAX_TOGGLE_MUTE_KEYS_PER_GROUP);
    }
    for (const auto& [id, n] : extra_triggers) {
        if (n > SETTINGS_MAX_EXTRA_TRIGGER_KEYS_PER_GROUP && group_ids.count(id))
            return c.fail("profile %zu: key group %llu has %zu secondary push-to-talk keys (at most %u)", p,
                          (unsigned long long)id, n, SETTINGS_MAX_EXTRA_TRIGGER_KEYS_PER_GROUP);
    }
    return true;
}

// The record's encoding fits the settings file and IPC messages, also once the program has put
// its own statistics, client id and version in (what a save writes), and decoding it stays
// within the record limits, so the record can be copied (which decodes its encoding), saved and
// read back.
bool check_size(checker& c, const morvane_settings_t* settings) {
    byte_span encoded;
    // Encodes the record as it stands. The buffer is freed on every path below.
    if (!morvane_pb_encode_alloc(MORVANE_SETTINGS_FIELDS, settings, &encoded, nullptr)) return c.fail("does not encode");
    size_t stats_size = 0;
    if (!pb_get_encoded_size(&stats_size, MORVANE_STATS_FIELDS, &settings->stats)) {
        xfree(encoded.data);
        return c.fail("stats do not encode");
    }
    // The stats field: its 2-byte key, its length and its content (none when absent).
    const uint64_t own_stats = settings->has_stats ? 2 + varint_size(stats_size) + stats_size : 0;
    // The record's own statistics are taken out and the save reserve put in their place, bounding
    // what a save would write. Example: a 5000-byte encoding with those 304 bytes of stats counts
    // as 4696 + SETTINGS_SAVE_RESERVE. The min keeps the subtraction from wrapping.
    const uint64_t saved_at_most = encoded.size - std::min<uint64_t>(own_stats, encoded.size) + SETTINGS_SAVE_RESERVE;
    bool ok = true;
    if (saved_at_most > SETTINGS_MAX_ENCODED_SIZE) {
        ok = c.fail("encoding of %llu bytes, saved with statistics up to %llu (at most %u)",
                    (unsigned long long)encoded.size, (unsigned long long)saved_at_most, SETTINGS_MAX_ENCODED_SIZE);
    } else if (!morvane_pb_within_limits(MORVANE_SETTINGS_FIELDS, encoded.data, (size_t)encoded.size, c.why, c.why_size)) {
        ok = false;
    }
    xfree(encoded.data);
    return ok;
}

bool check_stats(checker& c, const morvane_stats_t* s) {
    // Each count must fit its fixed array, and a nonzero client-time count needs its list.
    if (s->mode_times_count > sizeof s->mode_times / sizeof s->mode_times[0])
        return c.fail("stats: %u mode times", s->mode_times_count);
    if (s->events_count > sizeof s->events / sizeof s->events[0]) return c.fail("stats: %u events", s->events_count);
    if (s->client_times_count > 0 && !s->client_times) return c.fail("stats: client time list missing");
    return true;
}

}  // namespace

bool settings_v3_validate(const morvane_settings_t* settings, char* why, size_t why_size) {
    checker c{why, why_size};
    // Clearing `why` first means a record that passes leaves an empty reason.
    if (why && why_size) why[0] = '\0';
    if (!settings) return c.fail("no record");
    // Only the current format is accepted; an older record has to go through the migrations first.
    if (settings->version != SETTINGS_V3_VERSION)
        return c.fail("version %u is not %u", settings->version, SETTINGS_V3_VERSION);
    if (settings->profiles_count == 0) return c.fail("no profile");
    if (!settings->profiles) return c.fail("profile list missing");
    // The current profile index must be below the count, so that settings_v3_get_current_profile,
    // which is fatal otherwise, finds a profile.
    if (settings->profile >= settings->profiles_count)
        return c.fail("current profile %llu is not below the profile count %u", (unsigned long long)settings->profile,
                      settings->profiles_count);
    if (!check_enum(c, "", "start_on_boot_type", settings->start_on_boot_type, _MORVANE_START_ON_BOOT_TYPE_MIN,
                    _MORVANE_START_ON_BOOT_TYPE_MAX))
        return false;
    // An empty ipc_addr passes, since it stands for the default address.
    if (!ipc_addr_usable(settings->ipc_addr))
        return c.fail("ipc_addr %s is not a loopback address with a port from 1 to 65535 (tcp://127.x.x.x:port or "
                      "tcp://[::1]:port)",
                      settings->ipc_addr);
    if (!check_stats(c, &settings->stats)) return false;

    // Profile ids are compared as 16-byte arrays in an ordered set; the second profile with an id
    // already seen ends the check.
    std::set<std::array<uint8_t, 16>> profile_ids;
    for (pb_size_t p = 0; p < settings->profiles_count; p++) {
        const morvane_profile_t* profile = &settings->profiles[p];
        std::array<uint8_t, 16> id;
        std::memcpy(id.data(), profile->id, id.size());
        if (!profile_ids.insert(id).second) return c.fail("profile %u: profile id used twice", p);
        // A nonzero trigger count without a list is refused before the loop reads it. The 48-byte
        // buffer holds the text with two decimal indices.
        if (profile->activation_triggers_count > 0 && !profile->activation_triggers)
            return c.fail("profile %u: activation trigger list missing", p);
        for (pb_size_t t = 0; t < profile->activation_triggers_count; t++) {
            char where[48];
            sxprintf(where, sizeof where, "profile %u, activation trigger %u: ", p, t);
            if (!check_enum(c, where, "type", profile->activation_triggers[t].type,
                            _MORVANE_ACTIVATION_TRIGGER_TYPE_MIN, _MORVANE_ACTIVATION_TRIGGER_TYPE_MAX))
                return false;
        }
        // Each profile's settings go through check_profile_settings, whose reasons start with the
        // profile's index.
        if (!check_profile_settings(c, p, &profile->settings)) return false;
    }
    // The size check runs last, after the counts and lists that the encoder walks have been
    // checked.
    return check_size(c, settings);
}

size_t settings_v3_replace_refused_values(morvane_settings_t* settings, std::vector<std::string>* replaced) {
    if (!settings) return 0;
    size_t n = 0;
    char line[512];
    // The reason line is formatted before the replacement, so it shows the value the field held.
    if (!ipc_addr_usable(settings->ipc_addr)) {
        sxprintf(line, sizeof line,
                 "ipc_addr \"%s\" is not a loopback address with a port from 1 to 65535 --> the default %s",
                 str_printable(settings->ipc_addr, sizeof settings->ipc_addr).c_str(), SETTINGS_V3_DEFAULT_IPC_ADDR);
        // A null address makes the setter store the default.
        settings_v3_set_ipc_addr(settings, nullptr);
        if (replaced) replaced->push_back(line);
        n++;
    }
    // Without a profile list only the address could be replaced.
    if (!settings->profiles) return n;
    // The levels' defaults come from freshly built default profile settings.
    morvane_profile_settings_t defaults;
    settings_v3_profile_settings_defaults(&defaults);
    struct level_field {
        const char* name;
        // A pointer to a double member of the profile settings, so one loop handles both level
        // fields.
        double morvane_profile_settings_t::*value;
    };
    const level_field levels[] = {{"threshold", &morvane_profile_settings_t::threshold},
                                  {"deact_threshold", &morvane_profile_settings_t::deact_threshold}};
    for (pb_size_t p = 0; p < settings->profiles_count; p++) {
        morvane_profile_settings_t* ps = &settings->profiles[p].settings;
        for (const level_field& f : levels) {
            // Example: a threshold of NaN or 1.5 fails is_level, is logged with its old value and
            // is set to the default. A level that passes is left alone.
            if (is_level(ps->*f.value)) continue;
            sxprintf(line, sizeof line, "profile %u: %s %g is not a level from 0 to 1 --> the default %g", (unsigned)p,
                     f.name, ps->*f.value, defaults.*f.value);
            ps->*f.value = defaults.*f.value;
            if (replaced) replaced->push_back(line);
            n++;
        }
    }
    return n;
}
