// Owning pointers to settings and statistics records, and a record's encoding as a string,
// for tests.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/ulid.h"

struct settings_deleter {
    void operator()(morvane_settings_t* s) const { settings_v3_free(s); }
};
using settings_ptr = std::unique_ptr<morvane_settings_t, settings_deleter>;

struct stats_deleter {
    void operator()(morvane_stats_t* s) const { morvane_stats_free(s); }
};
using stats_ptr = std::unique_ptr<morvane_stats_t, stats_deleter>;

// Appends a push-to-talk Key (a key group) with the id and a hotkey of the one key `vk`.
inline void append_push_to_talk_key(morvane_profile_settings_t* ps, uint64_t id, uint32_t vk) {
    morvane_key_t k = MORVANE_KEY_INIT_ZERO;
    k.which_variant = MORVANE_KEY_KEY_PUSH_TO_TALK_TAG;
    k.variant.key_push_to_talk.id = id;
    k.variant.key_push_to_talk.has_key = true;
    hotkey_v3_add(&k.variant.key_push_to_talk.key, vk);
    morvane_keys_append(ps, &k);
}

inline std::string encode(const morvane_settings_t* s) {
    byte_span b = settings_v3_serialize_realloc(s);
    std::string out(reinterpret_cast<char*>(b.data), b.size);
    xfree(b.data);
    return out;
}

// A default record whose current profile has `groups` key groups (push-to-talk Keys, unbound).
inline settings_ptr settings_with_groups(size_t groups) {
    settings_ptr s(settings_v3_new_defaults_v11());
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    for (size_t i = 0; i < groups; ++i) {
        morvane_key_t k;
        morvane_key_group_new(&k, ps);
        morvane_keys_append(ps, &k);
    }
    return s;
}

// Appends a copy of the first profile under another id; returns the copy.
inline morvane_profile_t* append_profile_copy(morvane_settings_t* s) {
    s->profiles = static_cast<morvane_profile_t*>(
        xarray_insert(s->profiles, s->profiles_count, s->profiles_count, sizeof *s->profiles));
    morvane_profile_t* copy = &s->profiles[s->profiles_count];
    morvane_profile_copy(copy, &s->profiles[0]);
    copy->id[0] ^= 0x5A;
    ++s->profiles_count;
    return copy;
}

// Inserts profiles of these names (default settings, ids of their own) before the last profile,
// where the Default one stays.
inline void add_profiles_before_last(morvane_settings_t* s, const std::vector<const char*>& names) {
    for (const char* name : names) {
        size_t at = s->profiles_count - 1;
        s->profiles = static_cast<morvane_profile_t*>(xarray_insert(s->profiles, at, s->profiles_count, sizeof *s->profiles));
        settings_v3_default_profile(&s->profiles[at]);
        ulid_bin(s->profiles[at].id);
        strncpy(s->profiles[at].name, name, sizeof s->profiles[at].name - 1);
        ++s->profiles_count;
    }
}
