/*
 * Forwards the sound server's source events to a caller's callback from a PulseAudio threaded main
 * loop. plat_audio_watch_sources builds the loop and a context, registers state_cb and
 * subscribe_cb with the watch as their userdata, starts an asynchronous connect and then the loop
 * thread. Once the context is ready, state_cb subscribes to source events, and subscribe_cb maps
 * each one to a new, change or remove notice. plat_audio_watch_stop stops the loop before tearing
 * down the context, so no callback overlaps the teardown.
 */
#include "platform/audio_watch.h"

#include <pulse/pulseaudio.h>

// fn and user are set before the loop thread starts and are only read on that thread afterwards.
struct plat_audio_watch {
    pa_threaded_mainloop* ml = nullptr;
    pa_context* ctx = nullptr;
    plat_audio_source_fn fn = nullptr;
    void* user = nullptr;
};

namespace {

void subscribe_cb(pa_context*, pa_subscription_event_type_t t, uint32_t index, void* userdata) {
    auto* w = static_cast<plat_audio_watch*>(userdata);
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    switch (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
        case PA_SUBSCRIPTION_EVENT_NEW: w->fn(w->user, PLAT_AUDIO_SOURCE_NEW, index); break;
        case PA_SUBSCRIPTION_EVENT_REMOVE: w->fn(w->user, PLAT_AUDIO_SOURCE_REMOVE, index); break;
        // Every source event type other than new and remove is reported as a change.
        default: w->fn(w->user, PLAT_AUDIO_SOURCE_CHANGE, index); break;
    }
}

void state_cb(pa_context* c, void* userdata) {
    // The state callback also runs for connecting and failed states; only the ready state
    // subscribes.
    if (pa_context_get_state(c) != PA_CONTEXT_READY) return;
    pa_operation* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
    if (op) pa_operation_unref(op);
    (void)userdata;
}

}  // namespace

const char* plat_audio_source_event_name(plat_audio_source_event event) {
    switch (event) {
        case PLAT_AUDIO_SOURCE_NEW: return "PA_SUBSCRIPTION_EVENT_NEW";
        case PLAT_AUDIO_SOURCE_CHANGE: return "PA_SUBSCRIPTION_EVENT_CHANGE";
        case PLAT_AUDIO_SOURCE_REMOVE: return "PA_SUBSCRIPTION_EVENT_REMOVE";
    }
    return "unknown";
}

plat_audio_watch* plat_audio_watch_sources(const char* client_name, plat_audio_source_fn fn, void* user) {
    auto* w = new plat_audio_watch;
    w->fn = fn;
    w->user = user;
    w->ml = pa_threaded_mainloop_new();
    if (w->ml) pa_threaded_mainloop_set_name(w->ml, "pulse-watch");
    if (!w->ml) {
        delete w;
        return nullptr;
    }
    w->ctx = pa_context_new(pa_threaded_mainloop_get_api(w->ml), client_name);
    if (w->ctx) {
        pa_context_set_state_callback(w->ctx, state_cb, w);
        pa_context_set_subscribe_callback(w->ctx, subscribe_cb, w);
        // Asynchronous: a missing server fails in the background and leaves the watch silent.
        pa_context_connect(w->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    }
    // plat_audio_watch_stop also handles a watch whose context was never created.
    if (!w->ctx || pa_threaded_mainloop_start(w->ml) < 0) {
        plat_audio_watch_stop(w);
        return nullptr;
    }
    return w;
}

void plat_audio_watch_stop(plat_audio_watch* w) {
    if (!w) return;
    pa_threaded_mainloop_stop(w->ml);  // joins the loop's thread; nothing runs fn afterwards
    if (w->ctx) {
        pa_context_disconnect(w->ctx);
        pa_context_unref(w->ctx);
    }
    // The loop is freed only after the context that was built on its API has been released.
    pa_threaded_mainloop_free(w->ml);
    delete w;
}
