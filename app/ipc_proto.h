// The IPC messages on the wire: IpcMessage between the main program and its local clients,
// IpcInternalMessage between the main thread and the settings window. Every message travels
// length-delimited (a base-128 varint with the length of the encoding, then the encoding);
// this module encodes, decodes and cuts a byte stream into messages. No sockets here.
#pragma once
#include <cstddef>
#include <cstdint>

#include <pb.h>

#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "proto/ipc.pb.h"

// Protocol version sent in server_hello and expected in client_hello.
inline constexpr uint32_t IPC_VERSION = 7;
// Program version sent in server_hello (major x 1000000 + minor x 1000 + patch).
inline constexpr uint32_t IPC_APP_VERSION = (uint32_t)SETTINGS_V3_APP_VERSION;
// Format version a settings record must carry in request_update_settings.
inline constexpr uint32_t IPC_SETTINGS_VERSION = SETTINGS_V3_VERSION;
// Largest encoded message (prefix not counted) sent or accepted: the stream reader's limit,
// far above any settings record a user can build.
inline constexpr uint32_t IPC_MAX_MESSAGE_SIZE = MORVANE_PB_DELIMITED_MAX_MESSAGE_SIZE;

// An encoding buffer kept between sends; grows to the largest message written into it.
struct ipc_buffer {
    uint8_t* data;
    size_t size;  // bytes of the last encoding
    size_t capacity;
};
void ipc_buffer_free(ipc_buffer* buffer);

// Encodes `msg` length-delimited into `out` (replacing its contents). False when nanopb
// fails or the encoding is longer than IPC_MAX_MESSAGE_SIZE; *errmsg (when given) then holds
// the reason ("(none)" when nanopb gives none) and out->size is 0.
bool ipc_encode_delimited(const pb_msgdesc_t* fields, const void* msg, ipc_buffer* out, const char** errmsg);
// Decodes exactly one length-delimited message filling all `size` bytes into `msg` (which
// holds nothing to release). On failure nothing stays allocated and *errmsg (when given)
// holds the reason. Release a decoded message with pb_release.
bool ipc_decode_delimited(const pb_msgdesc_t* fields, void* msg, const void* data, size_t size,
                          const char** errmsg);

bool ipc_message_encode(const morvane_ipc_message_t* msg, ipc_buffer* out, const char** errmsg);
bool ipc_internal_message_encode(const morvane_ipc_internal_message_t* msg, ipc_buffer* out, const char** errmsg);
void ipc_message_release(morvane_ipc_message_t* msg);
void ipc_internal_message_release(morvane_ipc_internal_message_t* msg);

// The hellos: server_hello {IPC_VERSION, IPC_APP_VERSION, is_first_start}; client_hello
// {meter_interval_ms, IPC_VERSION, tag} (the tag is borrowed, null for none).
morvane_ipc_message_t ipc_server_hello(bool is_first_start);
morvane_ipc_message_t ipc_client_hello(uint64_t meter_interval_ms, const char* tag);

// Reading one connection's byte stream: append every data chunk to the connection's reader
// (morvane_pb_delimited_reader_init gives the limit of IPC_MAX_MESSAGE_SIZE), then call
// ipc_reader_next until it stops giving messages. With debug_ipc every message is hex-dumped
// as "delimited" before it is decoded. A broken reader stays broken.
enum ipc_read_result {
    IPC_READ_NEED_MORE = 0,    // no complete message buffered
    IPC_READ_MESSAGE = 1,      // *out holds the next message: handle it, then ipc_message_release
    IPC_READ_UNDECODABLE = 2,  // the next message did not decode (logged) and is skipped
    IPC_READ_BROKEN = 3,       // malformed or over-long length prefix (logged): close the connection
};
ipc_read_result ipc_reader_next(morvane_pb_delimited_reader* reader, morvane_ipc_message_t* out, bool debug_ipc);
