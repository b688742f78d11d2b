// Loading the settings file: the current format, every older protobuf format and the old
// MessagePack format all come out as a format-11 record; a backup of the bytes as read is
// kept whenever they had to be changed or replaced. Loading never fails: a missing or
// unusable file gives the defaults. A file refused only for values that stand on their own (an
// IPC address the endpoint does not open, a threshold that is no level) keeps everything else,
// with those values at their defaults and a warning each (settings_v3_replace_refused_values).
#pragma once
#include <cstdint>

#include "foundation/settings_v2.h"
#include "foundation/settings_v3.h"

// Where the loaded settings came from.
enum settings_origin : uint8_t {
    SETTINGS_FROM_FILE = 0,        // the file (migrated, or with refused values replaced, as logged)
    SETTINGS_NO_FILE = 1,          // there is no file yet: the defaults
    SETTINGS_FILE_UNUSABLE = 2,    // the file could not be read or used: the defaults (as logged)
};

struct settings_get_result {
    uint64_t previous_app_version;  // the version that wrote the file, when it differs
    morvane_settings_t* settings;   // owned by the caller (settings_v3_free); never null
    settings_origin origin = SETTINGS_FROM_FILE;
};

// Start-up step before the first load: builds the default records.
void settings_init_defaults(void);
// Loads the settings file at `path`.
settings_get_result settings_get(const char* path);
// What settings_get makes of the file's bytes (at least one), without touching any file:
// *backup_reason receives the reason of the backup due ("migration", "app_version_changed",
// "replaced_values", "corrupted_settings"), or null when none is.
settings_get_result settings_get_from_bytes(const byte_span& data, const char** backup_reason);
// The old MessagePack record as a format-3 record (not migrated; clone it to migrate).
morvane_settings_t* settings_v2_to_v3(const SettingsV2* old);
