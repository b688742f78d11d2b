/*
 * Wraps nanopb for length-delimited messages. Encoding first sizes the message, checks it against
 * the limit and grows the caller's buffer, then writes the varint prefix and the body.
 * ipc_reader_next takes frames from a stream reader and decodes each into an IpcMessage, turning
 * every outcome into an ipc_read_result.
 */
#include "app/ipc_proto.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include "core/xmalloc.h"
#include "foundation/w_log.h"

void ipc_buffer_free(ipc_buffer* buffer) {
    xfree(buffer->data);
    *buffer = {};
}

bool ipc_encode_delimited(const pb_msgdesc_t* fields, const void* msg, ipc_buffer* out, const char** errmsg) {
    // Set first so that every failure path below leaves size at 0.
    out->size = 0;
    // A sizing stream counts the bytes of the encoding without writing any, which gives the length
    // for both the limit check and the prefix.
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    if (!pb_encode(&sizing, fields, msg)) {
        if (errmsg) *errmsg = PB_GET_ERROR(&sizing);
        return false;
    }
    if (sizing.bytes_written > IPC_MAX_MESSAGE_SIZE) {
        if (errmsg) *errmsg = "message too long";
        return false;
    }
    // For example, a 300-byte body needs 305 bytes of room, although its varint prefix takes only
    // 2, so bytes_written ends at 302.
    size_t needed = sizing.bytes_written + 5;  // a 32-bit varint prefix takes at most 5 bytes
    // Capacity only ever grows; a smaller message reuses the buffer as it is.
    if (needed > out->capacity) {
        out->data = static_cast<uint8_t*>(xrealloc(out->data, needed));
        out->capacity = needed;
    }
    pb_ostream_t stream = pb_ostream_from_buffer(out->data, out->capacity);
    // The body is encoded a second time into the real buffer, right after its length prefix.
    if (!pb_encode_varint(&stream, sizing.bytes_written) || !pb_encode(&stream, fields, msg)) {
        if (errmsg) *errmsg = PB_GET_ERROR(&stream);
        return false;
    }
    // The actual prefix length plus the body, which may be less than the capacity.
    out->size = stream.bytes_written;
    return true;
}

bool ipc_decode_delimited(const pb_msgdesc_t* fields, void* msg, const void* data, size_t size,
                          const char** errmsg) {
    // Held to the record limits before anything is allocated for it.
    return morvane_pb_decode_delimited(fields, msg, data, size, errmsg);
}

bool ipc_message_encode(const morvane_ipc_message_t* msg, ipc_buffer* out, const char** errmsg) {
    return ipc_encode_delimited(MORVANE_IPC_MESSAGE_FIELDS, msg, out, errmsg);
}

bool ipc_internal_message_encode(const morvane_ipc_internal_message_t* msg, ipc_buffer* out, const char** errmsg) {
    return ipc_encode_delimited(MORVANE_IPC_INTERNAL_MESSAGE_FIELDS, msg, out, errmsg);
}

void ipc_message_release(morvane_ipc_message_t* msg) { pb_release(MORVANE_IPC_MESSAGE_FIELDS, msg); }

void ipc_internal_message_release(morvane_ipc_internal_message_t* msg) {
    pb_release(MORVANE_IPC_INTERNAL_MESSAGE_FIELDS, msg);
}

morvane_ipc_message_t ipc_server_hello(bool is_first_start) {
    morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
    msg.which_message = MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG;
    msg.message.server_hello.ipc_version = IPC_VERSION;
    msg.message.server_hello.app_version = IPC_APP_VERSION;
    msg.message.server_hello.is_first_start = is_first_start;
    return msg;
}

morvane_ipc_message_t ipc_client_hello(uint64_t meter_interval_ms, const char* tag) {
    morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
    msg.which_message = MORVANE_IPC_MESSAGE_CLIENT_HELLO_TAG;
    msg.message.client_hello.meter_interval_ms = meter_interval_ms;
    msg.message.client_hello.ipc_version = IPC_VERSION;
    msg.message.client_hello.ipc_tag = const_cast<char*>(tag);  // only read by the encoder
    return msg;
}

ipc_read_result ipc_reader_next(morvane_pb_delimited_reader* reader, morvane_ipc_message_t* out, bool debug_ipc) {
    const morvane_pb_delimited_frame* frame = morvane_pb_delimited_reader_next(reader);
    if (!frame) {
        morvane_pb_delimited_error error = morvane_pb_delimited_reader_error(reader);
        // No frame and no error means the bytes buffered so far do not yet hold a whole message.
        if (error == MORVANE_PB_DELIMITED_OK) return IPC_READ_NEED_MORE;
        w_log_printf(W_LOG_POS_FMT "ERR: ipc stream: %s (limit %u bytes), closing the connection\n", W_LOG_POS,
                     morvane_pb_delimited_error_text(error), reader->max_message_size);
        return IPC_READ_BROKEN;
    }
    if (debug_ipc) hexdump("delimited", frame->frame_data, frame->frame_size, W_LOG_POS);
    *out = MORVANE_IPC_MESSAGE_INIT_ZERO;
    const char* errmsg = nullptr;
    if (!ipc_decode_delimited(MORVANE_IPC_MESSAGE_FIELDS, out, frame->frame_data, frame->frame_size, &errmsg)) {
        w_log_printf(W_LOG_POS_FMT "pb_decode failed, errmsg: %s\n", W_LOG_POS, errmsg);
        // The frame is skipped and the stream stays usable, so the caller may keep calling for
        // later messages.
        return IPC_READ_UNDECODABLE;
    }
    return IPC_READ_MESSAGE;
}
