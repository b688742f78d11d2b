#include "app/single_instance.h"

#include <zmq.h>

#include "app/ipc_proto.h"
#include "app/ipc_transport.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"

namespace {

constexpr int PROBE_TIMEOUT_MS = 50;

// Reads what the peer sends until the first whole message or the deadline: true when it is
// server_hello.
bool peer_greets(void* socket, uint32_t wait_ms) {
    morvane_pb_delimited_reader reader;
    morvane_pb_delimited_reader_init_max(&reader, IPC_MAX_MESSAGE_SIZE);
    bool greeted = false, done = false;
    uint64_t deadline = get_ticks_ms() + wait_ms;
    while (!done && get_ticks_ms() < deadline) {
        ipc_stream_event event;
        ipc_recv_result r = ipc_stream_recv(socket, &event, 0);
        if (r == IPC_RECV_NOTHING) continue;  // receive time-out: look at the clock again
        if (r != IPC_RECV_OK) break;
        if (event.data_len == 0) {
            done = true;  // the peer closed the connection
        } else {
            morvane_pb_delimited_reader_append(&reader, event.data, event.data_len);
            morvane_ipc_message_t msg;
            ipc_read_result rr = ipc_reader_next(&reader, &msg, false);
            if (rr != IPC_READ_NEED_MORE) done = true;
            if (rr == IPC_READ_MESSAGE) {
                greeted = msg.which_message == MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG;
                ipc_message_release(&msg);
            }
        }
        ipc_stream_event_release(&event);
    }
    morvane_pb_delimited_reader_free(&reader);
    return greeted;
}

}  // namespace

single_instance_result enforce_single_instance(void* zmq_ctx, const char* ipc_addr, uint32_t hello_wait_ms) {
    w_log_printf(W_LOG_POS_FMT "ipc_addr %s\n", W_LOG_POS, ipc_addr ? ipc_addr : "(null)");
    w_assert(ipc_addr != NULL);
    void* socket = zmq_socket(zmq_ctx, ZMQ_STREAM);
    w_assert(socket != NULL);
    int timeout = PROBE_TIMEOUT_MS;
    zmq_setsockopt(socket, ZMQ_LINGER, &timeout, sizeof timeout);
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(socket, ZMQ_SNDTIMEO, &timeout, sizeof timeout);

    single_instance_result result = SINGLE_INSTANCE_NONE;
    uint8_t identity[1024];
    char notice[1];
    ipc_buffer encoded = {};
    const char* errmsg = nullptr;
    morvane_ipc_message_t show = MORVANE_IPC_MESSAGE_INIT_ZERO;
    show.which_message = MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG;
    int n = 0;

    if (!ipc_stream_connect(socket, ipc_addr)) {
        w_log_printf(W_LOG_POS_FMT "zmq_connect failed\n", W_LOG_POS);
    } else if ((n = zmq_recv(socket, identity, sizeof identity, 0)) <= 0) {
        // Nobody accepted the connection in time.
        w_log_printf(W_LOG_POS_FMT "zmq_recv 1 failed\n", W_LOG_POS);
    } else if (zmq_recv(socket, notice, sizeof notice, 0) != 0) {
        w_log_printf(W_LOG_POS_FMT "zmq_recv 2 failed\n", W_LOG_POS);
    } else if (!ipc_message_encode(&show, &encoded, &errmsg)) {
        w_log_printf(W_LOG_POS_FMT "pb_encode failed, errmsg: %s\n", W_LOG_POS, errmsg);
    } else {
        size_t identity_len = (size_t)n < sizeof identity ? (size_t)n : sizeof identity;
        if (ipc_stream_send(socket, identity, identity_len, encoded.data, encoded.size, 0) <= 0) {
            w_log_printf(W_LOG_POS_FMT "zmq_send_parts failed\n", W_LOG_POS);
        } else {
            result = peer_greets(socket, hello_wait_ms) ? SINGLE_INSTANCE_ANSWERED : SINGLE_INSTANCE_FOREIGN;
        }
    }
    ipc_buffer_free(&encoded);
    zmq_close(socket);
    return result;
}
