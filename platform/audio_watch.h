// Notices of capture endpoints that come and go on the sound server: its source events
// (added, changed, removed), delivered on the watch's own thread. Connecting and watching
// never block the caller: the connection is made in the background and the events start once
// it is up.
#pragma once
#include <cstdint>

enum plat_audio_source_event : uint32_t {
    PLAT_AUDIO_SOURCE_NEW = 0,
    PLAT_AUDIO_SOURCE_CHANGE = 1,
    PLAT_AUDIO_SOURCE_REMOVE = 2,
};

// The server's name of the event ("PA_SUBSCRIPTION_EVENT_NEW", ...).
const char* plat_audio_source_event_name(plat_audio_source_event event);

// Called on the watch's thread; keep it short (post the notice to the thread that acts on it).
typedef void (*plat_audio_source_fn)(void* ctx, plat_audio_source_event event, uint32_t source_index);

struct plat_audio_watch;
// Null when the watch cannot be set up (no memory for the loop, the loop's thread not
// starting); a server that is absent or goes away just sends nothing.
plat_audio_watch* plat_audio_watch_sources(const char* client_name, plat_audio_source_fn fn, void* ctx);
// Stops the thread; no call of fn is running or follows afterwards. Null is ignored.
void plat_audio_watch_stop(plat_audio_watch* watch);
