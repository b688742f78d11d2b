#include "engine/sfx_engine.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/sfx.h"
#include "foundation/w_log.h"
#include "platform/audio_capture.h"
#include "platform/thread_name.h"

namespace {

constexpr int kFrequency = 48000;
constexpr int kChannels = 2;
constexpr int kChunkFrames = 1024;
constexpr int kMixChannels = 32;  // 16 slots, each may overlap with itself ending
// The driver the mixer decodes on while the device is closed: it never reaches a server.
constexpr const char* kSilentDriver = "dummy";

enum device_state { DEVICE_CLOSED, DEVICE_OPENING, DEVICE_OPEN, DEVICE_CLOSING };

using clock_type = std::chrono::steady_clock;

struct engine_state {
    // Short lock: the device's state, the queue, the mixer's channels while open, chunk frees.
    std::mutex mu;
    std::condition_variable wake;
    // Held while the mixer is opened or closed (by the thread, or for a decode) and during a
    // decode. Taken before mu, never while holding it (except by try_lock).
    std::mutex device_mu;
    device_state state = DEVICE_CLOSED;
    bool device_open = false;              // under device_mu: the mixer is open on the real driver
    std::vector<sfx*> queued;              // started once the device is open
    std::vector<Mix_Chunk*> to_free;       // freed once nothing opens or closes the mixer
    clock_type::time_point last_busy{};
    bool stop = false;
    std::thread thread;
};

sfx_engine g_engine;
engine_state* g_state;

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

// The same fixed format on every driver, so that chunks decoded on the silent one play unchanged.
bool open_mixer(void) { return Mix_OpenAudioDevice(kFrequency, AUDIO_S16SYS, kChannels, kChunkFrames, nullptr, 0) == 0; }

void use_silent_driver(void) {
    if (SDL_AudioInit(kSilentDriver) != 0)
        w_log_printf(W_LOG_POS_FMT "WARN: SDL_AudioInit(\"%s\") failed: %s\n", W_LOG_POS, kSilentDriver, SDL_GetError());
}

// On the thread, under device_mu. SDL_AudioInit(NULL) takes SDL_AUDIODRIVER or the library's choice.
bool open_device(void) {
    if (SDL_AudioInit(nullptr) != 0) {
        w_log_printf(W_LOG_POS_FMT "WARN: SDL_AudioInit failed: %s\n", W_LOG_POS, SDL_GetError());
        use_silent_driver();
        return false;
    }
    if (!open_mixer()) {
        w_log_printf(W_LOG_POS_FMT "WARN: Mix_OpenAudioDevice failed: %s\n", W_LOG_POS, Mix_GetError());
        use_silent_driver();
        return false;
    }
    Mix_AllocateChannels(kMixChannels);
    return true;
}

// Halting first: closing never waits for a sound to end.
void close_device(void) {
    Mix_HaltChannel(-1);
    Mix_CloseAudio();
    use_silent_driver();
}

// Under mu and device_mu.
void free_pending(engine_state* e) {
    for (Mix_Chunk* c : e->to_free) Mix_FreeChunk(c);
    e->to_free.clear();
}

void unqueue(engine_state* e, sfx* s) { e->queued.erase(std::remove(e->queued.begin(), e->queued.end(), s), e->queued.end()); }

// Under mu, with the device open.
void halt(sfx* s) {
    if (s->channel == 0) return;
    int ch = s->channel - 1;
    // The channel may have finished and moved on to another sound since.
    if (Mix_Playing(ch) && Mix_GetChunk(ch) == s->sound) Mix_HaltChannel(ch);
    s->channel = 0;
}

void start(engine_state* e, sfx* s) {
    if (!s->loaded || !s->sound) return;
    halt(s);
    int ch = Mix_PlayChannel(-1, s->sound, 0);
    if (ch < 0) {
        w_log_printf(W_LOG_POS_FMT "Mix_PlayChannel failed: %s\n", W_LOG_POS, Mix_GetError());
        return;
    }
    s->channel = ch + 1;
    e->last_busy = clock_type::now();
}

// Opens or closes the device; enters and leaves with mu held.
void transition(engine_state* e, std::unique_lock<std::mutex>& lk, bool opening) {
    e->state = opening ? DEVICE_OPENING : DEVICE_CLOSING;
    lk.unlock();
    std::lock_guard<std::mutex> device(e->device_mu);
    bool open = false;
    if (opening) open = open_device();
    else close_device();
    e->device_open = open;
    lk.lock();
    e->state = open ? DEVICE_OPEN : DEVICE_CLOSED;
    // Sounds asked for while it closed open it again on the next turn.
    if (open) {
        e->last_busy = clock_type::now();
        for (sfx* s : e->queued) start(e, s);
        e->queued.clear();
    } else if (opening) {
        if (!e->queued.empty())
            w_log_printf(W_LOG_POS_FMT "WARN: the sound device did not open: %zu sound(s) not played\n", W_LOG_POS,
                         e->queued.size());
        e->queued.clear();
    }
    free_pending(e);
}

void run(engine_state* e) {
    std::unique_lock<std::mutex> lk(e->mu);
    while (!e->stop) {
        if (e->state == DEVICE_CLOSED && !e->queued.empty()) {
            transition(e, lk, true);
        } else if (e->state == DEVICE_OPEN) {
            clock_type::time_point now = clock_type::now();
            if (Mix_Playing(-1) > 0) e->last_busy = now;
            if (now - e->last_busy >= std::chrono::milliseconds(SFX_ENGINE_IDLE_CLOSE_MS)) transition(e, lk, false);
            else e->wake.wait_for(lk, std::chrono::milliseconds(250));
        } else {
            e->wake.wait(lk);
        }
    }
    if (e->state == DEVICE_OPEN) transition(e, lk, false);
    // SDL keeps data per thread (its error text) that only goes with its own threads' end.
    SDL_TLSCleanup();
}

}  // namespace

void sfx_engine_init(void) {
    if (g_engine.initialised) return;
    if (sound_server_without_output()) {
        w_log_printf(W_LOG_POS_FMT "WARN: the sound server has no output device: sound effects are off\n", W_LOG_POS);
        return;
    }
    // Started on the silent driver, which the mixer decodes on: the library's own choice would
    // first talk to the sound server on the program's start path only to be replaced at once.
    // The device's driver is chosen later, on the module's thread, as before.
    SDL_SetHint(SDL_HINT_AUDIODRIVER, kSilentDriver);
    int init_rc = SDL_InitSubSystem(SDL_INIT_AUDIO);
    SDL_ResetHint(SDL_HINT_AUDIODRIVER);  // back to SDL_AUDIODRIVER or the library's choice
    if (init_rc != 0) {
        w_log_printf(W_LOG_POS_FMT "WARN: SDL_InitSubSystem(SDL_INIT_AUDIO) failed: %s\n", W_LOG_POS, SDL_GetError());
        return;
    }
    Mix_Init(MIX_INIT_MP3);
    if (SDL_AudioInit(kSilentDriver) != 0) {
        w_log_printf(W_LOG_POS_FMT "WARN: SDL_AudioInit(\"%s\") failed: %s\n", W_LOG_POS, kSilentDriver, SDL_GetError());
        Mix_Quit();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return;
    }
    // The mixer is not opened here: opening it takes tens of milliseconds even on the silent
    // driver, and its format is the fixed one asked for (the silent driver takes any). It opens
    // for the first decode, when the engine's thread loads the sounds.
    g_engine = {true, kFrequency, AUDIO_S16SYS, kChannels};
    g_state = new engine_state;
    g_state->thread = std::thread(run, g_state);
    platform_thread_name(g_state->thread, "sound");
}

void sfx_engine_deinit(void) {
    if (!g_engine.initialised) return;
    {
        std::lock_guard<std::mutex> lk(g_state->mu);
        g_state->stop = true;
    }
    g_state->wake.notify_one();
    g_state->thread.join();
    {
        std::lock_guard<std::mutex> lk(g_state->mu);
        free_pending(g_state);
    }
    delete g_state;
    g_state = nullptr;
    Mix_Quit();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    g_engine = {};
}

sfx_engine* sfx_engine_get(void) { return g_engine.initialised ? &g_engine : nullptr; }

bool sfx_engine_device_open(void) {
    if (!g_state) return false;
    std::lock_guard<std::mutex> lk(g_state->mu);
    return g_state->state == DEVICE_OPEN;
}

bool sfx_engine_decode_begin(void) {
    if (!g_state) return false;
    g_state->device_mu.lock();
    if (g_state->device_open) return true;
    if (open_mixer()) return true;
    w_log_printf(W_LOG_POS_FMT "Mix_OpenAudioDevice failed: %s\n", W_LOG_POS, Mix_GetError());
    g_state->device_mu.unlock();
    return false;
}

void sfx_engine_decode_end(void) {
    if (!g_state->device_open) Mix_CloseAudio();
    {
        std::lock_guard<std::mutex> lk(g_state->mu);
        free_pending(g_state);
    }
    g_state->device_mu.unlock();
}

void sfx_engine_play(sfx* s) {
    if (!g_state || !s->loaded) return;
    std::lock_guard<std::mutex> lk(g_state->mu);
    if (g_state->state == DEVICE_OPEN) {
        start(g_state, s);
        return;
    }
    // A sound asked for again before the device is open still plays once, from the start.
    if (std::find(g_state->queued.begin(), g_state->queued.end(), s) == g_state->queued.end())
        g_state->queued.push_back(s);
    g_state->wake.notify_one();
}

void sfx_engine_stop(sfx* s) {
    if (!g_state) return;
    std::lock_guard<std::mutex> lk(g_state->mu);
    unqueue(g_state, s);
    if (g_state->state == DEVICE_OPEN) halt(s);
    s->channel = 0;
}

void sfx_engine_free(sfx* s) {
    if (!s->sound) return;
    if (!g_state) {
        Mix_FreeChunk(s->sound);
        return;
    }
    std::lock_guard<std::mutex> lk(g_state->mu);
    unqueue(g_state, s);
    // Open, the mixer cannot close while mu is held; otherwise nothing may open or close it during
    // the free, and when something is, the chunk waits for it to finish.
    if (g_state->state == DEVICE_OPEN) {
        Mix_FreeChunk(s->sound);
    } else if (g_state->device_mu.try_lock()) {
        Mix_FreeChunk(s->sound);
        g_state->device_mu.unlock();
    } else {
        g_state->to_free.push_back(s->sound);
    }
}
