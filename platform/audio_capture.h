// Capture endpoints of the sound server (PulseAudio, or the Pulse server of PipeWire): listing,
// mute, a peak-detect level stream and a raw capture stream. A capture endpoint is a source
// that is not the monitor of a sink; its id is the source name, its friendly name the source's
// description. Every call is thread-safe; failures come back as error codes (plat_audio_strerror).
// Streams belong to the connection's attempt they were opened on: a lost connection ends them.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Sample formats a capture stream may deliver (what the server hands out, not what was asked).
enum plat_sample_format : uint32_t {
    PLAT_SAMPLE_UNKNOWN = 0,
    PLAT_SAMPLE_U8,
    PLAT_SAMPLE_S16LE,
    PLAT_SAMPLE_S16BE,
    PLAT_SAMPLE_S24LE,     // packed 3 bytes
    PLAT_SAMPLE_S24BE,
    PLAT_SAMPLE_S24_32LE,  // 24 bits in the low bits of 4 bytes
    PLAT_SAMPLE_S24_32BE,
    PLAT_SAMPLE_S32LE,
    PLAT_SAMPLE_S32BE,
    PLAT_SAMPLE_F32LE,
    PLAT_SAMPLE_F32BE,
};

struct plat_sample_spec {
    plat_sample_format format;
    uint32_t rate;      // frames per second
    uint32_t channels;  // samples per frame, interleaved
};

// Bytes of one sample of the format (0 for an unknown format).
uint32_t plat_sample_size(plat_sample_format format);
// Name of the format, for logs ("s16le", "float32le", ...; "unknown").
const char* plat_sample_format_name(plat_sample_format format);

struct plat_capture_endpoint {
    std::string id;    // source name
    std::string name;  // description, may be empty
};

// Error text of a code returned below.
const char* plat_audio_strerror(int error);

// A connection to the sound server. It keeps, from the server's change notifications, the capture
// endpoints (in the server's order), the default one and each one's mute, so that reading them
// never waits for the server, and a stalled server never holds up a caller.
struct plat_audio_conn;

enum plat_audio_flags : uint32_t {
    // A lost or failed connection is tried again every second, for as long as it is open.
    PLAT_AUDIO_RECONNECT = 1,
};

// Starts a connection, which connects in the background; never waits. Null only when the client
// library cannot start (no memory, no thread).
plat_audio_conn* plat_audio_open(const char* client_name, uint32_t flags);
// Waits at most timeout_ms until the connection is ready with its first endpoint list (0), or
// the current attempt has failed (its error code); a time-out's code when neither happened.
int plat_audio_wait_ready(plat_audio_conn* conn, uint32_t timeout_ms);
// plat_audio_open without reconnecting, then waits for it (at most 5 s). Null on failure with
// *error set.
plat_audio_conn* plat_audio_connect(const char* client_name, int* error);
// Closes the connection; a mute change still on its way is waited for first (at most half a
// second). Null is ignored.
void plat_audio_disconnect(plat_audio_conn* conn);
// The kernel id of the connection's own thread, which runs every callback and reads the streams'
// packets (e.g. to raise its priority); 0 before it first ran (plat_audio_connect waits for that).
pid_t plat_audio_thread_id(plat_audio_conn* conn);

// Counts every change of the endpoint list or of the default endpoint, and every time the
// connection becomes ready or is lost: a reader that saw one value and later sees another knows
// the capture endpoints may have changed. Mute changes are not counted.
uint64_t plat_audio_changes(plat_audio_conn* conn);
// fn (null: none) runs on the connection's own thread after every change counted above and every
// change of an endpoint's mute, so that a reader can wake
// up and read it instead of asking again and again. It must be quick, must not block and must
// not call into this connection.
typedef void (*plat_audio_update_fn)(void* ctx);
void plat_audio_set_on_update(plat_audio_conn* conn, plat_audio_update_fn fn, void* ctx);

// These answer from what the server last said, at once; 0 or an error code (the connection is
// not ready or was lost, or the id is not a capture endpoint).
int plat_audio_list_capture_endpoints(plat_audio_conn* conn, std::vector<plat_capture_endpoint>* out);
// Id of the server's default source; an error when it has none or it is a monitor.
int plat_audio_default_capture_id(plat_audio_conn* conn, std::string* out);
int plat_audio_get_mute(plat_audio_conn* conn, const char* id, bool* muted);
// Whether the server, as it last said, has a default sink (an output device to play on).
bool plat_audio_has_default_sink(plat_audio_conn* conn);
// Sends the change and returns without waiting; the new state shows in plat_audio_get_mute once
// the server has made it. A request equal to one still on its way is not sent again.
int plat_audio_set_mute(plat_audio_conn* conn, const char* id, bool muted);

// Runs on the connection's own thread, once, with the error code when a stream ends by itself
// (device removed, server gone), not when it is closed; quick, never blocking, never calling into
// the connection.
typedef void (*plat_stream_ended_fn)(void* ctx, int error);

// Peak meter: a peak-detect record stream at a low rate, one value per 10 ms of the source's
// data (the loudest sample of those 10 ms), which come in packets of one or more; the loudest of a
// packet is kept as the newest peak as it arrives. The server keeps the loudest sample of a period
// its data has not finished yet, so where the data stops inside a period, the first value after
// the gap also holds samples from before it.
// level_of (may be null: the value as it is) gives the level that the first value of a packet
// stands for, from its arrival (at_ms, platform_ticks_ms) and the arrival of the packet before it
// (before_ms, 0 when none came yet). on_peak (may be null) runs once a peak is kept, with it, its
// arrival and the peak it replaced (before, 0 when none came yet). Both run on the connection's
// own thread, must be quick, must not block and must not call into this connection. ended (may be
// null) runs when the stream ends; none of them after plat_peak_stream_close.
struct plat_peak_stream;
typedef float (*plat_peak_level_fn)(void* ctx, float value, uint64_t at_ms, uint64_t before_ms);
typedef void (*plat_peak_fn)(void* ctx, float peak, uint64_t at_ms, float before, uint64_t before_ms);
plat_peak_stream* plat_peak_stream_open(plat_audio_conn* conn, const char* id, int* error,
                                        plat_peak_fn on_peak = nullptr, void* ctx = nullptr,
                                        plat_stream_ended_fn ended = nullptr, plat_peak_level_fn level_of = nullptr);
// The newest peak (0 to 1), or 0 when none arrived within max_age_ms (a source with no writer
// or a removed device sends nothing) or the stream has ended.
float plat_peak_stream_peak(plat_peak_stream* stream, uint32_t max_age_ms);
void plat_peak_stream_close(plat_peak_stream* stream);  // null is ignored

// Capture stream: float samples at the source's rate and channel count, asked for in fragments of
// about buffer_ms. Data waits in the server's buffer until drained.
struct plat_capture_stream;
plat_capture_stream* plat_capture_stream_open(plat_audio_conn* conn, const char* id, uint32_t buffer_ms,
                                              int* error);
// The format the stream really delivers, and its fragment size in frames.
plat_sample_spec plat_capture_stream_spec(plat_capture_stream* stream);
uint32_t plat_capture_stream_buffer_frames(plat_capture_stream* stream);
// Waits until data has arrived, the stream has ended or the wait was interrupted: 0, or an error
// code once the stream has ended (device removed, server gone).
int plat_capture_stream_wait(plat_capture_stream* stream);
// Makes every wait on the stream, current or later, return at once (to stop a thread that waits).
void plat_capture_stream_interrupt(plat_capture_stream* stream);
// Hands every packet waiting now to fn, in order; data is null for a gap (silence). Returns 0,
// or an error code once the stream has ended (device removed, server gone).
typedef void (*plat_capture_packet_fn)(void* ctx, const void* data, uint32_t frames);
int plat_capture_stream_drain(plat_capture_stream* stream, plat_capture_packet_fn fn, void* ctx);
void plat_capture_stream_close(plat_capture_stream* stream);  // null is ignored

// A capture stream that hands its packets over itself, with no thread of the caller's waiting
// for them: fn runs on the connection's own thread for each packet as it arrives (so it must be
// quick, must not block and must not call into this connection), and ended runs there once with the
// error code when the stream ends (device removed, server gone), not when it is closed. wait, interrupt and drain
// are not used with it. After plat_capture_stream_close neither runs again.
typedef plat_stream_ended_fn plat_capture_ended_fn;
plat_capture_stream* plat_capture_stream_open_push(plat_audio_conn* conn, const char* id, uint32_t buffer_ms,
                                                   plat_capture_packet_fn fn, plat_capture_ended_fn ended,
                                                   void* ctx, int* error);
