// The life of a settings record: the default records of every format version, encoding,
// decoding with the migrations from older formats, deep copies and equality through the
// encoding, saving, the accessors, and the check of a record's invariants.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Builds the default records of every format version (once, on the main thread, before any
// other thread starts) and checks that the older ones migrate (fatal when one does not).
void settings_v3_init(void);
// A new clone of the format-11 default record (fatal before settings_v3_init).
morvane_settings_t* settings_v3_get_defaults(void);
// A clone of the format-3 default record, not migrated: the base of the old-format import.
morvane_settings_t* settings_v3_get_defaults_v3(void);

struct settings_v3_deserialize_result {
    uint8_t migrated;               // a migration ran
    morvane_settings_t* settings;   // null on failure
};
// Decodes and migrates to format 11. No record for bytes that do not decode, a later format,
// a format below 3 or a failed migration (each logged).
settings_v3_deserialize_result settings_v3_deserialize(const void* data, size_t size);
// Runs the migrations on a decoded record (taking it over); returns the format-11 record or
// null (the record is freed then). *migrated tells whether a step ran. Each step is logged
// ("migrated from 8 to 9, ok 1") unless log_steps is false (a record that is no file's, such as
// the start's check of the default records).
morvane_settings_t* settings_v3_migrate(morvane_settings_t* self, bool* migrated, bool log_steps = true);
// The deep copy every thread receives: encode, then decode with the migrations. Null for null;
// fatal when the record does not come back.
morvane_settings_t* settings_v3_clone(const morvane_settings_t* settings);
// Encodes and writes the file atomically (a failure is logged; the old file stays intact).
// Nothing for a null record or path. True when the file was written.
bool settings_v3_save(const morvane_settings_t* settings, const char* path);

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

// The IPC endpoint address: `ipc_addr`, or the default when the record is null or the field
// empty. Setting it stores the default for a null or empty text, at most 127 characters.
const char* settings_v3_get_ipc_addr(const morvane_settings_t* settings);
void settings_v3_set_ipc_addr(morvane_settings_t* settings, const char* addr);

// The output route in effect for the current profile: VIRTUAL for a null record, without raw
// input, or in an open-mic mode; else FAKER / DORVIK when the profile asks for it and that
// device is present; else VIRTUAL. The pure rule:
morvane_input_method_t settings_v3_input_method_for(const morvane_settings_t* settings, bool raw_input,
                                                    bool faker_path_known, bool dorvik_connected);
// The rule with the command line's raw-input option and the published device presence.
morvane_input_method_t settings_v3_get_input_method(const morvane_settings_t* settings);
bool settings_v3_uses_input_device(const morvane_settings_t* settings);
// The engine's device modules publish whether the FakerInput device was found (its path is
// known) and whether the Dorvik device is connected; the start-up wires them here. Unset (or
// null) reads as absent. Thread-safe.
typedef bool (*settings_v3_device_presence_fn)(void);
void settings_v3_set_device_presence(settings_v3_device_presence_fn faker_path_known,
                                     settings_v3_device_presence_fn dorvik_connected);

// A new 27-byte text (xfree) holding the ULID text of `client_id` when it has exactly 16
// bytes; else null.
char* settings_v3_client_id_text(const morvane_settings_t* settings);

// Whether a format-11 record holds every invariant the rest of the program relies on (and
// asserts on). Call it on every record that comes from outside (settings file, IPC) before
// using it. On false, `why` (when given) receives a one-line reason.
bool settings_v3_validate(const morvane_settings_t* settings, char* why, size_t why_size);
// For a stored record (the settings file): the values settings_v3_validate refuses that stand on
// their own, so that their default can take their place without touching anything else, get
// that default: an ipc_addr that is not a loopback address with a fixed port, and a profile's
// threshold or deactivation threshold that is not a level from 0 to 1. `replaced` (when given)
// receives one line per value (which, what it held, what it holds now). Returns how many were
// replaced. Anything else stays for settings_v3_validate to refuse.
size_t settings_v3_replace_refused_values(morvane_settings_t* settings, std::vector<std::string>* replaced);
