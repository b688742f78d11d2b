// PulseAudio side of the capture endpoints. One threaded main loop per connection; every call
// takes its lock, so connections and streams may be used from any thread.
#include "platform/audio_capture.h"

#include <pulse/pulseaudio.h>

#include "platform/clock.h"
#include "platform/sleep.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace {

constexpr int kTimeoutMs = 5000;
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

}  // namespace

struct plat_audio_conn {
    pa_threaded_mainloop* ml = nullptr;
    pa_context* ctx = nullptr;
};

namespace {

void signal_cb(pa_threaded_mainloop* ml) { pa_threaded_mainloop_signal(ml, 0); }

void context_state_cb(pa_context*, void* ml) { signal_cb((pa_threaded_mainloop*)ml); }

// Waits, with the lock held, until done() holds or the time is up; the main loop runs meanwhile.
template <typename Done>
bool wait_locked(plat_audio_conn* conn, Done done) {
    int64_t deadline = now_ms() + kTimeoutMs;
    while (!done()) {
        if (now_ms() >= deadline) return false;
        pa_threaded_mainloop_unlock(conn->ml);
        platform_sleep_ms(1);
        pa_threaded_mainloop_lock(conn->ml);
    }
    return true;
}

bool context_ok(plat_audio_conn* conn) { return pa_context_get_state(conn->ctx) == PA_CONTEXT_READY; }

int context_error(plat_audio_conn* conn) {
    int e = pa_context_errno(conn->ctx);
    return e ? e : PA_ERR_CONNECTIONTERMINATED;
}

// Runs an operation to its end, with the lock held. 0 or an error code.
int run_op(plat_audio_conn* conn, pa_operation* op) {
    if (!op) return context_error(conn);
    bool finished = wait_locked(conn, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_state_t state = pa_operation_get_state(op);
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!finished) return PA_ERR_TIMEOUT;
    if (state != PA_OPERATION_DONE) return context_error(conn);
    return 0;
}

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

struct SourceQuery {
    const char* id = nullptr;
    bool found = false;
    bool is_monitor = false;
    bool muted = false;
    pa_sample_spec spec{};
};

void source_info_cb(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* q = (SourceQuery*)userdata;
    if (eol || !info) return;
    q->found = true;
    q->is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    q->muted = info->mute != 0;
    q->spec = info->sample_spec;
}

// Looks up a capture endpoint by id, with the lock held. PA_ERR_NOENTITY when it is not one.
int query_source(plat_audio_conn* conn, const char* id, SourceQuery* q) {
    if (!id || !*id) return PA_ERR_INVALID;
    q->id = id;
    if (!context_ok(conn)) return context_error(conn);
    int err = run_op(conn, pa_context_get_source_info_by_name(conn->ctx, id, source_info_cb, q));
    if (err == PA_ERR_NOENTITY || (!err && (!q->found || q->is_monitor))) return PA_ERR_NOENTITY;
    return err;
}

void success_cb(pa_context*, int success, void* userdata) { *(int*)userdata = success ? 1 : 0; }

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

plat_audio_conn* plat_audio_connect(const char* client_name, int* error) {
    int dummy;
    if (!error) error = &dummy;
    auto* conn = new plat_audio_conn;
    conn->ml = pa_threaded_mainloop_new();
    if (!conn->ml) {
        delete conn;
        *error = PA_ERR_INTERNAL;
        return nullptr;
    }
    conn->ctx = pa_context_new(pa_threaded_mainloop_get_api(conn->ml), client_name ? client_name : "Morvane");
    if (!conn->ctx) {
        pa_threaded_mainloop_free(conn->ml);
        delete conn;
        *error = PA_ERR_INTERNAL;
        return nullptr;
    }
    pa_context_set_state_callback(conn->ctx, context_state_cb, conn->ml);
    if (pa_context_connect(conn->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(conn->ml) < 0) {
        *error = context_error(conn);
        plat_audio_disconnect(conn);
        return nullptr;
    }
    bool ready;
    {
        MainloopLock lock(conn->ml);
        bool settled = wait_locked(conn, [&] {
            pa_context_state_t s = pa_context_get_state(conn->ctx);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        ready = context_ok(conn);
        if (!ready) *error = settled ? context_error(conn) : PA_ERR_TIMEOUT;
    }
    if (!ready) {
        plat_audio_disconnect(conn);
        return nullptr;
    }
    *error = 0;
    return conn;
}

void plat_audio_disconnect(plat_audio_conn* conn) {
    if (!conn) return;
    if (conn->ml) pa_threaded_mainloop_stop(conn->ml);
    if (conn->ctx) {
        pa_context_set_state_callback(conn->ctx, nullptr, nullptr);
        pa_context_disconnect(conn->ctx);
        pa_context_unref(conn->ctx);
    }
    if (conn->ml) pa_threaded_mainloop_free(conn->ml);
    delete conn;
}

namespace {

void list_cb(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    if (eol || !info) return;
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    auto* out = (std::vector<plat_capture_endpoint>*)userdata;
    out->push_back({info->name ? info->name : "", info->description ? info->description : ""});
}

void server_info_cb(pa_context*, const pa_server_info* info, void* userdata) {
    if (info && info->default_source_name) *(std::string*)userdata = info->default_source_name;
}

}  // namespace

int plat_audio_list_capture_endpoints(plat_audio_conn* conn, std::vector<plat_capture_endpoint>* out) {
    if (!conn || !out) return PA_ERR_INVALID;
    MainloopLock lock(conn->ml);
    if (!context_ok(conn)) return context_error(conn);
    std::vector<plat_capture_endpoint> list;
    int err = run_op(conn, pa_context_get_source_info_list(conn->ctx, list_cb, &list));
    if (!err) *out = std::move(list);
    return err;
}

int plat_audio_default_capture_id(plat_audio_conn* conn, std::string* out) {
    if (!conn || !out) return PA_ERR_INVALID;
    MainloopLock lock(conn->ml);
    if (!context_ok(conn)) return context_error(conn);
    std::string name;
    int err = run_op(conn, pa_context_get_server_info(conn->ctx, server_info_cb, &name));
    if (err) return err;
    if (name.empty()) return PA_ERR_NOENTITY;
    SourceQuery q;
    err = query_source(conn, name.c_str(), &q);
    if (!err) *out = name;
    return err;
}

int plat_audio_get_mute(plat_audio_conn* conn, const char* id, bool* muted) {
    if (!conn || !muted) return PA_ERR_INVALID;
    MainloopLock lock(conn->ml);
    SourceQuery q;
    int err = query_source(conn, id, &q);
    if (!err) *muted = q.muted;
    return err;
}

int plat_audio_set_mute(plat_audio_conn* conn, const char* id, bool muted) {
    if (!conn || !id) return PA_ERR_INVALID;
    MainloopLock lock(conn->ml);
    if (!context_ok(conn)) return context_error(conn);
    int success = -1;
    int err = run_op(conn, pa_context_set_source_mute_by_name(conn->ctx, id, muted, success_cb, &success));
    if (!err && success != 1) err = context_error(conn);
    return err;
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
    bool settled = wait_locked(conn, [&] {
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
    MainloopLock lock(conn->ml);
    SourceQuery q;
    int err = query_source(conn, id, &q);
    if (err) return err;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, q.spec.rate, q.spec.channels};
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
};

namespace {

void peak_read_cb(pa_stream* s, size_t, void* userdata) {
    auto* ps = (plat_peak_stream*)userdata;
    const void* data;
    size_t n;
    while (pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
        float peak = 0.0f;
        if (data) {
            const float* v = (const float*)data;
            for (size_t i = 0; i < n / sizeof(float); i++) peak = std::fmax(peak, std::fabs(v[i]));
        }
        pa_stream_drop(s);
        ps->peak.store(peak);
        ps->peak_ms.store(now_ms());
    }
}

}  // namespace

plat_peak_stream* plat_peak_stream_open(plat_audio_conn* conn, const char* id, int* error) {
    auto* ps = new plat_peak_stream;
    ps->conn = conn;
    int err = open_record(conn, id, "Morvane peak meter", true, 0, peak_read_cb, ps, &ps->stream);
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
};

plat_capture_stream* plat_capture_stream_open(plat_audio_conn* conn, const char* id, uint32_t buffer_ms,
                                              int* error) {
    auto* cs = new plat_capture_stream;
    cs->conn = conn;
    int err = open_record(conn, id, "Morvane capture meter", false, buffer_ms, nullptr, nullptr, &cs->stream);
    if (!err) {
        MainloopLock lock(conn->ml);
        const pa_sample_spec* got = pa_stream_get_sample_spec(cs->stream);
        cs->spec = {from_pa(got->format), got->rate, got->channels};
        cs->frame_size = (uint32_t)pa_frame_size(got);
        const pa_buffer_attr* a = pa_stream_get_buffer_attr(cs->stream);
        cs->buffer_frames = (a && cs->frame_size) ? a->fragsize / cs->frame_size : 0;
    }
    if (error) *error = err;
    if (err) {
        plat_capture_stream_close(cs);
        return nullptr;
    }
    return cs;
}

plat_sample_spec plat_capture_stream_spec(plat_capture_stream* stream) {
    return stream ? stream->spec : plat_sample_spec{};
}

uint32_t plat_capture_stream_buffer_frames(plat_capture_stream* stream) {
    return stream ? stream->buffer_frames : 0;
}

int plat_capture_stream_drain(plat_capture_stream* stream, plat_capture_packet_fn fn, void* ctx) {
    if (!stream || !fn) return PA_ERR_INVALID;
    MainloopLock lock(stream->conn->ml);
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

void plat_capture_stream_close(plat_capture_stream* stream) {
    if (!stream) return;
    close_stream(stream->conn, stream->stream);
    delete stream;
}
