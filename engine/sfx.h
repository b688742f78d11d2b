// A sound effect: a built-in MP3 cue of the program or a sound file chosen by the user, decoded
// whole at load, played from the start on demand, with a volume.
#pragma once
#include <cstdint>

struct Mix_Chunk;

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
// Loads a sound file (MP3, WAV, ...). On failure the record keeps its kind and path, unloaded.
bool sfx_create_from_file_utf_8(sfx* s, const char* path);
// Releases everything and zeroes the record; null is ignored.
void sfx_destroy(sfx* s);
// Plays from the start; a sound still playing is cut off and restarted.
void sfx_play(sfx* s);
// Stops the sound if it is playing.
void sfx_stop(sfx* s);
// Linear gain, 1.0 = unchanged (the mixer cannot amplify: clamped to 0..1); only when loaded.
void sfx_set_volume(sfx* s, float volume);
