/*
 * Wraps the ZeroMQ calls behind the client STREAM socket and the internal PAIR channel. Connecting
 * first checks that the address is loopback and sets ZMQ_IPV6 to match it. A stream event is
 * received as two frames whose data the event points into until ipc_stream_event_release closes
 * them, and every failing path releases both before it returns. A send is one two-part message of
 * identity and bytes, where empty bytes close the connection. An internal receive takes one frame
 * and decodes it as a single length-delimited message.
 */
#include "app/ipc_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "app/ipc_proto.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"

// Checks the address and lets the socket reach IPv6 when it names one (should that fail,
// the bind or connect that follows fails and says so).
static bool prepare_loopback(void* socket, const char* addr) {
    bool ipv6 = false;
    if (!ipc_addr_is_loopback(addr, &ipv6)) {
        w_log_printf(W_LOG_POS_FMT "WARN: ipc_addr %s is not a loopback address (127.0.0.0/8 or [::1]), not connecting\n",
                     W_LOG_POS, addr ? addr : "(null)");
        return false;
    }
    // IPv4 addresses set the option to 0. Its result is not checked, because a bind or connect
    // that cannot reach the address reports the failure itself.
    int on = ipv6 ? 1 : 0;
    zmq_setsockopt(socket, ZMQ_IPV6, &on, sizeof on);
    return true;
}

bool ipc_stream_connect(void* socket, const char* addr) {
    if (!prepare_loopback(socket, addr)) return false;
    return zmq_connect(socket, addr) == 0;
}

// The result of a failed receive whose message was already released.
static ipc_recv_result recv_failure(void) { return zmq_errno() == EAGAIN ? IPC_RECV_NOTHING : IPC_RECV_ERROR; }

ipc_recv_result ipc_stream_recv(void* socket, ipc_stream_event* event, int flags) {
    *event = {};
    // Both messages are initialised before anything is received, so that release can close both on
    // every failure path, including one where the second frame never arrived.
    zmq_msg_init(&event->frames[0]);
    zmq_msg_init(&event->frames[1]);
    if (ZMQ_MSG_RECV_LOGGED(&event->frames[0], socket, flags) < 0) {
        // The error is read before release, so the closing calls cannot change what is reported.
        ipc_recv_result result = recv_failure();
        ipc_stream_event_release(event);
        return result;
    }
    // A STREAM socket always delivers both frames together.
    if (!zmq_msg_more(&event->frames[0])) {
        w_log_printf(W_LOG_POS_FMT "error: second part of zmq message is missing\n", W_LOG_POS);
        ipc_stream_event_release(event);
        return IPC_RECV_ERROR;
    }
    // This waits with flags 0 because ZeroMQ delivers a multipart message whole, so the second
    // part is already there. A failure here is an error, not "nothing", since the first frame is
    // already consumed.
    if (ZMQ_MSG_RECV_LOGGED(&event->frames[1], socket, 0) < 0) {
        ipc_stream_event_release(event);
        return IPC_RECV_ERROR;
    }
    event->identity = static_cast<const uint8_t*>(zmq_msg_data(&event->frames[0]));
    event->identity_len = zmq_msg_size(&event->frames[0]);
    event->data = static_cast<const uint8_t*>(zmq_msg_data(&event->frames[1]));
    event->data_len = zmq_msg_size(&event->frames[1]);
    return IPC_RECV_OK;
}

void ipc_stream_event_release(ipc_stream_event* event) {
    zmq_msg_close(&event->frames[0]);
    zmq_msg_close(&event->frames[1]);
    event->identity = event->data = nullptr;
    event->identity_len = event->data_len = 0;
}

int ipc_stream_send(void* socket, const void* identity, size_t identity_len, const void* bytes, size_t n,
                    int flags) {
    byte_span parts[2] = {
        {static_cast<uint8_t*>(const_cast<void*>(identity)), identity_len},
        {static_cast<uint8_t*>(const_cast<void*>(n ? bytes : "")), n},
    };
    return ZMQ_SEND_PARTS_LOGGED(socket, parts, 2, flags);
}

int ipc_stream_close(void* socket, const void* identity, size_t identity_len, int flags) {
    return ipc_stream_send(socket, identity, identity_len, nullptr, 0, flags);
}

ipc_recv_result ipc_internal_recv(void* socket, morvane_ipc_internal_message_t* out, int flags, bool debug_ipc) {
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    if (ZMQ_MSG_RECV_LOGGED(&frame, socket, flags) < 0) {
        ipc_recv_result result = recv_failure();
        zmq_msg_close(&frame);
        return result;
    }
    if (debug_ipc) hexdump("delimited", zmq_msg_data(&frame), zmq_msg_size(&frame), W_LOG_POS);
    *out = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    const char* errmsg = nullptr;
    bool ok = ipc_decode_delimited(MORVANE_IPC_INTERNAL_MESSAGE_FIELDS, out, zmq_msg_data(&frame),
                                   zmq_msg_size(&frame), &errmsg);
    zmq_msg_close(&frame);
    if (!ok) {
        w_log_printf(W_LOG_POS_FMT "pb_decode failed, errmsg: %s\n", W_LOG_POS, errmsg);
        // The bad frame is already consumed, so the caller can skip it and keep reading.
        return IPC_RECV_DROPPED;
    }
    return IPC_RECV_OK;
}
