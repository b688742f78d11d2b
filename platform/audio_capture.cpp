// PulseAudio side of the capture endpoints. One threaded main loop per connection; calls that
// talk to the server take its lock, so connections and streams may be used from any thread. The
// endpoint cache is written by the main loop's callbacks (with the loop's lock held) under a mutex
// of its own, so that reading it never waits for the main loop.
#include "platform/audio_capture.h"

#include <pulse/pulseaudio.h>

#include "platform/clock.h"
#include "platform/thread_sched.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t kTimeoutMs = 5000;
constexpr uint32_t kRetryMs = 1000;  // between two attempts of a reconnecting connection
constexpr uint32_t kFlushMs = 500;   // a closing connection waits this long for its last mute change
constexpr uint32_t kPeakRate = 100;  // peak meter: one value per 10 ms

int64_t now_ms() { return (int64_t)platform_ticks_ms(); }

// Lock of a connection's main loop for the scope.
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(ml_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* ml_;
};

struct CachedSource {
    uint32_t index;  // the server's; the list is kept in this order
    std::string id;
    std::string name;
    bool muted;
    pa_sample_spec spec;
};

enum class ConnState { connecting, ready, failed };

}  // namespace

struct plat_audio_conn {
    pa_threaded_mainloop* ml = nullptr;
    std::atomic<pid_t> loop_thread{0};  // kernel id of the loop's thread, once it ran a callback
    std::string client_name;
    bool reconnect = false;

    // Main loop side (its lock held).
    pa_context* ctx = nullptr;        // the current attempt; replaced by a reconnect
    bool closing = false;
    pa_time_event* retry = nullptr;   // pending reconnect
    int initial_pending = 0;          // answers still due before the cache is ready
    std::vector<CachedSource> listing;  // the first list, while it arrives
    pa_operation* mute_op = nullptr;  // the last mute request and what it asked for
    std::string mute_id;
    bool mute_value = false;

    // The cache: written with both locks held, read under mu alone.
    std::mutex mu;
    ConnState state = ConnState::connecting;
    int error = 0;  // why the last attempt failed
    std::vector<CachedSource> sources;
    std::string default_id;
    bool has_default_sink = false;
    std::atomic<uint64_t> changes{0};
    // Told of every update of the cache (plat_audio_set_on_update); ctx is set before fn.
    std::atomic<void*> on_update_ctx{nullptr};
    std::atomic<plat_audio_update_fn> on_update{nullptr};
};

namespace {

void signal_cb(pa_threaded_mainloop* ml) { pa_threaded_mainloop_signal(ml, 0); }

// Waits, with the lock held, until done() holds or timeout_ms have passed; the main loop runs
// meanwhile and signals whenever something arrives.
template <typename Done>
bool wait_locked(plat_audio_conn* conn, uint32_t timeout_ms, Done done) {
    if (done() || !conn->ctx) return done();
    struct Timer {
        pa_threaded_mainloop* ml;
        bool expired;
    } timer{conn->ml, false};
    pa_time_event* ev = pa_context_rttime_new(
        conn->ctx, pa_rtclock_now() + (pa_usec_t)timeout_ms * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* t) {
            ((Timer*)t)->expired = true;
            signal_cb(((Timer*)t)->ml);
        },
        &timer);
    if (!ev) return done();
    while (!done() && !timer.expired) pa_threaded_mainloop_wait(conn->ml);
    pa_threaded_mainloop_get_api(conn->ml)->time_free(ev);
    return done();
}

int context_error(pa_context* ctx) {
    int e = ctx ? pa_context_errno(ctx) : 0;
    return e ? e : PA_ERR_CONNECTIONTERMINATED;
}

int context_error(plat_audio_conn* conn) { return context_error(conn->ctx); }

plat_sample_format from_pa(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_U8: return PLAT_SAMPLE_U8;
        case PA_SAMPLE_S16LE: return PLAT_SAMPLE_S16LE;
        case PA_SAMPLE_S16BE: return PLAT_SAMPLE_S16BE;
        case PA_SAMPLE_S24LE: return PLAT_SAMPLE_S24LE;
        case PA_SAMPLE_S24BE: return PLAT_SAMPLE_S24BE;
        case PA_SAMPLE_S24_32LE: return PLAT_SAMPLE_S24_32LE;
        case PA_SAMPLE_S24_32BE: return PLAT_SAMPLE_S24_32BE;
        case PA_SAMPLE_S32LE: return PLAT_SAMPLE_S32LE;
        case PA_SAMPLE_S32BE: return PLAT_SAMPLE_S32BE;
        case PA_SAMPLE_FLOAT32LE: return PLAT_SAMPLE_F32LE;
        case PA_SAMPLE_FLOAT32BE: return PLAT_SAMPLE_F32BE;
        default: return PLAT_SAMPLE_UNKNOWN;
    }
}

// ---- the cache, kept from the server's notifications (main loop thread) ----

bool is_capture(const pa_source_info* info) { return info->monitor_of_sink == PA_INVALID_INDEX; }

CachedSource cached(const pa_source_info* info) {
    return {info->index, info->name ? info->name : "", info->description ? info->description : "",
            info->mute != 0, info->sample_spec};
}

std::vector<CachedSource>::iterator find_index(std::vector<CachedSource>& list, uint32_t index) {
    return std::find_if(list.begin(), list.end(), [&](const CachedSource& s) { return s.index == index; });
}

const CachedSource* find_id(const std::vector<CachedSource>& list, const char* id) {
    if (!id) return nullptr;
    for (const CachedSource& s : list)
        if (s.id == id) return &s;
    return nullptr;
}

void notify_update(plat_audio_conn* conn) {
    plat_audio_update_fn fn = conn->on_update.load();
    if (fn) fn(conn->on_update_ctx.load());
}

void count_change(plat_audio_conn* conn) {
    conn->changes.fetch_add(1);
    notify_update(conn);
}

// 0 when the cache can be read, else why not; the caller holds mu or the loop's lock.
int cache_error(const plat_audio_conn* conn) {
    switch (conn->state) {
        case ConnState::ready: return 0;
        case ConnState::failed: return conn->error ? conn->error : PA_ERR_CONNECTIONTERMINATED;
        default: return PA_ERR_BADSTATE;
    }
}

// Runs fn on the cached capture endpoint with this id, under the cache's mutex: 0, or why it
// cannot (the connection is not ready, or there is no such capture endpoint).
template <typename Fn>
int with_source(plat_audio_conn* conn, const char* id, Fn fn) {
    std::lock_guard<std::mutex> lock(conn->mu);
    if (int err = cache_error(conn)) return err;
    const CachedSource* s = find_id(conn->sources, id);
    if (!s) return PA_ERR_NOENTITY;
    fn(*s);
    return 0;
}

void attempt_failed(plat_audio_conn* conn, int error);

void initial_answer_in(plat_audio_conn* conn) {
    if (conn->initial_pending == 0 || --conn->initial_pending > 0) return;
    {
        std::lock_guard<std::mutex> lock(conn->mu);
        conn->state = ConnState::ready;
        conn->error = 0;
    }
    count_change(conn);
    signal_cb(conn->ml);
}

void initial_list_cb(pa_context* c, const pa_source_info* info, int eol, void* userdata) {
    auto* conn = (plat_audio_conn*)userdata;
    if (c != conn->ctx) return;
    if (eol == 0) {
        if (info && is_capture(info)) conn->listing.push_back(cached(info));
        return;
    }
    if (eol < 0) {
        // Without its first list the connection is of no use: failed (a reconnecting one starts over).
        attempt_failed(conn, context_error(c));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(conn->mu);
        conn->sources = std::move(conn->listing);
    }
    conn->listing.clear();
    initial_answer_in(conn);
}

void server_info_cb(pa_context* c, const pa_server_info* info, void* userdata) {
    auto* conn = (plat_audio_conn*)userdata;
    if (c != conn->ctx || !info) return;
    std::string id = info->default_source_name ? info->default_source_name : "";
    bool changed;
    {
        std::lock_guard<std::mutex> lock(conn->mu);
        changed = id != conn->default_id;
        conn->default_id = std::move(id);
        conn->has_default_sink = info->default_sink_name && info->default_sink_name[0];
    }
    if (changed && conn->initial_pending == 0) count_change(conn);
    initial_answer_in(conn);
    signal_cb(conn->ml);
}

// Takes a source away from the cache; true when it was there.
bool erase_source(plat_audio_conn* conn, uint32_t index) {
    std::lock_guard<std::mutex> lock(conn->mu);
    auto it = find_index(conn->sources, index);
    if (it == conn->sources.end()) return false;
    conn->sources.erase(it);
    return true;
}

void source_update_cb(pa_context* c, const pa_source_info* info, int eol, void* userdata) {
    auto* conn = (plat_audio_conn*)userdata;
    if (c != conn->ctx || eol != 0 || !info) return;
    bool changed, mute_changed = false;
    if (!is_capture(info)) {
        changed = erase_source(conn, info->index);
    } else {
        CachedSource s = cached(info);
        std::lock_guard<std::mutex> lock(conn->mu);
        auto it = find_index(conn->sources, s.index);
        if (it != conn->sources.end()) {
            changed = it->id != s.id || it->name != s.name;
            mute_changed = it->muted != s.muted;
            *it = std::move(s);
        } else {
            auto at = std::find_if(conn->sources.begin(), conn->sources.end(),
                                   [&](const CachedSource& e) { return e.index > s.index; });
            conn->sources.insert(at, std::move(s));
            changed = true;
        }
    }
    // A mute change is not counted as a change of the list, but its readers hear of it too.
    if (changed) count_change(conn);
    else if (mute_changed) notify_update(conn);
    signal_cb(conn->ml);
}

void subscribe_cb(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* userdata) {
    auto* conn = (plat_audio_conn*)userdata;
    if (c != conn->ctx) return;
    unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    pa_operation* op = nullptr;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
            if (erase_source(conn, index)) count_change(conn);
            signal_cb(conn->ml);
        } else {
            op = pa_context_get_source_info_by_index(c, index, source_update_cb, conn);
        }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        op = pa_context_get_server_info(c, server_info_cb, conn);
    }
    if (op) pa_operation_unref(op);
}

void start_attempt(plat_audio_conn* conn);

void retry_cb(pa_mainloop_api* api, pa_time_event* ev, const struct timeval*, void* userdata) {
    auto* conn = (plat_audio_conn*)userdata;
    api->time_free(ev);
    conn->retry = nullptr;
    if (!conn->closing) start_attempt(conn);
}

// The current attempt failed or its connection was lost: the cache empties, waiters wake, and a
// reconnecting connection tries again a little later.
void attempt_failed(plat_audio_conn* conn, int error) {
    bool was_ready;
    {
        std::lock_guard<std::mutex> lock(conn->mu);
        if (conn->state == ConnState::failed) return;
        was_ready = conn->state == ConnState::ready;
        conn->state = ConnState::failed;
        conn->error = error;
        conn->sources.clear();
        conn->default_id.clear();
    }
    conn->initial_pending = 0;
    conn->listing.clear();
    if (was_ready) count_change(conn);
    signal_cb(conn->ml);
    if (conn->reconnect && !conn->closing && !conn->retry)
        conn->retry = pa_context_rttime_new(conn->ctx, pa_rtclock_now() + (pa_usec_t)kRetryMs * PA_USEC_PER_MSEC,
                                            retry_cb, conn);
}

void context_state_cb(pa_context* c, void* userdata) {
    auto* conn = (plat_audio_conn*)userdata;
    // The first change (to connecting) comes on the thread that starts the attempt.
    if (conn->loop_thread.load() == 0 && pa_threaded_mainloop_in_thread(conn->ml))
        conn->loop_thread.store(platform_thread_id());
    if (c != conn->ctx) return;
    pa_context_state_t s = pa_context_get_state(c);
    if (s == PA_CONTEXT_READY) {
        // Subscribe first, then ask: every change after the answers arrives as an event.
        pa_context_set_subscribe_callback(c, subscribe_cb, conn);
        pa_operation* ops[] = {
            pa_context_subscribe(c, (pa_subscription_mask_t)(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
                                 nullptr, nullptr),
            pa_context_get_source_info_list(c, initial_list_cb, conn),
            pa_context_get_server_info(c, server_info_cb, conn),
        };
        conn->listing.clear();
        conn->initial_pending = 2;
        for (pa_operation* op : ops) {
            if (op) pa_operation_unref(op);
            else attempt_failed(conn, context_error(c));
        }
    } else if (!PA_CONTEXT_IS_GOOD(s)) {
        attempt_failed(conn, context_error(c));
    }
    signal_cb(conn->ml);
}

// Drops the current context, if any (main loop thread or loop stopped).
void drop_context(plat_audio_conn* conn) {
    if (conn->mute_op) {
        pa_operation_unref(conn->mute_op);
        conn->mute_op = nullptr;
    }
    if (!conn->ctx) return;
    pa_context_set_state_callback(conn->ctx, nullptr, nullptr);
    pa_context_set_subscribe_callback(conn->ctx, nullptr, nullptr);
    pa_context_disconnect(conn->ctx);
    pa_context_unref(conn->ctx);
    conn->ctx = nullptr;
}

// A new attempt on a new context (a context cannot connect twice).
void start_attempt(plat_audio_conn* conn) {
    drop_context(conn);
    {
        std::lock_guard<std::mutex> lock(conn->mu);
        conn->state = ConnState::connecting;
        conn->error = 0;
    }
    conn->ctx = pa_context_new(pa_threaded_mainloop_get_api(conn->ml), conn->client_name.c_str());
    if (!conn->ctx) {
        // Nothing to retry with: the connection stays failed.
        std::lock_guard<std::mutex> lock(conn->mu);
        conn->state = ConnState::failed;
        conn->error = PA_ERR_INTERNAL;
        return;
    }
    pa_context_set_state_callback(conn->ctx, context_state_cb, conn);
    if (pa_context_connect(conn->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        attempt_failed(conn, context_error(conn));
}

}  // namespace

uint32_t plat_sample_size(plat_sample_format format) {
    switch (format) {
        case PLAT_SAMPLE_U8: return 1;
        case PLAT_SAMPLE_S16LE:
        case PLAT_SAMPLE_S16BE: return 2;
        case PLAT_SAMPLE_S24LE:
        case PLAT_SAMPLE_S24BE: return 3;
        case PLAT_SAMPLE_S24_32LE:
        case PLAT_SAMPLE_S24_32BE:
        case PLAT_SAMPLE_S32LE:
        case PLAT_SAMPLE_S32BE:
        case PLAT_SAMPLE_F32LE:
        case PLAT_SAMPLE_F32BE: return 4;
        default: return 0;
    }
}

const char* plat_sample_format_name(plat_sample_format format) {
    switch (format) {
        case PLAT_SAMPLE_U8: return "u8";
        case PLAT_SAMPLE_S16LE: return "s16le";
        case PLAT_SAMPLE_S16BE: return "s16be";
        case PLAT_SAMPLE_S24LE: return "s24le";
        case PLAT_SAMPLE_S24BE: return "s24be";
        case PLAT_SAMPLE_S24_32LE: return "s24-32le";
        case PLAT_SAMPLE_S24_32BE: return "s24-32be";
        case PLAT_SAMPLE_S32LE: return "s32le";
        case PLAT_SAMPLE_S32BE: return "s32be";
        case PLAT_SAMPLE_F32LE: return "float32le";
        case PLAT_SAMPLE_F32BE: return "float32be";
        default: return "unknown";
    }
}

const char* plat_audio_strerror(int error) { return pa_strerror(error); }

pid_t plat_audio_thread_id(plat_audio_conn* conn) { return conn ? conn->loop_thread.load() : 0; }

plat_audio_conn* plat_audio_open(const char* client_name, uint32_t flags) {
    auto* conn = new plat_audio_conn;
    conn->client_name = client_name ? client_name : "Morvane";
    conn->reconnect = (flags & PLAT_AUDIO_RECONNECT) != 0;
    conn->ml = pa_threaded_mainloop_new();
    if (conn->ml) pa_threaded_mainloop_set_name(conn->ml, "pulse");
    if (!conn->ml) {
        delete conn;
        return nullptr;
    }
    {
        MainloopLock lock(conn->ml);
        start_attempt(conn);
    }
    if (!conn->ctx || pa_threaded_mainloop_start(conn->ml) < 0) {
        plat_audio_disconnect(conn);
        return nullptr;
    }
    return conn;
}

int plat_audio_wait_ready(plat_audio_conn* conn, uint32_t timeout_ms) {
    if (!conn) return PA_ERR_INVALID;
    MainloopLock lock(conn->ml);
    // The loop's lock keeps the state still: it only changes in the loop's callbacks.
    bool settled = wait_locked(conn, timeout_ms, [&] { return conn->state != ConnState::connecting; });
    return settled ? cache_error(conn) : PA_ERR_TIMEOUT;
}

plat_audio_conn* plat_audio_connect(const char* client_name, int* error) {
    int dummy;
    if (!error) error = &dummy;
    plat_audio_conn* conn = plat_audio_open(client_name, 0);
    *error = conn ? plat_audio_wait_ready(conn, kTimeoutMs) : PA_ERR_INTERNAL;
    if (*error) {
        plat_audio_disconnect(conn);
        return nullptr;
    }
    return conn;
}

void plat_audio_disconnect(plat_audio_conn* conn) {
    if (!conn) return;
    if (conn->ml) {
        {
            MainloopLock lock(conn->ml);
            conn->closing = true;
            // A mute change sent just before (the engine unmutes before it lets go of a meter) is
            // still only queued: closing now would drop it.
            if (conn->mute_op)
                wait_locked(conn, kFlushMs,
                            [&] { return pa_operation_get_state(conn->mute_op) != PA_OPERATION_RUNNING; });
        }
        pa_threaded_mainloop_stop(conn->ml);
        // The loop's thread is gone: nothing runs callbacks any more.
        if (conn->retry) pa_threaded_mainloop_get_api(conn->ml)->time_free(conn->retry);
        drop_context(conn);
        pa_threaded_mainloop_free(conn->ml);
    }
    delete conn;
}

uint64_t plat_audio_changes(plat_audio_conn* conn) { return conn ? conn->changes.load() : 0; }

void plat_audio_set_on_update(plat_audio_conn* conn, plat_audio_update_fn fn, void* ctx) {
    if (!conn) return;
    conn->on_update.store(nullptr);
    conn->on_update_ctx.store(ctx);
    conn->on_update.store(fn);
}

int plat_audio_list_capture_endpoints(plat_audio_conn* conn, std::vector<plat_capture_endpoint>* out) {
    if (!conn || !out) return PA_ERR_INVALID;
    std::lock_guard<std::mutex> lock(conn->mu);
    if (int err = cache_error(conn)) return err;
    out->clear();
    for (const CachedSource& s : conn->sources) out->push_back({s.id, s.name});
    return 0;
}

int plat_audio_default_capture_id(plat_audio_conn* conn, std::string* out) {
    if (!conn || !out) return PA_ERR_INVALID;
    std::string id;
    {
        std::lock_guard<std::mutex> lock(conn->mu);
        id = conn->default_id;
    }
    return with_source(conn, id.c_str(), [&](const CachedSource& s) { *out = s.id; });
}

bool plat_audio_has_default_sink(plat_audio_conn* conn) {
    if (!conn) return false;
    std::lock_guard<std::mutex> lock(conn->mu);
    return conn->state == ConnState::ready && conn->has_default_sink;
}

int plat_audio_get_mute(plat_audio_conn* conn, const char* id, bool* muted) {
    if (!conn || !muted) return PA_ERR_INVALID;
    return with_source(conn, id, [&](const CachedSource& s) { *muted = s.muted; });
}

int plat_audio_set_mute(plat_audio_conn* conn, const char* id, bool muted) {
    if (!conn || !id) return PA_ERR_INVALID;
    if (int err = with_source(conn, id, [](const CachedSource&) {})) return err;
    // Queued for the server without waiting for it; its answer comes back as a change event.
    MainloopLock lock(conn->ml);
    if (!conn->ctx) return PA_ERR_BADSTATE;
    if (conn->mute_op && pa_operation_get_state(conn->mute_op) == PA_OPERATION_RUNNING &&
        conn->mute_id == id && conn->mute_value == muted)
        return 0;
    pa_operation* op = pa_context_set_source_mute_by_name(
        conn->ctx, id, muted, [](pa_context*, int, void* ml) { signal_cb((pa_threaded_mainloop*)ml); }, conn->ml);
    if (!op) return context_error(conn);
    if (conn->mute_op) pa_operation_unref(conn->mute_op);
    conn->mute_op = op;
    conn->mute_id = id;
    conn->mute_value = muted;
    return 0;
}

// ---- streams ----

namespace {

// Connects a record stream to a source and waits until it runs, with the lock held. The stream
// never follows the server to another source: a removed device ends it.
int connect_record(plat_audio_conn* conn, pa_stream* s, const char* id, const pa_buffer_attr* attr,
                   pa_stream_flags_t flags) {
    pa_stream_set_state_callback(
        s, [](pa_stream*, void* ml) { signal_cb((pa_threaded_mainloop*)ml); }, conn->ml);
    if (pa_stream_connect_record(s, id, attr, (pa_stream_flags_t)(flags | PA_STREAM_DONT_MOVE)) < 0)
        return context_error(conn);
    bool settled = wait_locked(conn, kTimeoutMs, [&] {
        pa_stream_state_t st = pa_stream_get_state(s);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (pa_stream_get_state(s) == PA_STREAM_READY) return 0;
    return settled ? context_error(conn) : PA_ERR_TIMEOUT;
}

// Opens a record stream on a capture endpoint and waits until it runs. A peak stream gets one
// peak-detected value per 10 ms; a capture stream float samples at the source's own rate and
// channel count, in fragments of about buffer_ms. 0 or an error code.
int open_record(plat_audio_conn* conn, const char* id, const char* name, bool peak, uint32_t buffer_ms,
                pa_stream_request_cb_t read_cb, void* userdata, pa_stream** out) {
    if (!conn) return PA_ERR_INVALID;
    pa_sample_spec source_spec;
    if (int err = with_source(conn, id, [&](const CachedSource& s) { source_spec = s.spec; })) return err;
    MainloopLock lock(conn->ml);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, source_spec.rate, source_spec.channels};
    if (peak) spec = {PA_SAMPLE_FLOAT32LE, kPeakRate, 1};
    if (!pa_sample_spec_valid(&spec)) spec = {PA_SAMPLE_FLOAT32LE, 48000, 1};
    *out = pa_stream_new(conn->ctx, name, &spec, nullptr);
    if (!*out) return context_error(conn);
    if (read_cb) pa_stream_set_read_callback(*out, read_cb, userdata);
    pa_buffer_attr attr;
    memset(&attr, 0xff, sizeof attr);  // server defaults but for the fragment
    // Without a fragment size the Pulse server of PipeWire hands out 2-second chunks.
    attr.fragsize = peak ? 2 * sizeof(float) : (uint32_t)pa_usec_to_bytes((pa_usec_t)buffer_ms * 1000, &spec);
    pa_stream_flags_t flags = PA_STREAM_ADJUST_LATENCY;
    if (peak) flags = (pa_stream_flags_t)(flags | PA_STREAM_PEAK_DETECT);
    return connect_record(conn, *out, id, &attr, flags);
}

// Tells a stream's end (not its close) once, on the loop's thread.
struct stream_end {
    plat_audio_conn* conn = nullptr;
    plat_stream_ended_fn ended = nullptr;
    void* ctx = nullptr;
    bool told = false;
};

// With the lock held.
void tell_end(pa_stream* s, stream_end* end) {
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) || end->told) return;
    end->told = true;
    int e = context_error(end->conn);
    if (end->ended) end->ended(end->ctx, e ? e : PA_ERR_KILLED);
}

// With the lock held, once the stream ran: from now on its end is told (also an end that came
// since it ran).
void watch_end(pa_stream* s, stream_end* end) {
    pa_stream_set_state_callback(
        s,
        [](pa_stream* s, void* p) {
            auto* end = (stream_end*)p;
            signal_cb(end->conn->ml);
            tell_end(s, end);
        },
        end);
    tell_end(s, end);
}

void close_stream(plat_audio_conn* conn, pa_stream* s) {
    if (!s) return;
    MainloopLock lock(conn->ml);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    pa_stream_unref(s);
}

}  // namespace

struct plat_peak_stream {
    plat_audio_conn* conn = nullptr;
    pa_stream* stream = nullptr;
    std::atomic<float> peak{0.0f};
    std::atomic<int64_t> peak_ms{0};  // when the newest peak arrived; 0 = never
    plat_peak_fn on_peak = nullptr;
    plat_peak_level_fn level_of = nullptr;
    void* ctx = nullptr;
    stream_end end;
};

namespace {

void peak_read_cb(pa_stream* s, size_t, void* userdata) {
    auto* ps = (plat_peak_stream*)userdata;
    const void* data;
    size_t n;
    while (pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
        // Written on this thread only: what they hold is the peak before this one.
        float before = ps->peak.load();
        int64_t before_ms = ps->peak_ms.load(), at = now_ms();
        // The loudest value of the packet; its first may follow a gap, and stands for the level
        // the reader gives it (the others came with it).
        float peak = 0.0f;
        if (data) {
            const float* v = (const float*)data;
            for (size_t i = 0; i < n / sizeof(float); i++) {
                float value = std::fabs(v[i]);
                if (i == 0 && ps->level_of) value = ps->level_of(ps->ctx, value, (uint64_t)at, (uint64_t)before_ms);
                peak = std::fmax(peak, value);
            }
        }
        pa_stream_drop(s);
        ps->peak.store(peak);
        ps->peak_ms.store(at);
        // Told once it is kept, so that what the reader wakes reads it.
        if (ps->on_peak) ps->on_peak(ps->ctx, peak, (uint64_t)at, before, (uint64_t)before_ms);
    }
}

}  // namespace

plat_peak_stream* plat_peak_stream_open(plat_audio_conn* conn, const char* id, int* error, plat_peak_fn on_peak,
                                        void* ctx, plat_stream_ended_fn ended, plat_peak_level_fn level_of) {
    auto* ps = new plat_peak_stream;
    ps->conn = conn;
    ps->on_peak = on_peak;
    ps->level_of = level_of;
    ps->ctx = ctx;
    ps->end = {conn, ended, ctx, false};
    int err = open_record(conn, id, "Morvane peak meter", true, 0, peak_read_cb, ps, &ps->stream);
    if (!err) {
        MainloopLock lock(conn->ml);
        watch_end(ps->stream, &ps->end);
    }
    if (error) *error = err;
    if (err) {
        plat_peak_stream_close(ps);
        return nullptr;
    }
    return ps;
}

float plat_peak_stream_peak(plat_peak_stream* stream, uint32_t max_age_ms) {
    if (!stream) return 0.0f;
    int64_t at = stream->peak_ms.load();
    if (at == 0 || now_ms() - at > (int64_t)max_age_ms) return 0.0f;
    return stream->peak.load();
}

void plat_peak_stream_close(plat_peak_stream* stream) {
    if (!stream) return;
    close_stream(stream->conn, stream->stream);
    delete stream;
}

struct plat_capture_stream {
    plat_audio_conn* conn = nullptr;
    pa_stream* stream = nullptr;
    plat_sample_spec spec{};
    uint32_t frame_size = 0;
    uint32_t buffer_frames = 0;
    bool interrupted = false;  // under the loop's lock
    // Push streams only.
    plat_capture_packet_fn push = nullptr;
    void* ctx = nullptr;
    stream_end end;
};

namespace {

int drain_locked(plat_capture_stream* stream, plat_capture_packet_fn fn, void* ctx) {
    if (pa_stream_get_state(stream->stream) != PA_STREAM_READY) return PA_ERR_KILLED;
    for (;;) {
        size_t avail = pa_stream_readable_size(stream->stream);
        if (avail == (size_t)-1) return context_error(stream->conn);
        if (avail == 0) return 0;
        const void* data;
        size_t n;
        if (pa_stream_peek(stream->stream, &data, &n) < 0) return context_error(stream->conn);
        if (n == 0) return 0;
        fn(ctx, data, (uint32_t)(n / stream->frame_size));
        pa_stream_drop(stream->stream);
    }
}

plat_capture_stream* open_capture(plat_audio_conn* conn, const char* id, uint32_t buffer_ms,
                                  plat_capture_packet_fn push, plat_capture_ended_fn ended, void* ctx, int* error) {
    auto* cs = new plat_capture_stream;
    cs->conn = conn;
    cs->push = push;
    cs->ctx = ctx;
    cs->end = {conn, ended, ctx, false};
    pa_stream_request_cb_t on_data;
    void* userdata;
    if (push) {
        // Read where it arrives, on the loop's thread: no other thread wakes for it.
        on_data = [](pa_stream*, size_t, void* p) {
            auto* stream = (plat_capture_stream*)p;
            if (stream->frame_size) drain_locked(stream, stream->push, stream->ctx);
        };
        userdata = cs;
    } else {
        // New data wakes a thread waiting in plat_capture_stream_wait.
        on_data = [](pa_stream*, size_t, void* ml) { signal_cb((pa_threaded_mainloop*)ml); };
        userdata = conn ? conn->ml : nullptr;
    }
    int err = open_record(conn, id, "Morvane capture meter", false, buffer_ms, on_data, userdata, &cs->stream);
    if (!err) {
        MainloopLock lock(conn->ml);
        const pa_sample_spec* got = pa_stream_get_sample_spec(cs->stream);
        cs->spec = {from_pa(got->format), got->rate, got->channels};
        cs->frame_size = (uint32_t)pa_frame_size(got);
        const pa_buffer_attr* a = pa_stream_get_buffer_attr(cs->stream);
        cs->buffer_frames = (a && cs->frame_size) ? a->fragsize / cs->frame_size : 0;
        if (push) {
            watch_end(cs->stream, &cs->end);
            // Data that came before the size was known.
            drain_locked(cs, push, ctx);
        }
    }
    if (error) *error = err;
    if (err) {
        plat_capture_stream_close(cs);
        return nullptr;
    }
    return cs;
}

}  // namespace

plat_capture_stream* plat_capture_stream_open(plat_audio_conn* conn, const char* id, uint32_t buffer_ms,
                                              int* error) {
    return open_capture(conn, id, buffer_ms, nullptr, nullptr, nullptr, error);
}

plat_capture_stream* plat_capture_stream_open_push(plat_audio_conn* conn, const char* id, uint32_t buffer_ms,
                                                   plat_capture_packet_fn fn, plat_capture_ended_fn ended,
                                                   void* ctx, int* error) {
    if (!fn) {
        if (error) *error = PA_ERR_INVALID;
        return nullptr;
    }
    return open_capture(conn, id, buffer_ms, fn, ended, ctx, error);
}

plat_sample_spec plat_capture_stream_spec(plat_capture_stream* stream) {
    return stream ? stream->spec : plat_sample_spec{};
}

uint32_t plat_capture_stream_buffer_frames(plat_capture_stream* stream) {
    return stream ? stream->buffer_frames : 0;
}

int plat_capture_stream_wait(plat_capture_stream* stream) {
    if (!stream) return PA_ERR_INVALID;
    MainloopLock lock(stream->conn->ml);
    for (;;) {
        if (stream->interrupted) return 0;
        if (pa_stream_get_state(stream->stream) != PA_STREAM_READY) return PA_ERR_KILLED;
        size_t avail = pa_stream_readable_size(stream->stream);
        if (avail == (size_t)-1) return context_error(stream->conn);
        if (avail > 0) return 0;
        // Woken by the read callback, the stream's state callback, or an interrupt.
        pa_threaded_mainloop_wait(stream->conn->ml);
    }
}

void plat_capture_stream_interrupt(plat_capture_stream* stream) {
    if (!stream) return;
    MainloopLock lock(stream->conn->ml);
    stream->interrupted = true;
    signal_cb(stream->conn->ml);
}

int plat_capture_stream_drain(plat_capture_stream* stream, plat_capture_packet_fn fn, void* ctx) {
    if (!stream || !fn) return PA_ERR_INVALID;
    MainloopLock lock(stream->conn->ml);
    return drain_locked(stream, fn, ctx);
}

void plat_capture_stream_close(plat_capture_stream* stream) {
    if (!stream) return;
    close_stream(stream->conn, stream->stream);
    delete stream;
}
