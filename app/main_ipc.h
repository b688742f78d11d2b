// The main program's IPC clients: the settings window (internal, over the in-process channel)
// and one record per TCP connection on the endpoint (stream), in the order they came.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/morvane_pb.h"

enum : uint32_t {
    IPC_CLIENT_INTERNAL = 0,
    IPC_CLIENT_STREAM = 1,
};

inline constexpr size_t IPC_CLIENT_IDENTITY_MAX = 256;

struct ipc_client {
    uint32_t kind;
    uint8_t identity[IPC_CLIENT_IDENTITY_MAX];  // the STREAM peer identity of the connection
    uint64_t identity_len;                      // 1 to 256
    uint8_t is_child;                           // the overlay started by this program
    morvane_pb_delimited_reader reader;         // stream clients: reassembles the byte stream
    uint64_t last_meter_send_ms;
    uint64_t meter_interval_ms;  // 0: no level updates; the internal client has 1
    uint32_t app_enabled_state_sent;
    uint8_t app_enabled_state_valid;
    uint32_t ipc_version;  // from client_hello, 0 until then
    char* ipc_tag;         // from client_hello, at most 63 characters, null until then
    uint8_t* states;       // 2 bytes per key group: [2i] push-to-talk, [2i+1] push-to-mute held
    uint64_t states_count;
    uint8_t push_to_mute_global;
};

struct main_ipc_clients {
    std::vector<ipc_client*> list;
};

ipc_client* main_ipc_client_add_internal(main_ipc_clients* clients);
// A new stream client with a copy of the identity (fatal for an empty identity); null, with a
// log line, for an identity longer than IPC_CLIENT_IDENTITY_MAX.
ipc_client* main_ipc_client_add_stream(main_ipc_clients* clients, const uint8_t* identity, size_t len);
ipc_client* main_ipc_client_find(const main_ipc_clients* clients, const uint8_t* identity, size_t len);
// Takes the client out of the list (the others keep their order); it is not freed.
void main_ipc_client_remove(main_ipc_clients* clients, ipc_client* client);
void main_ipc_client_free(ipc_client* client);  // null is ignored
// Removes and frees every client.
void main_ipc_clients_clear(main_ipc_clients* clients);
