// Owning pointers to settings and statistics records, and a record's encoding as a string,
// for tests.
#pragma once
#include <memory>
#include <string>

#include "core/xmalloc.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"

struct settings_deleter {
    void operator()(morvane_settings_t* s) const { settings_v3_free(s); }
};
using settings_ptr = std::unique_ptr<morvane_settings_t, settings_deleter>;

struct stats_deleter {
    void operator()(morvane_stats_t* s) const { morvane_stats_free(s); }
};
using stats_ptr = std::unique_ptr<morvane_stats_t, stats_deleter>;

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
