// The life of a settings record: the format-11 defaults and the Default profile, encoding,
// decoding, deep copies and equality through the encoding, the current-profile accessors,
// and the check of a record's invariants.
#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/util.h"
#include "proto/settings.pb.h"

inline constexpr uint32_t SETTINGS_V3_VERSION = 11;           // format of the current record
inline constexpr uint64_t SETTINGS_V3_APP_VERSION = 6000001;  // major x 1000000 + minor x 1000 + patch
#define SETTINGS_V3_DEFAULT_IPC_ADDR "tcp://127.1.2.3:4000"

// Fixed id of the built-in Default profile (the settings window keeps it last).
extern const uint8_t settings_v3_default_profile_id[16];

// Per-profile defaults (the Default profile's settings); `ps` is overwritten, not released.
void settings_v3_profile_settings_defaults(morvane_profile_settings_t* ps);
// The Default profile: fixed id, name "Default", default settings; `out` is overwritten.
void settings_v3_default_profile(morvane_profile_t* out);
// A new format-11 default record (one Default profile); free with settings_v3_free.
morvane_settings_t* settings_v3_new_defaults_v11(void);

// The encoding in a new heap buffer; {null, 0} on an encoding error (logged).
byte_span settings_v3_serialize_realloc(const morvane_settings_t* settings);
// A new record decoded from the bytes as they are (no migration); null when they do not
// decode (logged).
morvane_settings_t* settings_v3_deserialize_without_migrations(const void* data, size_t size);
// Deep copy by encoding and decoding; null for null or on a failure (logged).
morvane_settings_t* settings_v3_clone_without_migrations(const morvane_settings_t* settings);
void settings_v3_free(morvane_settings_t* settings);  // null is ignored
// Same pointer: equal; one null: not equal; else equal when the encodings are equal.
bool settings_v3_equal(const morvane_settings_t* a, const morvane_settings_t* b);

// The profile at index `profile` (fatal when the record has no such profile).
morvane_profile_t* settings_v3_get_current_profile(morvane_settings_t* self);
const morvane_profile_t* settings_v3_get_current_profile(const morvane_settings_t* self);
// Index of the first profile with that 16-byte id, -1 when none.
int64_t settings_v3_find_profile(const morvane_settings_t* settings, const uint8_t id[16]);
// Same pointer: true; one null: false; else the current profiles have the same id.
bool settings_v3_same_current_profile(const morvane_settings_t* a, const morvane_settings_t* b);

// Whether a format-11 record holds every invariant the rest of the program relies on (and
// asserts on). Call it on every record that comes from outside (settings file, IPC) before
// using it. On false, `why` (when given) receives a one-line reason.
bool settings_v3_validate(const morvane_settings_t* settings, char* why, size_t why_size);
