#include "engine/sfx.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/strxcpy.h"
#include "core/xmalloc.h"
#include "engine/sfx_engine.h"
#include "foundation/util.h"
#include "foundation/w_log.h"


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
    SDL_RWops* mem = SDL_RWFromConstMem(data.data, (int)data.size);
    Mix_Chunk* chunk = mem ? load_chunk(mem) : nullptr;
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
    SDL_RWops* file = SDL_RWFromFile(s->path, "rb");
    if (!file) {
        w_log_printf(W_LOG_POS_FMT "SDL_RWFromFile failed: %s\n", W_LOG_POS, SDL_GetError());
        return false;
    }
    Mix_Chunk* chunk = load_chunk(file);
    if (!chunk) {
        w_log_printf(W_LOG_POS_FMT "Mix_LoadWAV_RW failed: %s\n", W_LOG_POS, Mix_GetError());
        return false;
    }
    loaded_ok(s, chunk);
    return true;
}

void sfx_destroy(sfx* s) {
    if (!s) return;
    if (s->sound) Mix_FreeChunk(s->sound);  // halts every channel playing it first
    memset(s, 0, sizeof *s);
}

void sfx_stop(sfx* s) {
    if (!s || !s->loaded || s->channel == 0) return;
    int ch = s->channel - 1;
    // The channel may have finished and moved on to another sound since.
    if (Mix_Playing(ch) && Mix_GetChunk(ch) == s->sound) Mix_HaltChannel(ch);
    s->channel = 0;
}

void sfx_play(sfx* s) {
    if (!s || !s->loaded) return;
    sfx_stop(s);
    int ch = Mix_PlayChannel(-1, s->sound, 0);
    if (ch < 0) {
        w_log_printf(W_LOG_POS_FMT "Mix_PlayChannel failed: %s\n", W_LOG_POS, Mix_GetError());
        return;
    }
    s->channel = ch + 1;
}

void sfx_set_volume(sfx* s, float volume) {
    if (!s || !s->loaded) return;
    s->volume = volume;
    set_chunk_volume(s);
}
