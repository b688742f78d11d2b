// The process's one sound output. The audio device is open only while sounds play: a sound
// started while it is closed is queued, and the module's own thread opens the device (a talk with
// the sound server, kept off the engine's and the hooks' threads) and starts it; the device is
// closed again after SFX_ENGINE_IDLE_CLOSE_MS with nothing playing. While it is closed, sounds
// are decoded by the mixer on SDL's silent driver, in the same fixed format, so decoding never
// reaches the sound server either.
#pragma once
#include <cstdint>

struct sfx;

struct sfx_engine {
    bool initialised;
    int frequency;     // of the device, fixed (the event library converts to the hardware's)
    uint16_t format;   // SDL audio format of the device
    int channels;
};

constexpr uint32_t SFX_ENGINE_IDLE_CLOSE_MS = 2000;

// Once per process, before any sound effect is loaded; a second call does nothing. On failure the
// engine stays uninitialised and every load fails (the program runs silently).
void sfx_engine_init(void);
// Stops the thread and closes the device without waiting for sounds to end; call when no sound
// effect exists any more, and before SDL_Quit.
void sfx_engine_deinit(void);
// The engine, or null when not initialised.
sfx_engine* sfx_engine_get(void);
// Whether the device is open now (for tests and benchmarks).
bool sfx_engine_device_open(void);

// For engine/sfx.cpp only. A decode runs between begin and end (begin returns false without an
// engine or a mixer, and then end must not be called); it may wait for the thread to finish
// opening or closing the device, never for the sound server.
bool sfx_engine_decode_begin(void);
void sfx_engine_decode_end(void);
// Never wait on the device: they queue, start, halt and free under a short lock.
void sfx_engine_play(sfx* s);
void sfx_engine_stop(sfx* s);
void sfx_engine_free(sfx* s);
