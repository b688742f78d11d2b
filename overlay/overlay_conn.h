// The overlay's connection to the main program: a ZeroMQ STREAM socket connected to the IPC
// endpoint, which the main program sees as a plain TCP client. A new connection announces the
// overlay (child_hello when the main program started it, then client_hello); every message
// received is handed to the state. Nothing here waits: sends that cannot go now are dropped.
#pragma once
#include <cstdint>

#include "app/ipc_proto.h"
#include "overlay/overlay_state.h"

// Name the overlay gives itself in client_hello.
#define OVERLAY_IPC_TAG "Morvane_Overlay"

struct overlay_conn {
    void* socket;    // ZMQ_STREAM, null while closed
    ipc_buffer out;  // encoding buffer of the sends
    char address[OVERLAY_ADDRESS_SIZE];
};

// Creates the socket (linger 500 ms) in `zmq_ctx` and connects it to the address, which must
// be a loopback address. False (logged) when either fails; the record is then closed.
bool overlay_conn_open(overlay_conn* self, void* zmq_ctx, const char* address);
void overlay_conn_close(overlay_conn* self);

// Sends one message to the main program without waiting. Nothing is sent while not connected;
// a message that does not encode, or that the socket cannot take now, is logged and dropped.
bool overlay_ipc_write(overlay_state* state, overlay_conn* self, const morvane_ipc_message_t* msg);

// Takes every event waiting on the socket, in order: connection notices (hellos sent on a new
// connection), disconnection notices and the main program's messages. Returns the
// overlay_change bits of the handled messages. A stream that cannot be read on (a broken or
// over-long length prefix) ends the connection, which is then made again. Ends the run
// (running 0) on a disconnection with exit_if_disconnected (exit code 0) and on a failed
// receive (exit code 1).
uint32_t overlay_recv_all_on_ipc_socket(overlay_state* state, overlay_conn* self);
