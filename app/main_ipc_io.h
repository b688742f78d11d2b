// The main thread's side of the IPC: writing to one client or all, the state pushed to a new
// client, the drains of the endpoint and of the in-process channel, and what main does with
// each message a client sends.
#pragma once
#include "app/main_ipc.h"
#include "proto/ipc.pb.h"

// Writes one message to a client: the whole message to the internal client, only an
// `external_message` (its inner IpcMessage) to a stream client, without waiting.
void ipc_client_send(ipc_client* client, const morvane_ipc_internal_message_t* msg);
// Writes one message to every client, in list order.
void ipc_broadcast(const morvane_ipc_internal_message_t* msg);
// An IpcMessage wrapped as `external_message`.
morvane_ipc_internal_message_t ipc_external(const morvane_ipc_message_t& msg);

// What a new client is told first: server_hello once start-up is complete.
void ipc_send_full_state(ipc_client* client);

// Drains (without waiting) of the endpoint and of the in-process channel.
void zmq_recv_all_on_ipc_socket(void);
void zmq_recv_all_on_internal_ipc_socket(void);

void handle_ipc_message(ipc_client* client, const morvane_ipc_message_t* msg);

// Closes a stream client's connection from this side and removes and frees the client.
void main_ipc_close_stream_client(ipc_client* client);

// Frees the encode buffers.
void main_ipc_io_deinit(void);
