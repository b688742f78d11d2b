// The IPC transports over ZeroMQ: the client side of the endpoint, and the internal channel.
//
// The endpoint (served by app/ipc_server.h) is a plain TCP server: a client needs only TCP and
// the length-delimited framing. A client using ZeroMQ connects a STREAM socket; every event of
// its connection is a two-frame message [peer identity, data]: an empty data frame means the
// connection opened (first time the identity is seen) or closed (identity already known); any
// other data frame is a chunk of the byte stream, holding part of a message or several.
// Sending [identity, bytes] writes to that connection, [identity, empty] closes it. Clients
// only ever connect to a loopback address (127.0.0.0/8 or [::1]).
//
// The internal channel: a PAIR socket between the main thread and the settings window, each
// frame exactly one length-delimited IpcInternalMessage.
#pragma once
#include <cstddef>
#include <cstdint>

#include <zmq.h>

#include "foundation/ipc_addr.h"
#include "proto/ipc.pb.h"


// Connects `socket` to `addr` when it is a loopback address (refused with a log line
// otherwise). True when the connection was started (ZeroMQ connects in the background).
bool ipc_stream_connect(void* socket, const char* addr);

enum ipc_recv_result {
    IPC_RECV_NOTHING = 0,  // nothing waiting (only without waiting)
    IPC_RECV_OK = 1,
    IPC_RECV_DROPPED = 2,  // a frame that did not decode was logged and dropped (internal channel)
    IPC_RECV_ERROR = -1,   // the receive failed (logged)
};

// One event of a STREAM socket, its two frames received whole. Release it after use.
struct ipc_stream_event {
    const uint8_t* identity;  // chosen by ZeroMQ per connection: a few bytes, never empty
    size_t identity_len;
    const uint8_t* data;  // empty: connection opened or closed
    size_t data_len;
    zmq_msg_t frames[2];
};
// Receives the next event; `flags` 0 waits (up to the socket's receive time-out), ZMQ_DONTWAIT
// does not. On IPC_RECV_OK release `event` with ipc_stream_event_release; on any other result
// nothing is held.
ipc_recv_result ipc_stream_recv(void* socket, ipc_stream_event* event, int flags);
void ipc_stream_event_release(ipc_stream_event* event);

// Sends [identity, bytes] as one message (one delimited message per send); n 0 closes the
// connection. Returns zmq_send_parts' result (failures logged, but "try again").
int ipc_stream_send(void* socket, const void* identity, size_t identity_len, const void* bytes, size_t n,
                    int flags);
int ipc_stream_close(void* socket, const void* identity, size_t identity_len, int flags);

// Receives one internal-channel frame whole and decodes it into `out` (release it with
// ipc_internal_message_release on IPC_RECV_OK). With debug_ipc the frame is hex-dumped as
// "delimited" first.
ipc_recv_result ipc_internal_recv(void* socket, morvane_ipc_internal_message_t* out, int flags, bool debug_ipc);
