#include "engine/meter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/thread_priority.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "platform/key_guardian.h"
#include "platform/wakeup.h"

namespace {

constexpr uint32_t kBufferMs = 10;  // capture fragment asked for

inline uint32_t rd_u16le(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
inline uint32_t rd_u16be(const uint8_t* p) { return (uint32_t)p[1] | (uint32_t)p[0] << 8; }
inline uint32_t rd_u24le(const uint8_t* p) { return rd_u16le(p) | (uint32_t)p[2] << 16; }
inline uint32_t rd_u24be(const uint8_t* p) { return (uint32_t)p[0] << 16 | rd_u16be(p + 1); }
inline uint32_t rd_u32le(const uint8_t* p) { return rd_u16le(p) | rd_u16le(p + 2) << 16; }
inline uint32_t rd_u32be(const uint8_t* p) { return rd_u16be(p) << 16 | rd_u16be(p + 2); }

// Sign-extends the low `bits` bits.
inline int32_t sext(uint32_t v, int bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); }

inline float as_float(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// Value of one sample, scaled to -1..1 for the integer formats.
float sample_value(const uint8_t* p, plat_sample_format f) {
    switch (f) {
        case PLAT_SAMPLE_U8: return ((float)p[0] - 128.0f) / 128.0f;
        case PLAT_SAMPLE_S16LE: return (float)sext(rd_u16le(p), 16) / 32768.0f;
        case PLAT_SAMPLE_S16BE: return (float)sext(rd_u16be(p), 16) / 32768.0f;
        case PLAT_SAMPLE_S24LE: return (float)sext(rd_u24le(p), 24) / 8388608.0f;
        case PLAT_SAMPLE_S24BE: return (float)sext(rd_u24be(p), 24) / 8388608.0f;
        case PLAT_SAMPLE_S24_32LE: return (float)sext(rd_u32le(p), 24) / 8388608.0f;
        case PLAT_SAMPLE_S24_32BE: return (float)sext(rd_u32be(p), 24) / 8388608.0f;
        case PLAT_SAMPLE_S32LE: return (float)((double)(int32_t)rd_u32le(p) / 2147483648.0);
        case PLAT_SAMPLE_S32BE: return (float)((double)(int32_t)rd_u32be(p) / 2147483648.0);
        case PLAT_SAMPLE_F32LE: return as_float(rd_u32le(p));
        case PLAT_SAMPLE_F32BE: return as_float(rd_u32be(p));
        default: return 0.0f;
    }
}

void clear_ring(meter* m) {
    for (int i = 0; i < METER_PEAK_COUNT; i++) {
        m->peak_ticks[i].store(0);
        m->peaks[i].store(0.0f);
    }
}

// The ring's level now, as meter_get_capture_peak reads it.
float ring_level(meter* m, uint64_t now_ms) {
    float peaks[METER_PEAK_COUNT];
    uint64_t ticks[METER_PEAK_COUNT];
    for (int i = 0; i < METER_PEAK_COUNT; i++) {
        ticks[i] = m->peak_ticks[i].load();
        peaks[i] = m->peaks[i].load();
    }
    return meter_ring_peak(peaks, ticks, METER_PEAK_COUNT, now_ms, m->stale_ms);
}

void store_packet_peak(void* ctx, const void* data, uint32_t frames) {
    auto* m = (meter*)ctx;
    float peak = meter_packet_peak(data, frames, m->mix_format);
    m->delivered.store(true);
    uint64_t now = get_ticks_ms();
    float before = ring_level(m, now);
    int32_t i = m->peak_index.load();
    m->peaks[i].store(peak);
    m->peak_ticks[i].store(now);
    m->peak_index.store(i + 1 < METER_PEAK_COUNT ? i + 1 : 0);
    // The band is read after the store: a monitor that moved it before then reads the new peak
    // itself (meter_wake_band); and the signal comes after the store, so that the step it wakes
    // reads the new peak.
    if (meter_level_leaves(before, ring_level(m, now), m->wake_below.load(), m->wake_above.load()))
        platform_wakeup_signal(m->wake_fd);
}

float peak_meter_value_level(void* ctx, float value, uint64_t at_ms, uint64_t before_ms) {
    return meter_peak_value_level(value, before_ms, at_ms, ((meter*)ctx)->stale_ms);
}

void peak_meter_value_came(void* ctx, float peak, uint64_t at_ms, float before, uint64_t before_ms) {
    auto* m = (meter*)ctx;
    m->delivered.store(true);
    if (meter_peak_value_wakes(before, before_ms, peak, at_ms, m->stale_ms, m->wake_below_peak.load(),
                               m->wake_above_peak.load()))
        platform_wakeup_signal(m->wake_fd);
}

// After the band moved: a level outside it now signals at once.
void wake_if_outside(meter* m) {
    float capture = meter_get_capture_peak(m), peak = meter_get_peak(m);
    bool capture_out = capture > m->wake_above.load() || capture < m->wake_below.load();
    bool peak_out = peak > m->wake_above_peak.load() || peak < m->wake_below_peak.load();
    if (capture_out || peak_out) platform_wakeup_signal(m->wake_fd);
}

// A level stream ended: nothing more will arrive, so the level is silence from now on, not the
// last packets.
void stream_ended(meter* m) {
    clear_ring(m);
    m->capture_ended.store(true);
    platform_wakeup_signal(m->wake_fd);  // the monitor closes the meter without waiting for a step
}

void capture_ended(void* ctx, int error) {
    w_log_printf(W_LOG_POS_FMT "capture stream failed: %s\n", W_LOG_POS, plat_audio_strerror(error));
    stream_ended((meter*)ctx);
}

void peak_meter_ended(void* ctx, int error) {
    w_log_printf(W_LOG_POS_FMT "peak meter stream failed: %s\n", W_LOG_POS, plat_audio_strerror(error));
    stream_ended((meter*)ctx);
}

// The endpoint's mute (or the endpoint list) changed: the monitor reads it at once, not on some
// later step.
void connection_updated(void* ctx) { platform_wakeup_signal(((meter*)ctx)->wake_fd); }

}  // namespace

int meter_find_endpoint(const std::vector<plat_capture_endpoint>& endpoints, const char* name_or_uuid) {
    if (!name_or_uuid) return -1;
    for (size_t i = 0; i < endpoints.size(); i++) {
        if (endpoints[i].name == name_or_uuid || endpoints[i].id == name_or_uuid) return (int)i;
    }
    return -1;
}

float meter_packet_peak(const void* data, uint32_t frames, const plat_sample_spec& spec) {
    uint32_t size = plat_sample_size(spec.format);
    if (!data || size == 0) return 0.0f;
    const uint8_t* p = (const uint8_t*)data;
    uint64_t n = (uint64_t)frames * spec.channels;
    float peak = 0.0f;
    if (spec.format == PLAT_SAMPLE_F32LE && std::endian::native == std::endian::little) {
        // The common case, once per packet on the sound connection's thread: a plain pass
        // without the per-sample format switch.
        for (uint64_t i = 0; i < n; i++, p += sizeof(float)) {
            float x;
            memcpy(&x, p, sizeof x);
            float v = std::fabs(x);
            if (v > peak) peak = v;  // NaN never wins
        }
        return peak;
    }
    for (uint64_t i = 0; i < n; i++, p += size) {
        float v = std::fabs(sample_value(p, spec.format));
        if (v > peak) peak = v;  // NaN never wins
    }
    return peak;
}

bool meter_packet_wakes(float level_before, float peak, float wake_above) {
    return level_before <= wake_above && peak > wake_above;
}

bool meter_level_leaves(float before, float after, float below, float above) {
    return meter_packet_wakes(before, after, above) || (below > 0 && before >= below && after < below);
}

bool meter_peak_value_wakes(float last, uint64_t last_ms, float value, uint64_t now_ms, uint32_t stale_ms, float below,
                            float above) {
    // The level the monitor read until now: the last value while it is fresh (a ring of one).
    float before = meter_ring_peak(&last, &last_ms, 1, now_ms, stale_ms);
    return meter_level_leaves(before, value, below, above);
}

float meter_peak_value_level(float value, uint64_t last_ms, uint64_t now_ms, uint32_t stale_ms) {
    if (last_ms != 0 && now_ms > last_ms && now_ms - last_ms > stale_ms) return 0.0f;
    return value;
}

float meter_ring_peak(const float* peaks, const uint64_t* ticks, int count, uint64_t now_ms, uint32_t stale_ms) {
    float peak = 0.0f;
    for (int i = 0; i < count; i++) {
        if (ticks[i] == 0 || ticks[i] > now_ms || now_ms - ticks[i] > stale_ms) continue;
        if (peaks[i] > peak) peak = peaks[i];
    }
    return peak;
}

meter* meter_create_by_name_or_uuid(const char* name_or_uuid, uint32_t streams) {
    if (!name_or_uuid) {
        w_log_printf(W_LOG_POS_FMT "name_or_uuid is NULL\n", W_LOG_POS);
        return nullptr;
    }
    w_log_printf(W_LOG_POS_FMT "name_or_uuid: %s\n", W_LOG_POS, name_or_uuid);

    meter* m = new meter{};
    m->wake_fd = -1;
    m->stale_ms = METER_STALE_MS;
    m->wake_above = INFINITY;
    m->wake_above_peak = INFINITY;
    m->wake_below = 0;
    m->wake_below_peak = 0;
    m->streams = streams & METER_STREAMS_BOTH;
    int err = 0;
    m->conn = plat_audio_connect("Morvane meter", &err);
    if (!m->conn) {
        w_log_printf(W_LOG_POS_FMT "failed to connect to the sound server: %s\n", W_LOG_POS, plat_audio_strerror(err));
        meter_destroy(m);
        return nullptr;
    }
    // The level comes through the connection's thread: it runs at the priority of the engine's.
    thread_priority_request_thread("pulse", plat_audio_thread_id(m->conn), THREAD_PRIORITY_REALTIME,
                                   METER_THREAD_RT_PRIORITY, METER_THREAD_NICE);
    std::vector<plat_capture_endpoint> endpoints;
    err = plat_audio_list_capture_endpoints(m->conn, &endpoints);
    if (err) {
        w_log_printf(W_LOG_POS_FMT "failed to list capture endpoints: %s\n", W_LOG_POS, plat_audio_strerror(err));
        meter_destroy(m);
        return nullptr;
    }
    int found = meter_find_endpoint(endpoints, name_or_uuid);
    if (found < 0) {
        w_log_printf(W_LOG_POS_FMT "pDevice is NULL\n", W_LOG_POS);
        meter_destroy(m);
        return nullptr;
    }
    m->device = endpoints[found].id;

    m->wake_fd = platform_wakeup_create(&err);
    if (m->wake_fd < 0) {
        w_log_printf(W_LOG_POS_FMT "failed to create the wake-up: %s\n", W_LOG_POS, strerror(err));
        meter_destroy(m);
        return nullptr;
    }
    plat_audio_set_on_update(m->conn, connection_updated, m);
    // Only the streams asked for: each one's packets wake the connection's thread.
    if (m->streams & METER_STREAM_PEAK) {
        m->meter_info = plat_peak_stream_open(m->conn, m->device.c_str(), &err, peak_meter_value_came, m,
                                              peak_meter_ended, peak_meter_value_level);
        if (!m->meter_info) {
            w_log_printf(W_LOG_POS_FMT "failed to open the peak meter: %s\n", W_LOG_POS, plat_audio_strerror(err));
            meter_destroy(m);
            return nullptr;
        }
    }
    if (!(m->streams & METER_STREAM_CAPTURE)) {
        w_log_printf(W_LOG_POS_FMT "ok\n", W_LOG_POS);
        return m;
    }
    // Each packet is read and stamped as it arrives, on the connection's own thread: no thread of
    // the meter's wakes for it.
    m->capture_client =
        plat_capture_stream_open_push(m->conn, m->device.c_str(), kBufferMs, store_packet_peak, capture_ended, m, &err);
    if (!m->capture_client) {
        w_log_printf(W_LOG_POS_FMT "failed to open the capture stream: %s\n", W_LOG_POS, plat_audio_strerror(err));
        meter_destroy(m);
        return nullptr;
    }
    m->mix_format = plat_capture_stream_spec(m->capture_client);
    m->buffer_frames = plat_capture_stream_buffer_frames(m->capture_client);
    w_log_printf(W_LOG_POS_FMT "format: %s\n", W_LOG_POS, plat_sample_format_name(m->mix_format.format));
    w_log_printf(W_LOG_POS_FMT "channels: %u\n", W_LOG_POS, m->mix_format.channels);
    w_log_printf(W_LOG_POS_FMT "rate: %u\n", W_LOG_POS, m->mix_format.rate);
    w_log_printf(W_LOG_POS_FMT "buffer_frames: %u\n", W_LOG_POS, m->buffer_frames);
    if (m->mix_format.rate) m->buffer_duration = (int64_t)m->buffer_frames * 10000000 / m->mix_format.rate;
    // Packets come at least once per fragment; a device with long fragments must not flicker to 0.
    m->stale_ms = (uint32_t)std::max<int64_t>(METER_STALE_MS, m->buffer_duration / 5000);
    w_log_printf(W_LOG_POS_FMT "ok\n", W_LOG_POS);
    return m;
}

void meter_destroy(meter* m) {
    if (!m) return;
    // No packet is handed over after the close: nothing else to wait for.
    w_log_printf(W_LOG_POS_FMT "wait for exit\n", W_LOG_POS);
    plat_capture_stream_close(m->capture_client);
    w_log_printf(W_LOG_POS_FMT "ok, cleanup\n", W_LOG_POS);
    plat_peak_stream_close(m->meter_info);
    plat_audio_set_on_update(m->conn, nullptr, nullptr);
    thread_priority_forget(plat_audio_thread_id(m->conn));
    plat_audio_disconnect(m->conn);
    platform_wakeup_close(m->wake_fd);
    delete m;
    w_log_printf(W_LOG_POS_FMT "done\n", W_LOG_POS);
}

float meter_get_peak(meter* m) {
    if (!m) return 0.0f;
    return plat_peak_stream_peak(m->meter_info, m->stale_ms);
}

float meter_get_capture_peak(meter* m) {
    if (!m) return 0.0f;
    return ring_level(m, get_ticks_ms());
}

bool meter_delivered(meter* m) { return m && m->delivered.load(); }

int meter_wake_fd(meter* m) { return m ? m->wake_fd : -1; }

void meter_wake_above(meter* m, float capture_level, float peak_level) {
    if (!m) return;
    m->wake_above.store(capture_level);
    m->wake_above_peak.store(peak_level);
    wake_if_outside(m);
}

void meter_wake_band(meter* m, float capture_below, float capture_above, float peak_below, float peak_above) {
    if (!m) return;
    m->wake_below.store(capture_below);
    m->wake_above.store(capture_above);
    m->wake_below_peak.store(peak_below);
    m->wake_above_peak.store(peak_above);
    wake_if_outside(m);
}

bool meter_is_muted(meter* m) {
    if (!m) return false;
    bool muted = false;
    if (plat_audio_get_mute(m->conn, m->device.c_str(), &muted) != 0) {
        w_log_printf(W_LOG_POS_FMT "WARN: failed to get mute state\n", W_LOG_POS);
        return false;
    }
    return muted;
}

void meter_set_muted(meter* m, bool muted) {
    if (!m) return;
    // The key guardian gives the endpoint its mute back should the program end without doing it
    // (SIGKILL, a crash): told before the mute goes out.
    bool was_muted = false;
    if (muted && plat_audio_get_mute(m->conn, m->device.c_str(), &was_muted) == 0 && !was_muted)
        key_guardian_note_mic_muting(m->device.c_str(), false);
    if (plat_audio_set_mute(m->conn, m->device.c_str(), muted) != 0) {
        w_log_printf(W_LOG_POS_FMT "WARN: failed to set mute state to %d\n", W_LOG_POS, (int)muted);
    } else if (!muted) {
        key_guardian_note_mic_restored();
    }
}
