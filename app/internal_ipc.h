// Main's end of "inproc://internal-ipc", the channel to the settings window: one PAIR socket
// that main binds, each frame one length-delimited IpcInternalMessage.
//
// Writes never wait. A message the window does not take at once waits in an outbox, in order,
// and goes out at a later flush (main flushes every loop turn); level updates are coalesced,
// the newest replacing one not sent yet. A window thread that stops draining, or has ended,
// therefore never holds up main. Past INTERNAL_IPC_MAX_PENDING waiting messages or
// INTERNAL_IPC_MAX_PENDING_BYTES the whole outbox is dropped (one log line) and writes are
// dropped until the window takes messages again; then internal_ipc_take_resync says so once,
// and the writer sends its full state, so no state is ever lost for good.
#pragma once
#include <cstddef>

#include "proto/ipc.pb.h"

inline constexpr const char* INTERNAL_IPC_ADDR = "inproc://internal-ipc";
inline constexpr size_t INTERNAL_IPC_MAX_PENDING = 1024;
inline constexpr size_t INTERNAL_IPC_MAX_PENDING_BYTES = 8u << 20;

struct internal_ipc;

// Creates the PAIR socket (linger 100 ms) and binds it; a failure is fatal
// ("zmq_socket failed (zmq_internal_ipc_socket)", "zmq_bind failed (zmq_internal_ipc_socket)").
internal_ipc* internal_ipc_bind(void* zmq_ctx);
// Closes the socket; what still waits is dropped. Null is ignored.
void internal_ipc_close(internal_ipc* self);
// The socket, for polling and receiving (ipc_internal_recv with ZMQ_DONTWAIT).
void* internal_ipc_socket(internal_ipc* self);

// Encodes the message (an encoding failure is fatal: "pb_encode failed, errmsg: %s"), queues it
// behind what waits and flushes.
void internal_ipc_write(internal_ipc* self, const morvane_ipc_internal_message_t* msg);
// The same for a message already encoded (length-delimited, one frame).
void internal_ipc_write_bytes(internal_ipc* self, const void* data, size_t size);
// A current_value_changed for the window: replaces a level not sent yet, then flushes.
void internal_ipc_write_level(internal_ipc* self, double current_value);
// The same for a level already encoded (one frame).
void internal_ipc_write_level_bytes(internal_ipc* self, const void* data, size_t size);
// Sends what the window takes now, in order, the coalesced level last. Never waits.
void internal_ipc_flush(internal_ipc* self);
// Messages waiting (the coalesced level counts as one).
size_t internal_ipc_pending(const internal_ipc* self);
// True once after an outbox was dropped, as soon as the window takes messages again: the writer
// then sends everything the window must know.
bool internal_ipc_take_resync(internal_ipc* self);
