/*
 * Keeps the overlay's one connection to the main program and moves bytes between it and the state.
 * overlay_conn_open creates the socket, and overlay_recv_all_on_ipc_socket drains its events
 * without waiting. The peer's identity goes into state->peer_identity, and a peer_identity_len of
 * 0 means not connected. Each connection gets a fresh delimited reader, and every complete message
 * in it is handed to overlay_handle_ipc_message. overlay_ipc_write encodes into the record's
 * reusable out buffer and sends to the stored identity, so nothing is written until a connection
 * notice has set that identity.
 */
#include "overlay/overlay_conn.h"

#include <zmq.h>

#include <cerrno>
#include <cstring>

#include "app/ipc_transport.h"
#include "foundation/util.h"
#include "foundation/w_log.h"

namespace {

// Passed as ZMQ_LINGER: closing the socket or terminating the context waits at most this long for
// unsent messages.
constexpr int LINGER_MS = 500;

// The lengths are compared first, so memcmp only runs over two identities of equal length.
bool is_peer(const overlay_state* state, const ipc_stream_event& ev) {
    return ev.identity_len == state->peer_identity_len &&
           memcmp(ev.identity, state->peer_identity, ev.identity_len) == 0;
}

// Each connection's byte stream starts afresh: no part of a message carries over.
void reset_reader(overlay_state* state) {
    // Freeing and initialising again drops any half-received frame of the previous connection.
    morvane_pb_delimited_reader_free(&state->reader);
    morvane_pb_delimited_reader_init(&state->reader);
}

void forget_peer(overlay_state* state) {
    w_log_printf(W_LOG_POS_FMT "DISCONNECTED\n", W_LOG_POS);
    // A length of 0 is the not-connected mark: overlay_ipc_write then refuses to send, and
    // overlay_view_of reports the overlay as disconnected.
    state->peer_identity_len = 0;
    reset_reader(state);
    // Without exit_if_disconnected the overlay keeps running and waits for the next connection
    // notice.
    if (state->options.exit_if_disconnected) {
        state->running = 0;
        state->exit_code = 0;
    }
}

void send_hellos(overlay_state* state, overlay_conn* self) {
    // When started by the main program, child_hello goes out before client_hello.
    if (state->options.child) {
        morvane_ipc_message_t hello = MORVANE_IPC_MESSAGE_INIT_ZERO;
        hello.which_message = MORVANE_IPC_MESSAGE_CHILD_HELLO_TAG;
        overlay_ipc_write(state, self, &hello);
    }
    // No meter interval: the main program sends the overlay no level messages.
    morvane_ipc_message_t hello = ipc_client_hello(0, OVERLAY_IPC_TAG);
    // Only called once the identity is stored, because overlay_ipc_write drops messages while
    // peer_identity_len is 0.
    overlay_ipc_write(state, self, &hello);
}

// Hands every complete message in the reader to the state.
uint32_t handle_buffered(overlay_state* state, overlay_conn* self) {
    uint32_t changes = OVERLAY_CHANGE_NONE;
    for (;;) {
        morvane_ipc_message_t msg;
        ipc_read_result r = ipc_reader_next(&state->reader, &msg, state->options.debug_ipc);
        // NEED_MORE ends the loop until more bytes arrive. An undecodable frame is skipped, and
        // the loop goes on with the frames after it.
        if (r == IPC_READ_NEED_MORE) break;
        if (r == IPC_READ_UNDECODABLE) continue;
        if (r == IPC_READ_BROKEN) {
            // A connecting STREAM socket cannot close one connection: drop the endpoint and
            // connect afresh.
            zmq_disconnect(self->socket, self->address);
            // forget_peer also resets the reader, so no bytes of the broken stream remain to be
            // read after the break.
            forget_peer(state);
            // No reconnect when forget_peer has already stopped the run (exit_if_disconnected). A
            // failed reconnect ends the run with exit code 1.
            if (state->running && !ipc_stream_connect(self->socket, self->address)) {
                state->running = 0;
                state->exit_code = 1;
            }
            break;
        }
        if (state->options.debug_ipc) {
            w_log_printf(W_LOG_POS_FMT "which_message: %u\n", W_LOG_POS, unsigned(msg.which_message));
        }
        // Bits from every message in the buffer are OR-ed, so one call can report both a position
        // change and a style change.
        changes |= overlay_handle_ipc_message(state, &msg);
        // Released after handling, so the state must copy anything it keeps from the message.
        ipc_message_release(&msg);
    }
    return changes;
}

}  // namespace

// The record is zeroed first, so overlay_conn_close on a failure path finds a null or valid socket
// and an empty buffer.
bool overlay_conn_open(overlay_conn* self, void* zmq_ctx, const char* address) {
    *self = overlay_conn{};
    self->socket = zmq_socket(zmq_ctx, ZMQ_STREAM);
    if (!self->socket) {
        w_log_printf(W_LOG_POS_FMT "ERR: zmq_socket failed: %s\n", W_LOG_POS, zmq_strerror(zmq_errno()));
        return false;
    }
    int linger = LINGER_MS;
    zmq_setsockopt(self->socket, ZMQ_LINGER, &linger, sizeof linger);
    // The address must be non-empty and shorter than self->address, leaving room for its
    // terminator. It is stored only after the connect succeeds, so handle_buffered can reconnect
    // to it later.
    if (!address || !address[0] || strlen(address) >= sizeof self->address ||
        !ipc_stream_connect(self->socket, address)) {
        w_log_printf(W_LOG_POS_FMT "ERR: cannot connect to \"%s\"\n", W_LOG_POS, address ? address : "");
        overlay_conn_close(self);
        return false;
    }
    // The length + 1 copies the terminator too, and it fits because of the length check above.
    memcpy(self->address, address, strlen(address) + 1);
    return true;
}

void overlay_conn_close(overlay_conn* self) {
    // A null socket, as left by a failed open or an earlier close, is skipped. The final reset
    // leaves the record as overlay_conn_open starts it.
    if (self->socket) zmq_close(self->socket);
    ipc_buffer_free(&self->out);
    *self = overlay_conn{};
}

bool overlay_ipc_write(overlay_state* state, overlay_conn* self, const morvane_ipc_message_t* msg) {
    if (!self->socket || state->peer_identity_len == 0) {
        w_log_printf(W_LOG_POS_FMT "WARN: not connected, message %u not sent\n", W_LOG_POS,
                     unsigned(msg->which_message));
        return false;
    }
    const char* errmsg = nullptr;
    if (!ipc_message_encode(msg, &self->out, &errmsg)) {
        w_log_printf(W_LOG_POS_FMT "pb_encode failed, errmsg: %s\n", W_LOG_POS, errmsg ? errmsg : "(none)");
        return false;
    }
    if (state->options.debug_ipc) {
        hexdump("write identity", state->peer_identity, state->peer_identity_len, W_LOG_POS);
        hexdump("write message", self->out.data, self->out.size, W_LOG_POS);
    }
    // ZMQ_DONTWAIT keeps the render loop from blocking: a message the socket cannot queue now
    // fails with rc < 0 and is dropped.
    int rc = ipc_stream_send(self->socket, state->peer_identity, state->peer_identity_len, self->out.data,
                             self->out.size, ZMQ_DONTWAIT);
    if (rc < 0) {
        w_log_printf(W_LOG_POS_FMT "WARN: message %u dropped (%s)\n", W_LOG_POS, unsigned(msg->which_message),
                     zmq_strerror(zmq_errno()));
        return false;
    }
    return true;
}

uint32_t overlay_recv_all_on_ipc_socket(overlay_state* state, overlay_conn* self) {
    uint32_t changes = OVERLAY_CHANGE_NONE;
    // Also stops when handling has cleared running, for example after a disconnection with
    // exit_if_disconnected or a failed reconnect.
    while (state->running) {
        ipc_stream_event ev;
        ipc_recv_result r = ipc_stream_recv(self->socket, &ev, ZMQ_DONTWAIT);
        if (r == IPC_RECV_NOTHING) break;
        if (r != IPC_RECV_OK) {
            w_log_printf(W_LOG_POS_FMT "ERR: receive on the IPC socket failed, ending\n", W_LOG_POS);
            state->running = 0;
            state->exit_code = 1;
            break;
        }
        if (state->options.debug_ipc) hexdump("identity", ev.identity, ev.identity_len, W_LOG_POS);
        bool known = state->peer_identity_len > 0 && is_peer(state, ev);
        // On a ZMQ_STREAM socket a zero-length message from the current peer is its disconnection
        // notice.
        if (known && ev.data_len == 0) {
            ipc_stream_event_release(&ev);
            forget_peer(state);
            continue;
        }
        bool connected_now = false;
        if (!known) {
            // The socket has one connection at a time: data of another one is stale, and the
            // notice of a new one replaces whatever came before it.
            if (state->peer_identity_len > 0 && ev.data_len > 0) {
                w_log_printf(W_LOG_POS_FMT "WARN: data of another connection ignored\n", W_LOG_POS);
                ipc_stream_event_release(&ev);
                continue;
            }
            // An identity that is empty or larger than peer_identity cannot be stored, so the
            // event is dropped and the overlay stays unconnected.
            if (ev.identity_len == 0 || ev.identity_len > sizeof state->peer_identity) {
                w_log_printf(W_LOG_POS_FMT "WARN: connection identity of %zu bytes ignored\n", W_LOG_POS,
                             ev.identity_len);
                ipc_stream_event_release(&ev);
                continue;
            }
            w_log_printf(W_LOG_POS_FMT "CONNECTED\n", W_LOG_POS);
            memcpy(state->peer_identity, ev.identity, ev.identity_len);
            state->peer_identity_len = ev.identity_len;
            reset_reader(state);
            connected_now = true;
        }
        if (connected_now) send_hellos(state, self);
        // Bytes are appended before decoding, so a frame split over several events waits in the
        // reader until its last part arrives.
        if (ev.data_len > 0) morvane_pb_delimited_reader_append(&state->reader, ev.data, ev.data_len);
        ipc_stream_event_release(&ev);
        changes |= handle_buffered(state, self);
    }
    return changes;
}
