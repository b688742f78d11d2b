// The settings record of the old MessagePack format (one map keyed by text), read only so that
// the settings store can convert an old file. Nothing writes this format any more.
#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/hotkey_v2.h"
#include "foundation/util.h"

inline constexpr size_t SETTINGS_V2_SOUND_COUNT = 11;
inline constexpr size_t SETTINGS_V2_HOTKEY_COUNT = 11;
// Longest text the reader takes, its terminator included.
inline constexpr size_t SETTINGS_V2_MAX_STRING = 1000;

struct SettingsV2Sound {
    bool on;
    char* file;  // owned, null when none
    double volume;
};

struct SettingsV2 {
    uint32_t version;
    double threshold;
    bool use_deact_threshold;
    double deact_threshold;
    bool safe;
    uint32_t safe_interval_ms;
    uint32_t update_interval_ms;
    uint32_t release_delay_ms;
    uint32_t activation_mode;
    uint32_t meter_type;
    uint32_t start_on_boot_type;
    char* device_name_or_uuid;  // owned, null when none
    bool use_dorvik;
    // In the order of settings_v2_sound_names.
    SettingsV2Sound sounds[SETTINGS_V2_SOUND_COUNT];
    // In the order of settings_v2_hotkey_names: key, key_push_to_mute, key_push_to_mute_global,
    // the five set-mode keys, the three swap keys.
    HotkeyV2 hotkeys[SETTINGS_V2_HOTKEY_COUNT];
    HotkeyV2* extra_trigger_keys;  // owned growable array
    size_t extra_trigger_keys_count;
    bool minimize_to_tray;
    bool open_mic_to_ptt_consume_input;
    bool update_check;
};

// Indices into SettingsV2::hotkeys.
enum : size_t {
    SETTINGS_V2_KEY = 0,
    SETTINGS_V2_KEY_PUSH_TO_MUTE = 1,
    SETTINGS_V2_KEY_PUSH_TO_MUTE_GLOBAL = 2,
};

// The file keys of the sounds and hotkeys, in record order.
extern const char* const settings_v2_sound_names[SETTINGS_V2_SOUND_COUNT];
extern const char* const settings_v2_hotkey_names[SETTINGS_V2_HOTKEY_COUNT];

// A new record (free with settings_v2_free) from the file's bytes; null when they do not parse
// as a MessagePack map, or hold more than SETTINGS_V2_MAX_FILE_SIZE bytes or an array or map
// announcing more elements than bytes follow (what the parser allocates stays proportional to
// the input). At most SETTINGS_MAX_LEGACY_EXTRA_TRIGGER_KEYS extra trigger keys are kept. Its
// version is always 2.
SettingsV2* settings_v2_parse(byte_span data);
void settings_v2_free(SettingsV2* settings);  // null is ignored
