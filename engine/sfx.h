// A sound effect: a built-in MP3 cue of the program or a sound file chosen by the user, decoded
// whole at load, played from the start on demand, with a volume.
#pragma once
#include <cstdint>

struct Mix_Chunk;

// The monitor's 16 sound slots; each plays the profile's sound setting of the same name.
enum sfx_slot : uint32_t {
    SFX_SLOT_ptt_down = 0,
    SFX_SLOT_ptt_up,
    SFX_SLOT_push_to_mute_down,
    SFX_SLOT_push_to_mute_up,
    SFX_SLOT_push_to_mute_global_down,
    SFX_SLOT_push_to_mute_global_up,
    SFX_SLOT_set_mode_to_voice_activity,
    SFX_SLOT_set_mode_to_tap,
    SFX_SLOT_set_mode_to_manual,
    SFX_SLOT_set_mode_to_tap_open_mic_to_ptt,
    SFX_SLOT_set_mode_to_manual_open_mic_to_ptt,
    SFX_SLOT_toggle_mute_global_on,
    SFX_SLOT_toggle_mute_global_off,
    SFX_SLOT_toggle_mute_on,
    SFX_SLOT_toggle_mute_off,
    SFX_SLOT_mic_inactive,
    SFX_SLOT_COUNT
};

// The slot's built-in sound (an "MP3" resource id), 0 when it has none.
int32_t sfx_slot_builtin_resource(uint32_t slot);

enum sfx_kind : uint32_t {
    SFX_KIND_NONE = 0,
    SFX_KIND_RESOURCE = 1,
    SFX_KIND_FILE = 2,
};

// Zeroed = nothing loaded.
struct sfx {
    uint32_t kind;         // sfx_kind
    int32_t resource_id;   // SFX_KIND_RESOURCE
    char path[2048];       // SFX_KIND_FILE: UTF-8 path (its first 2047 bytes)
    uint8_t loaded;        // ready to play
    Mix_Chunk* sound;      // owned
    int32_t channel;       // mixer channel it last started on, plus 1; 0 = none
    float volume;          // last volume set; 1.0 after loading
};

// Loads the MP3 resource with this id (type "MP3").
bool sfx_create_from_resource_id(sfx* s, int32_t id);
// A sound file is decoded whole when loaded, on the engine's thread at each configuration: a file
// that is not a regular file, is bigger than SFX_FILE_MAX_BYTES or lasts longer than
// SFX_FILE_MAX_MS, or does not tell its length, is refused with a log line (the length is read
// from the file's headers, before any decoding), so that a configuration stays quick and a slot
// small.
constexpr uint64_t SFX_FILE_MAX_BYTES = 16u << 20;
constexpr uint32_t SFX_FILE_MAX_MS = 30000;

// Loads a sound file (MP3, WAV, ...). On failure the record keeps its kind and path, unloaded.
bool sfx_create_from_file_utf_8(sfx* s, const char* path);
// Releases everything and zeroes the record; null is ignored.
void sfx_destroy(sfx* s);
// Plays from the start; a sound still playing is cut off and restarted. Never waits on the sound
// device: while it is closed the sound starts as soon as the engine's thread has opened it.
void sfx_play(sfx* s);
// Stops the sound if it is playing.
void sfx_stop(sfx* s);
// Linear gain, 1.0 = unchanged (the mixer cannot amplify: clamped to 0..1); only when loaded.
void sfx_set_volume(sfx* s, float volume);
