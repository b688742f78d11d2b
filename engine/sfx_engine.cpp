#include "engine/sfx_engine.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include "foundation/w_log.h"
#include "platform/audio_capture.h"

namespace {

constexpr int kFrequency = 48000;
constexpr int kChannels = 2;
constexpr int kChunkFrames = 1024;
constexpr int kMixChannels = 32;  // 16 slots, each may overlap with itself ending

sfx_engine g_engine;

// The event library's sound driver for this server crashes while opening when the server has no
// output device at all: that case is left silent. Without a sound server, or with another driver
// chosen, the library finds its way alone.
bool sound_server_without_output(void) {
    const char* driver = SDL_getenv("SDL_AUDIODRIVER");
    if (driver && driver[0] && SDL_strcasecmp(driver, "pulseaudio") != 0 && SDL_strcasecmp(driver, "pulse") != 0)
        return false;
    int error = 0;
    plat_audio_conn* conn = plat_audio_connect("Morvane sound check", &error);
    if (!conn) return false;
    bool without = !plat_audio_has_default_sink(conn);
    plat_audio_disconnect(conn);
    return without;
}

}  // namespace

void sfx_engine_init(void) {
    if (g_engine.initialised) return;
    if (sound_server_without_output()) {
        w_log_printf(W_LOG_POS_FMT "WARN: the sound server has no output device: sound effects are off\n", W_LOG_POS);
        return;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        w_log_printf(W_LOG_POS_FMT "WARN: SDL_InitSubSystem(SDL_INIT_AUDIO) failed: %s\n", W_LOG_POS, SDL_GetError());
        return;
    }
    Mix_Init(MIX_INIT_MP3);
    if (Mix_OpenAudio(kFrequency, AUDIO_S16SYS, kChannels, kChunkFrames) != 0) {
        w_log_printf(W_LOG_POS_FMT "WARN: Mix_OpenAudio failed: %s\n", W_LOG_POS, Mix_GetError());
        Mix_Quit();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return;
    }
    Mix_AllocateChannels(kMixChannels);
    int frequency = 0, channels = 0;
    Uint16 format = 0;
    Mix_QuerySpec(&frequency, &format, &channels);
    g_engine = {true, frequency, format, channels};
}

void sfx_engine_deinit(void) {
    if (!g_engine.initialised) return;
    Mix_CloseAudio();
    Mix_Quit();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    g_engine = {};
}

sfx_engine* sfx_engine_get(void) { return g_engine.initialised ? &g_engine : nullptr; }
