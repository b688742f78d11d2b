// The main thread's side of the IPC: writing to one client or all, the state pushed to a new
// client, the drains of the endpoint and of the in-process channel, and what main does with
// each message a client sends.
//
// Only this user's programs are served: the endpoint (app/ipc_server.h) judges each connection
// by its peer socket's owner when it accepts it, and hands over only this user's.
//
// Writes never wait: what a stream client does not read yet waits in its connection's queue, and
// it is disconnected once MAIN_IPC_QUEUED_MAX_BYTES wait for it (a client whose peer is gone is
// written nothing more); the settings window's channel (app/internal_ipc.h) keeps every message in
// an outbox until the window takes them, levels coalesced to the newest (when the window stops
// reading for good, the outbox is dropped past its bound, and the window gets the full state once
// it reads again).
//
// A client gets at most MAIN_IPC_MESSAGES_PER_TURN messages handled per loop turn; the rest of
// what it sent waits for the next turns, and a client whose waiting bytes pass
// MAIN_IPC_PENDING_MAX_BYTES is disconnected. One drain takes at most MAIN_IPC_EVENTS_PER_TURN
// connection events. So a client that floods delays only itself.
#pragma once
#include <cstdint>

#include "app/main_ipc.h"
#include "app/ipc_proto.h"
#include "proto/ipc.pb.h"

inline constexpr uint32_t MAIN_IPC_MESSAGES_PER_TURN = 64;
inline constexpr uint32_t MAIN_IPC_EVENTS_PER_TURN = 256;
inline constexpr uint64_t MAIN_IPC_PENDING_MAX_BYTES = (uint64_t)IPC_MAX_MESSAGE_SIZE + (1u << 20);
// What may wait in this process for one stream client to read it (beyond what the kernel holds): room for
// two of the largest messages, so a client that reads is never cut off by one large broadcast.
// A client past it is disconnected (logged): it does not read.
inline constexpr uint64_t MAIN_IPC_QUEUED_MAX_BYTES = 2 * (uint64_t)IPC_MAX_MESSAGE_SIZE + (1u << 20);

// Writes one message to a client: the whole message to an internal client, only an
// `external_message` (its inner IpcMessage) to a stream client.
void ipc_client_send(ipc_client* client, const morvane_ipc_internal_message_t* msg);
// Writes one message to every client, in list order.
void ipc_broadcast(const morvane_ipc_internal_message_t* msg);
// An IpcMessage wrapped as `external_message`, and the two writes of one.
morvane_ipc_internal_message_t ipc_external(const morvane_ipc_message_t& msg);
void ipc_send_external(ipc_client* client, const morvane_ipc_message_t& msg);
void ipc_broadcast_external(const morvane_ipc_message_t& msg);

// The whole state, in this order: server_hello (once start-up is complete), activity states,
// settings, global mute, the level when due, the app state when it changed, global toggle
// mute, every key group's toggle mute, microphone inactivity, FakerInput, Dorvik.
void ipc_send_full_state(ipc_client* client);
// Holds the settings window's full state back until main_window_full_state_release or the
// deadline (checked by main_window_full_state_release_if_due each turn); a request of the window
// while held is answered on release.
void main_window_full_state_hold(uint64_t until_ms);
void main_window_full_state_release(void);
void main_window_full_state_release_if_due(uint64_t now_ms);
// Null: to every client.
void ipc_send_activity_state(ipc_client* client);
// The level to the client (null: every client) that asked for levels, once its meter interval
// has passed since its last: to a client of the endpoint the current level at every interval,
// moved or not (once the engine sent one); to the settings window only a level it does not show
// yet, one that moved inside the interval at the interval's end. The main loop wakes for each
// client's next level (ipc_next_level_ms) and calls this then; the engine is not stepped for it.
void ipc_send_current_value_if_due(ipc_client* client, uint64_t now_ms);
// When the client's next level is due (UINT64_MAX: none is).
uint64_t ipc_next_level_ms(const ipc_client* client);
void ipc_send_toggle_mute_states(ipc_client* client);
// app_enabled_state_changed when the state differs from the one last sent to the client.
void ipc_send_app_enabled_state_if_changed(ipc_client* client);
// The tags of the stream clients that are not the overlay go to the statistics.
void ipc_report_client_tags(void);
// Looks for the Dorvik device; when its presence changed, logs it, applies the settings (once
// started) and tells every client.
void update_dorvik_status(void);

// Monitor commands: the merge of every client's held keys (waiting send), a command of one
// kind with a waiting send, and one without waiting (dropped when it cannot be queued).
void ipc_sync_key_group_states(void);
void main_send_monitor_command(const monitor_command* cmd);
void main_send_monitor_command_nowait(uint32_t kind);

// Start of a loop turn: every client's message budget is renewed, messages left waiting by the
// last turn are handled, and the settings window's outbox is written out as far as it reads.
void main_ipc_begin_turn(void);

// Drains (without waiting) of the endpoint and of the in-process channel.
void zmq_recv_all_on_ipc_socket(void);
void zmq_recv_all_on_internal_ipc_socket(void);

void handle_ipc_message(ipc_client* client, const morvane_ipc_message_t* msg);

// Closes a stream client's connection from this side and removes and frees the client.
void main_ipc_close_stream_client(ipc_client* client);

// Frees the encode buffers and the outbox.
void main_ipc_io_deinit(void);
