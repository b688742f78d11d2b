// The capture meter: one opened capture endpoint, chosen by friendly name or id, giving the input
// level two ways (the server's peak-detect stream, or the peak of samples read by a capture thread
// of its own) and the endpoint's mute. A level that is not fresh reads as silence.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_capture.h"

// A peak older than this (or twice the stream's fragment, when that is longer) reads as 0: a source
// that delivers nothing (no writer, device gone) or a capture thread that has stopped must not hold
// the last level.
constexpr uint32_t METER_STALE_MS = 200;
constexpr int METER_PEAK_COUNT = 10;
// The level path's priority (the connection's thread that reads the packets, and the engine's
// thread that steps on them): real-time just below the threads that decide on the user's key, else
// a raised nice level.
constexpr int METER_THREAD_RT_PRIORITY = 9;
constexpr int METER_THREAD_NICE = -10;

struct meter {
    plat_audio_conn* conn;                  // the sound-server connection (mute get and set)
    std::string device;                     // id of the opened endpoint
    plat_peak_stream* meter_info;           // the endpoint's peak meter
    plat_sample_spec mix_format;            // what the capture stream really delivers
    plat_capture_stream* capture_client;    // capture stream, read on the connection's own thread
    uint32_t buffer_frames;
    int64_t buffer_duration;                // 100-ns units
    std::atomic<uint32_t> stale_ms;         // age at which a peak no longer counts (read as packets come)
    uint32_t streams;                       // the level streams opened (meter_streams)
    std::atomic<bool> capture_ended;        // a level stream ended (device removed, server gone)
    std::atomic<bool> delivered;            // a level stream delivered a packet or value since the open
    std::atomic<int32_t> peak_index;
    std::atomic<float> peaks[METER_PEAK_COUNT];
    std::atomic<uint64_t> peak_ticks[METER_PEAK_COUNT];  // get_ticks_ms() of each packet; 0 = none
    int wake_fd;                            // signalled when a level rises over its wake_above
    std::atomic<float> wake_above;          // capture level the monitor waits to see crossed (infinity: none)
    std::atomic<float> wake_above_peak;     // the same for the peak meter's level
    std::atomic<float> wake_below;          // capture level the monitor waits to see fall under (0: none)
    std::atomic<float> wake_below_peak;     // the same for the peak meter's level
};

// The level streams a meter opens: the peak meter (meter_get_peak), the capture stream
// (meter_get_capture_peak), or both. Each is a stream on the sound server, with its packets to
// read; the level of a stream not opened reads as 0.
enum meter_streams : uint32_t {
    METER_STREAM_PEAK = 1,
    METER_STREAM_CAPTURE = 2,
    METER_STREAMS_BOTH = METER_STREAM_PEAK | METER_STREAM_CAPTURE,
};

meter* meter_create_by_name_or_uuid(const char* name_or_uuid, uint32_t streams = METER_STREAMS_BOTH);
// A mute change sent just before still reaches the server (waited for at most half a second).
void meter_destroy(meter* m);
float meter_get_peak(meter* m);
float meter_get_capture_peak(meter* m);
// Whether a level stream of the meter delivered since it opened: before that its level reads 0
// for want of data (a new stream's first data can take a while on a busy machine), not because
// the microphone is silent. False for a null meter.
bool meter_delivered(meter* m);
// The meter's wake-up (platform/wakeup.h), or -1 (none, or a null meter). It is signalled when a
// packet lifts the capture level, or a new value the peak meter's level, from at most the level
// given last to wake above for it to above it (infinity, the start: never), or takes it from at
// least the level given last to wake below to below it (0, the start: never), when the endpoint's
// mute (or the endpoint list) changes, and when a level stream ends, so that the monitor can step
// at once and need not step at all while none of these happens. A level already outside when the
// levels are given signals at once (it may have moved since the monitor read it). The level before
// a packet or value is the one the monitor reads: silence once nothing came for the stale age.
int meter_wake_fd(meter* m);
// The levels to wake above (the ones to wake below stay).
void meter_wake_above(meter* m, float capture_level, float peak_level);
// Both edges at once.
void meter_wake_band(meter* m, float capture_below, float capture_above, float peak_below, float peak_above);
// The endpoint's mute as the server last reported it; a change is sent without waiting for it and
// shows here once the server has made it (usually a millisecond or two later). Neither call ever
// waits for the sound server, so both are fit for every tick.
// A mute of an unmuted endpoint is told to the key guardian first (platform/key_guardian.h),
// and an unmute takes that back.
bool meter_is_muted(meter* m);
void meter_set_muted(meter* m, bool muted);

// The endpoint to open: the first, in order, whose friendly name or else id equals the text
// (byte comparison); -1 when none does.
int meter_find_endpoint(const std::vector<plat_capture_endpoint>& endpoints, const char* name_or_uuid);

// Largest absolute sample value of a packet of `frames` frames in the given format; 0 for a gap
// (null data) or a format it cannot read.
float meter_packet_peak(const void* data, uint32_t frames, const plat_sample_spec& spec);

// Whether a packet of this peak (or a peak meter value), arriving when the level was level_before,
// lifts the level over wake_above.
bool meter_packet_wakes(float level_before, float peak, float wake_above);
// Whether a level that went from `before` to `after` left the band [below, above] (below 0 or less:
// no lower edge) from inside it.
bool meter_level_leaves(float before, float after, float below, float above);
// Whether a peak meter value arriving at now_ms wakes the monitor, the one before it (last, which
// came at last_ms, 0 for none) being the level until then: as the monitor reads that level, 0 once
// it is older than stale_ms (no value came for a while: a stalled server, a busy machine). Its
// wake-up is set for what it read, so a value that comes back after the level read as silence is
// a change, even when it equals the value before the gap.
bool meter_peak_value_wakes(float last, uint64_t last_ms, float value, uint64_t now_ms, uint32_t stale_ms, float below,
                            float above);

// The level a peak meter value that arrived at now_ms stands for, the one before it having come
// at last_ms (0 for none): the value itself, but silence for the first value after more than
// stale_ms without one. The server's peak detection keeps the loudest sample of a period across a
// stop of the source's data, so that value also holds samples from before the gap (the last
// speech, where the data came back as silence); the level had read as silence over the gap, and
// the next value, 10 ms later, is of the new data alone.
float meter_peak_value_level(float value, uint64_t last_ms, uint64_t now_ms, uint32_t stale_ms);

// Largest peak of the ring whose packet arrived at most stale_ms before now_ms; at least 0.
float meter_ring_peak(const float* peaks, const uint64_t* ticks, int count, uint64_t now_ms, uint32_t stale_ms);
