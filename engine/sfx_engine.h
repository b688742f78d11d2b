// The process's one sound output: the audio device is opened at start-up and kept open until
// shutdown, so that a sound played at any time is heard (a device opened on demand may drop the
// first second of sound).
#pragma once
#include <cstdint>

struct sfx_engine {
    bool initialised;
    int frequency;     // of the opened device
    uint16_t format;   // SDL audio format of the opened device
    int channels;
};

// Once per process, before any sound effect is loaded; a second call does nothing. On failure the
// engine stays uninitialised and every load fails (the program runs silently).
void sfx_engine_init(void);
// Closes the device; call when no sound effect exists any more.
void sfx_engine_deinit(void);
// The engine, or null when not initialised.
sfx_engine* sfx_engine_get(void);
