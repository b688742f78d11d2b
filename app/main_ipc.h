// The main program's IPC clients: the settings window (internal, over the in-process channel)
// and one record per TCP connection on the endpoint (stream), in the order they came.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/morvane_pb.h"
#include "foundation/settings_limits.h"

enum : uint32_t {
    IPC_CLIENT_INTERNAL = 0,
    IPC_CLIENT_STREAM = 1,
};

inline constexpr size_t IPC_CLIENT_IDENTITY_MAX = 256;
// Key groups a client can hold a push-to-talk or push-to-mute of, and whose toggle mute main
// keeps track of: as many as a profile can have. An index at or above it is refused.
inline constexpr uint64_t MAIN_IPC_KEY_GROUPS_MAX = SETTINGS_MAX_KEYS_PER_PROFILE;

struct ipc_client {
    uint32_t kind;
    uint8_t identity[IPC_CLIENT_IDENTITY_MAX];  // the endpoint's number of the connection
    uint64_t identity_len;                      // 1 to 256
    uint8_t is_child;                           // the overlay started by this program
    morvane_pb_delimited_reader reader;         // stream clients: reassembles the byte stream
    uint64_t last_meter_send_ms;
    // 0: no level updates; the internal client has LEVEL_DISPLAY_INTERVAL_MS, the rate the window
    // draws a moving level at.
    uint64_t meter_interval_ms;
    // A client of the endpoint gets the current level once per its interval, moved or not (a
    // meter to draw, a liveness check). The settings window gets a level only when it moved by
    // what it shows (foundation/level_display.h), at most once per its interval: the one that came
    // inside the interval waits for its end.
    uint8_t meter_sent;        // a level was sent (to this client's reader)
    int64_t meter_sent_step;   // level_display_step of the level last sent
    uint8_t meter_pending;     // the window: a moved level waits for the interval's end
    uint32_t app_enabled_state_sent;
    uint8_t app_enabled_state_valid;
    uint32_t ipc_version;  // from client_hello, 0 until then
    char* ipc_tag;         // from client_hello, at most 63 characters, null until then
    uint8_t* states;       // 2 bytes per key group: [2i] push-to-talk, [2i+1] push-to-mute held
    uint64_t states_count;
    uint8_t push_to_mute_global;
    // Messages taken from the reader in this loop turn; complete messages beyond the turn's
    // budget wait in the reader for the next turn.
    uint32_t messages_this_turn;
    uint8_t has_pending;
    // The connection closed while complete messages still waited: they are handled in the
    // next turns (nothing is written to the client any more), then the client is removed.
    uint8_t closing;
    // The peer socket's inode (0 when its program had closed it already), which tells the
    // overlay this program started by the sockets it holds.
    unsigned long peer_inode;
    // Bytes waiting in this process for the client to read them, when last written to.
    uint64_t queued_bytes;
    uint8_t unwritable;  // a write failed (its peer is gone): nothing more is written
    uint8_t over_queue;  // past MAIN_IPC_QUEUED_MAX_BYTES: nothing more is written; closed next turn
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

// What one client holds: the push-to-talk or the push-to-mute of a key group. The client's
// table grows to cover the group (new entries 0). False, with a log line, for an index at or
// above MAIN_IPC_KEY_GROUPS_MAX: nothing changes.
bool main_ipc_client_set_external_ptt(ipc_client* client, uint64_t key_group_index, bool active);
bool main_ipc_client_set_external_push_to_mute(ipc_client* client, uint64_t key_group_index, bool active);

struct monitor_command;
// The MONITOR_COMMAND_key_group_states command of everything held by any client: a group's
// push-to-talk (or push-to-mute) is held when one client holds it. The states array is new
// (null with count 0) and passes to the monitor with the command.
void main_ipc_build_key_group_states(const main_ipc_clients* clients, monitor_command* req);
