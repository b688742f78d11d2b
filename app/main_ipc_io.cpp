#include "app/main_ipc_io.h"

#include <zmq.h>

#include "app/internal_ipc.h"
#include "app/ipc_proto.h"
#include "app/ipc_transport.h"
#include "app/main_overlay.h"
#include "app/main_state.h"
#include "foundation/cli_args.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"

namespace {

// One buffer for writes to a single client, one per form of a broadcast.
ipc_buffer g_single, g_broadcast_external, g_broadcast_internal;

void encode_or_die(bool ok, const char* errmsg) {
    if (!ok) w_assert_msg("pb_encode failed, errmsg: %s", errmsg ? errmsg : "(none)");
}

void write_encoded(ipc_client* client, const ipc_buffer* bytes) {
    if (client->kind == IPC_CLIENT_INTERNAL) {
        internal_ipc_write_bytes(g_main.internal_channel, bytes->data, bytes->size);  // never waits
        return;
    }
    if (cli_args_get()->debug_ipc) hexdump("external write", bytes->data, bytes->size, W_LOG_POS);
    ipc_stream_send(g_main.zmq_ipc_socket, client->identity, client->identity_len, bytes->data, bytes->size,
                    ZMQ_DONTWAIT);
}

// Takes every complete message out of the client's reader; a broken stream closes the
// connection.
void handle_stream_bytes(ipc_client* client, const uint8_t* data, size_t n) {
    morvane_pb_delimited_reader_append(&client->reader, data, n);
    bool debug_ipc = cli_args_get()->debug_ipc;
    for (;;) {
        morvane_ipc_message_t msg;
        switch (ipc_reader_next(&client->reader, &msg, debug_ipc)) {
            case IPC_READ_NEED_MORE: return;
            case IPC_READ_UNDECODABLE: continue;
            case IPC_READ_BROKEN:
                w_log_printf(W_LOG_POS_FMT "closing the connection of client 0x%p\n", W_LOG_POS, (void*)client);
                main_overlay_client_gone(client);
                main_ipc_close_stream_client(client);
                return;
            case IPC_READ_MESSAGE:
                handle_ipc_message(client, &msg);
                ipc_message_release(&msg);
                break;
        }
    }
}

}  // namespace

morvane_ipc_internal_message_t ipc_external(const morvane_ipc_message_t& msg) {
    morvane_ipc_internal_message_t out = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    out.which_message = MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG;
    out.message.external_message = msg;
    return out;
}

void ipc_client_send(ipc_client* client, const morvane_ipc_internal_message_t* msg) {
    const char* errmsg = nullptr;
    if (client->kind == IPC_CLIENT_INTERNAL) {
        encode_or_die(ipc_internal_message_encode(msg, &g_single, &errmsg), errmsg);
    } else if (msg->which_message == MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG) {
        encode_or_die(ipc_message_encode(&msg->message.external_message, &g_single, &errmsg), errmsg);
    } else {
        return;
    }
    write_encoded(client, &g_single);
}

void ipc_broadcast(const morvane_ipc_internal_message_t* msg) {
    bool have_external = false, have_internal = false;
    const char* errmsg = nullptr;
    bool is_external = msg->which_message == MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG;
    // A write may close nothing here, so the list stays as it is during the walk.
    for (ipc_client* client : g_main.clients.list) {
        if (client->kind == IPC_CLIENT_INTERNAL) {
            if (!have_internal) {
                encode_or_die(ipc_internal_message_encode(msg, &g_broadcast_internal, &errmsg), errmsg);
                have_internal = true;
            }
            write_encoded(client, &g_broadcast_internal);
        } else if (is_external) {
            if (!have_external) {
                encode_or_die(ipc_message_encode(&msg->message.external_message, &g_broadcast_external, &errmsg),
                              errmsg);
                have_external = true;
            }
            write_encoded(client, &g_broadcast_external);
        }
    }
}

void ipc_send_full_state(ipc_client* client) {
    if (g_main.started) {
        morvane_ipc_internal_message_t hello = ipc_external(ipc_server_hello(g_main.is_first_start));
        ipc_client_send(client, &hello);
    }
}

void zmq_recv_all_on_ipc_socket(void) {
    for (;;) {
        ipc_stream_event event;
        if (ipc_stream_recv(g_main.zmq_ipc_socket, &event, ZMQ_DONTWAIT) != IPC_RECV_OK) return;
        if (cli_args_get()->debug_ipc) hexdump("identity", event.identity, event.identity_len, W_LOG_POS);
        ipc_client* client = main_ipc_client_find(&g_main.clients, event.identity, event.identity_len);
        if (!client) {
            w_log_printf(W_LOG_POS_FMT "client connected\n", W_LOG_POS);
            client = main_ipc_client_add_stream(&g_main.clients, event.identity, event.identity_len);
            if (client) ipc_send_full_state(client);
            else ipc_stream_close(g_main.zmq_ipc_socket, event.identity, event.identity_len, ZMQ_DONTWAIT);
        } else if (event.data_len == 0) {
            w_log_printf(W_LOG_POS_FMT "client disconnected\n", W_LOG_POS);
            main_overlay_client_gone(client);
            main_ipc_client_remove(&g_main.clients, client);
            main_ipc_client_free(client);
        } else {
            handle_stream_bytes(client, event.data, event.data_len);
        }
        ipc_stream_event_release(&event);
    }
}

void zmq_recv_all_on_internal_ipc_socket(void) {
    for (;;) {
        morvane_ipc_internal_message_t msg;
        ipc_recv_result r = ipc_internal_recv(g_main.zmq_internal_ipc_socket, &msg, ZMQ_DONTWAIT,
                                              cli_args_get()->debug_ipc);
        if (r == IPC_RECV_NOTHING) return;
        if (r == IPC_RECV_ERROR) w_assert_msg("zmq_recv failed (zmq_internal_ipc_socket)");
        if (r != IPC_RECV_OK) continue;
        if (cli_args_get()->debug_ipc)
            w_log_printf(W_LOG_POS_FMT "which_message: %u\n", W_LOG_POS, (unsigned)msg.which_message);
        if (msg.which_message == MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG && g_main.window_request) {
            handle_ipc_message(g_main.window_request, &msg.message.external_message);
        }
        ipc_internal_message_release(&msg);
    }
}

void main_ipc_close_stream_client(ipc_client* client) {
    ipc_stream_close(g_main.zmq_ipc_socket, client->identity, client->identity_len, ZMQ_DONTWAIT);
    main_ipc_client_remove(&g_main.clients, client);
    main_ipc_client_free(client);
}

void handle_ipc_message(ipc_client* client, const morvane_ipc_message_t* msg) {
    switch (msg->which_message) {
        case MORVANE_IPC_MESSAGE_CHILD_HELLO_TAG:
            if (client->kind == IPC_CLIENT_STREAM) main_overlay_child_hello(client);
            break;
        case MORVANE_IPC_MESSAGE_REQUEST_RESTART_TAG:
            g_main.running = 0;
            g_main.restart = 1;
            g_main.restart_as_admin = msg->message.request_restart.as_admin;
            break;
        case MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG:
            g_main.running = 0;
            break;
        case MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG:
            // The settings window brings itself to the front.
            if (g_main.window_request) {
                morvane_ipc_message_t show = MORVANE_IPC_MESSAGE_INIT_ZERO;
                show.which_message = MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG;
                morvane_ipc_internal_message_t out = ipc_external(show);
                ipc_client_send(g_main.window_request, &out);
            }
            break;
        default:
            w_log_printf(W_LOG_POS_FMT "unhandled message type %u\n", W_LOG_POS, (unsigned)msg->which_message);
            break;
    }
}

void main_ipc_io_deinit(void) {
    ipc_buffer_free(&g_single);
    ipc_buffer_free(&g_broadcast_external);
    ipc_buffer_free(&g_broadcast_internal);
}
