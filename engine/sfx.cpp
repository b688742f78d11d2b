#include "engine/sfx.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/strxcpy.h"
#include "core/xmalloc.h"
#include "engine/sfx_engine.h"
#include "foundation/util.h"
#include "foundation/w_log.h"

namespace fs = std::filesystem;

namespace {

void set_chunk_volume(sfx* s) {
    float v = std::clamp(s->volume, 0.0f, 1.0f);
    if (std::isnan(v)) v = 0.0f;
    Mix_VolumeChunk(s->sound, (int)std::lround(v * MIX_MAX_VOLUME));
}

// Decodes a whole sound from src and closes src. The mixer leaves the source open when it does
// not recognise the data, however it is asked, so it never owns the source here.
Mix_Chunk* load_chunk(SDL_RWops* src) {
    Mix_Chunk* chunk = Mix_LoadWAV_RW(src, 0);
    SDL_RWclose(src);
    return chunk;
}

// Whether a file may be decoded, from its size and the length its headers tell (opening it as
// music reads only the headers, or an MP3's frame headers); logs why not.
bool file_fits(const char* path, SDL_RWops* file) {
    Sint64 bytes = SDL_RWsize(file);
    if (bytes < 0 || (uint64_t)bytes > SFX_FILE_MAX_BYTES) {
        w_log_printf(W_LOG_POS_FMT "WARN: \"%s\" has %lld bytes, more than the %llu a sound file may have: not loaded\n",
                     W_LOG_POS, path, (long long)bytes, (unsigned long long)SFX_FILE_MAX_BYTES);
        return false;
    }
    Mix_Music* music = Mix_LoadMUS_RW(file, 0);
    if (!music) {
        w_log_printf(W_LOG_POS_FMT "Mix_LoadMUS_RW failed: %s\n", W_LOG_POS, Mix_GetError());
        return false;
    }
    double seconds = Mix_MusicDuration(music);
    Mix_FreeMusic(music);
    SDL_RWseek(file, 0, RW_SEEK_SET);
    if (seconds < 0) {
        w_log_printf(W_LOG_POS_FMT "WARN: \"%s\" does not tell how long it lasts: not loaded\n", W_LOG_POS, path);
        return false;
    }
    if (!(seconds * 1000.0 <= SFX_FILE_MAX_MS)) {
        w_log_printf(W_LOG_POS_FMT "WARN: \"%s\" lasts %.1f s, longer than the %u s a sound may last: not loaded\n",
                     W_LOG_POS, path, seconds, (unsigned)(SFX_FILE_MAX_MS / 1000));
        return false;
    }
    return true;
}

// Finishes a load: the record is playable at volume 1.0.
void loaded_ok(sfx* s, Mix_Chunk* chunk) {
    s->sound = chunk;
    s->loaded = 1;
    s->volume = 1.0f;
    set_chunk_volume(s);
}

}  // namespace

int32_t sfx_slot_builtin_resource(uint32_t slot) {
    static const int32_t builtin[SFX_SLOT_COUNT] = {
        134, 133,            // push-to-talk down, up
        0, 0, 0, 0,          // push-to-mute (one group, global) down and up
        132, 131, 130, 128, 129,  // modes: voice activity, tap, manual, tap and manual open mic
        126, 127,            // global mute on, off
        135, 136,            // mute on, off
        137,                 // microphone inactive
    };
    return slot < SFX_SLOT_COUNT ? builtin[slot] : 0;
}

bool sfx_create_from_resource_id(sfx* s, int32_t id) {
    if (!s) return false;
    memset(s, 0, sizeof *s);
    s->kind = SFX_KIND_RESOURCE;
    s->resource_id = id;
    s->volume = 1.0f;
    if (!sfx_engine_get()) {
        w_log_printf(W_LOG_POS_FMT "no sound engine, resource %d not loaded\n", W_LOG_POS, (int)id);
        memset(s, 0, sizeof *s);
        return false;
    }
    byte_span data = load_resource_data(id, "MP3");
    if (!data.data) {
        memset(s, 0, sizeof *s);
        return false;
    }
    // Decoded whole into the device's format; the resource bytes are not needed afterwards.
    Mix_Chunk* chunk = nullptr;
    if (sfx_engine_decode_begin()) {
        SDL_RWops* mem = SDL_RWFromConstMem(data.data, (int)data.size);
        chunk = mem ? load_chunk(mem) : nullptr;
        sfx_engine_decode_end();
    }
    xfree(data.data);
    if (!chunk) {
        w_log_printf(W_LOG_POS_FMT "Mix_LoadWAV_RW failed: %s\n", W_LOG_POS, Mix_GetError());
        memset(s, 0, sizeof *s);
        return false;
    }
    loaded_ok(s, chunk);
    return true;
}

bool sfx_create_from_file_utf_8(sfx* s, const char* path) {
    if (!s) return false;
    if (!path) {
        sfx_destroy(s);
        return false;
    }
    memset(s, 0, sizeof *s);
    s->kind = SFX_KIND_FILE;
    s->volume = 1.0f;
    strxcpy(s->path, path, (int32_t)sizeof s->path);
    if (!sfx_engine_get()) {
        w_log_printf(W_LOG_POS_FMT "no sound engine, \"%s\" not loaded\n", W_LOG_POS, s->path);
        return false;
    }
    // Opening a named pipe would wait for a writer, and a device may never end.
    std::error_code ec;
    if (fs::exists(s->path, ec) && !fs::is_regular_file(s->path, ec)) {
        w_log_printf(W_LOG_POS_FMT "WARN: \"%s\" is not a regular file: not loaded\n", W_LOG_POS, s->path);
        return false;
    }
    SDL_RWops* file = SDL_RWFromFile(s->path, "rb");
    if (!file) {
        w_log_printf(W_LOG_POS_FMT "SDL_RWFromFile failed: %s\n", W_LOG_POS, SDL_GetError());
        return false;
    }
    if (!sfx_engine_decode_begin()) {
        SDL_RWclose(file);
        return false;
    }
    if (!file_fits(s->path, file)) {
        sfx_engine_decode_end();
        SDL_RWclose(file);
        return false;
    }
    Mix_Chunk* chunk = load_chunk(file);
    sfx_engine_decode_end();
    if (!chunk) {
        w_log_printf(W_LOG_POS_FMT "Mix_LoadWAV_RW failed: %s\n", W_LOG_POS, Mix_GetError());
        return false;
    }
    loaded_ok(s, chunk);
    return true;
}

void sfx_destroy(sfx* s) {
    if (!s) return;
    sfx_engine_free(s);  // halts every channel playing it first
    memset(s, 0, sizeof *s);
}

void sfx_stop(sfx* s) {
    if (!s || !s->loaded) return;
    sfx_engine_stop(s);
}

void sfx_play(sfx* s) {
    if (!s || !s->loaded) return;
    sfx_engine_play(s);
}

void sfx_set_volume(sfx* s, float volume) {
    if (!s || !s->loaded) return;
    s->volume = volume;
    set_chunk_volume(s);
}
