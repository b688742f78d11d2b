/*
 * Moves IPC messages between the main loop and its clients: the settings window over the
 * in-process channel, and stream connections on the endpoint. Each turn, main_ipc_begin_turn
 * resets the per-client message budgets, closes clients that stopped reading and resumes readers
 * that still hold complete messages. zmq_recv_all_on_ipc_socket turns endpoint events into client
 * records, bytes and closes, and zmq_recv_all_on_internal_ipc_socket takes the window's messages;
 * both reach handle_ipc_message. Outgoing messages are encoded into shared buffers and written by
 * write_encoded, which picks the channel or the endpoint and tracks the bytes queued for each
 * client. Dropping a stream client removes and frees its record, then resends the combined
 * key-group states to the monitor.
 */
#include "app/main_ipc_io.h"

#include <cinttypes>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/internal_ipc.h"
#include "app/ipc_proto.h"
#include "app/ipc_server.h"
#include "app/ipc_transport.h"
#include "app/main_overlay.h"
#include "app/main_settings.h"
#include "app/main_state.h"
#include "app/update_checker.h"
#include "app/updater.h"
#include "core/xmalloc.h"
#include "engine/dorvik.h"
#include "engine/faker.h"
#include "engine/monitor_records.h"
#include "engine/sfx.h"
#include "foundation/cli_args.h"
#include "foundation/level_display.h"
#include "foundation/settings_v3.h"
#include "foundation/stats.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"

namespace {

// Counted in UTF-8 characters, not bytes, so a stored tag can be longer than 63 bytes.
constexpr size_t CLIENT_TAG_MAX_CHARS = 63;

// One buffer for writes to a single client, one per form of a broadcast.
ipc_buffer g_single, g_broadcast_external, g_broadcast_internal;

// Any encode failure is fatal; errmsg may be null, which is why "(none)" stands in for it in the
// message.
void encode_or_die(bool ok, const char* errmsg) {
    if (!ok) w_assert_msg("pb_encode failed, errmsg: %s", errmsg ? errmsg : "(none)");
}

bool is_external(const morvane_ipc_internal_message_t* msg) {
    return msg->which_message == MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG;
}

// Level updates follow every few milliseconds: one that cannot go now is not worth keeping.
bool is_droppable(const morvane_ipc_internal_message_t* msg) {
    // write_encoded looks at this flag only for the internal client, where such a level goes
    // through the channel's level write instead of the ordinary one.
    return is_external(msg) &&
           msg->message.external_message.which_message == MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG;
}

// After the channel is flushed, a resync reported by internal_ipc_take_resync makes each internal
// record get the full state again. app_enabled_state_valid is cleared first, because otherwise
// ipc_send_app_enabled_state_if_changed would skip an unchanged state.
void flush_outbox(void) {
    if (!g_main.internal_channel) return;
    internal_ipc_flush(g_main.internal_channel);
    if (!internal_ipc_take_resync(g_main.internal_channel)) return;
    for (ipc_client* c : g_main.clients.list) {
        if (c->kind != IPC_CLIENT_INTERNAL) continue;
        c->app_enabled_state_valid = 0;
        ipc_send_full_state(c);
    }
}

// The connection number a stream client stands for (its identity).
uint64_t connection_of(const ipc_client* client) {
    // Undoes the memcpy in on_connected, which stored the bytes of the endpoint's event.id as the
    // identity.
    uint64_t id = 0;
    std::memcpy(&id, client->identity, sizeof id);
    return id;
}

// Closes a client's connection from this side; nothing more comes from it.
void close_connection(const ipc_client* client) {
    // Does nothing once the endpoint is gone. Later events for this connection find no client and
    // are skipped in zmq_recv_all_on_ipc_socket.
    if (g_main.ipc_endpoint) ipc_server_close_connection(g_main.ipc_endpoint, connection_of(client));
}

// Whether anything is still written to the client: not once its connection is gone or going,
// or it stopped reading.
bool is_writable(const ipc_client* client) {
    // The internal client always passes this test; write_encoded then checks that the channel
    // exists.
    return client->kind == IPC_CLIENT_INTERNAL || !(client->closing || client->over_queue || client->unwritable);
}

// Past the bound of what may wait for a client, nothing more is written to it and it is closed
// at the next turn.
void note_queued(ipc_client* client) {
    // Refreshed after each successful send. over_queue is never cleared here: main_ipc_begin_turn
    // closes the client on its next call.
    client->queued_bytes = ipc_server_queued(g_main.ipc_endpoint, connection_of(client));
    if (client->queued_bytes > MAIN_IPC_QUEUED_MAX_BYTES) client->over_queue = 1;
}

// The internal client writes to the channel; a stream client writes to the endpoint, and only
// while it is writable.
void write_encoded(ipc_client* client, const ipc_buffer* bytes, bool droppable) {
    if (client->kind == IPC_CLIENT_INTERNAL) {
        if (!g_main.internal_channel) return;
        if (droppable) internal_ipc_write_level_bytes(g_main.internal_channel, bytes->data, bytes->size);
        else internal_ipc_write_bytes(g_main.internal_channel, bytes->data, bytes->size);  // never waits
        return;
    }
    if (!is_writable(client)) return;
    if (cli_args_get()->debug_ipc) hexdump("external write", bytes->data, bytes->size, W_LOG_POS);
    // A missing endpoint counts as a failed send too, so the client is marked unwritable.
    if (g_main.ipc_endpoint && ipc_server_send(g_main.ipc_endpoint, connection_of(client), bytes->data, bytes->size))
        note_queued(client);
    else
        client->unwritable = 1;  // its peer is gone: what it sent is still read, up to its end
}

// Forgets a client; whatever it held is let go.
void forget_stream_client(ipc_client* client) {
    // The record is taken out of the list before it is freed. Only then are the key-group states
    // rebuilt, so whatever this client held is released at the monitor, and the tag list in the
    // stats loses its tag.
    main_ipc_client_remove(&g_main.clients, client);
    main_ipc_client_free(client);
    ipc_sync_key_group_states();
    ipc_report_client_tags();
}

// The client's connection ended (the peer closed it, or this side closes it for a fault).
void drop_stream_client(ipc_client* client) {
    // The overlay is told while the record is still valid, because forget_stream_client frees it.
    main_overlay_client_gone(client);
    forget_stream_client(client);
}

void close_stream_client(ipc_client* client, const char* why) {
    w_log_printf(W_LOG_POS_FMT "closing the connection of client 0x%" PRIxPTR " (%s)\n", W_LOG_POS, (uintptr_t)client, why);
    // The connection is closed before the record goes, so the endpoint delivers nothing more for
    // it.
    close_connection(client);
    drop_stream_client(client);
}

// Handles the complete messages in the client's reader, up to its budget for this turn. False
// when the client was closed.
bool process_reader(ipc_client* client) {
    // has_pending ends as 0 when the reader runs out of complete messages (NEED_MORE), and as 1
    // when the budget runs out first, even if nothing complete is left; the next turn then just
    // finds NEED_MORE. Example with a budget of B: 3B messages arrive at once, and B are handled
    // in each of three turns.
    bool debug_ipc = cli_args_get()->debug_ipc;
    client->has_pending = 0;
    while (client->messages_this_turn < MAIN_IPC_MESSAGES_PER_TURN) {
        morvane_ipc_message_t msg;
        ipc_read_result r = ipc_reader_next(&client->reader, &msg, debug_ipc);
        if (r == IPC_READ_NEED_MORE) return true;
        if (r == IPC_READ_BROKEN) {
            close_stream_client(client, "broken stream");
            return false;
        }
        // Undecodable messages count against the budget as well, so a stream of them cannot keep
        // the loop turning without limit.
        client->messages_this_turn++;
        // A message that does not decode is skipped; the ones after it are handled at once.
        if (r == IPC_READ_UNDECODABLE) continue;
        handle_ipc_message(client, &msg);
        ipc_message_release(&msg);
    }
    client->has_pending = 1;
    // The size bound is checked only after the budget ran out, that is, when the client sends more
    // per turn than is served.
    if (client->reader.buffer_length > MAIN_IPC_PENDING_MAX_BYTES) {
        close_stream_client(client, "sends faster than it is served");
        return false;
    }
    return true;
}

// The peer closed its connection: what it sent before is handled first, in order (in the next
// turns when it is more than this turn's budget), and then the client goes.
void on_stream_closed(ipc_client* client) {
    // Set first so that is_writable refuses every write while the remaining messages are handled,
    // and so that later data events are ignored.
    client->closing = 1;
    if (!process_reader(client)) return;  // closed for a broken stream
    // With messages still waiting, main_ipc_begin_turn goes on handling them and drops the client
    // once has_pending is 0.
    if (!client->has_pending) drop_stream_client(client);
}

// A new connection of this user's (the endpoint refused every other): it gets the full state.
void on_connected(const ipc_server_event& event) {
    // The identity is the raw bytes of event.id. A null record (the identity was refused) leaves a
    // connection nothing tracks, so it is closed at once.
    w_log_printf(W_LOG_POS_FMT "client connected\n", W_LOG_POS);
    uint8_t identity[sizeof event.id];
    std::memcpy(identity, &event.id, sizeof identity);
    ipc_client* client = main_ipc_client_add_stream(&g_main.clients, identity, sizeof identity);
    if (!client) {
        ipc_server_close_connection(g_main.ipc_endpoint, event.id);
        return;
    }
    client->peer_inode = event.peer_inode;
    // A peer whose program closed its socket before it was accepted reads nothing: what it
    // wrote is handled, nothing is written to it.
    if (event.peer_inode == 0) client->unwritable = 1;
    ipc_send_full_state(client);
}

void handle_stream_bytes(ipc_client* client, const uint8_t* data, size_t n) {
    // The new bytes may finish several messages; process_reader handles them up to this turn's
    // budget.
    morvane_pb_delimited_reader_append(&client->reader, data, n);
    process_reader(client);
}

void send_monitor_command_kind(uint32_t kind, int flags) {
    // A zeroed command carrying only its kind. flags lets main_send_monitor_command_nowait pass
    // ZMQ_DONTWAIT where the other callers pass 0.
    monitor_command cmd = {};
    cmd.kind = kind;
    ZMQ_SEND_LOGGED(g_main.zmq_monitor_socket, &cmd, sizeof cmd, flags);
}

// dorvik_connected {port} or dorvik_disconnected, to the client or (null) to every client.
void send_dorvik_status(ipc_client* client) {
    // The port string comes from dorvik_get_port and is set in the message only for the send; it
    // is released after the send has encoded it.
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    char* port = nullptr;
    if (g_main.is_dorvik_connected) {
        port = dorvik_get_port();
        m.which_message = MORVANE_IPC_MESSAGE_DORVIK_CONNECTED_TAG;
        m.message.dorvik_connected.com_port = port;
    } else {
        m.which_message = MORVANE_IPC_MESSAGE_DORVIK_DISCONNECTED_TAG;
    }
    if (client) ipc_send_external(client, m);
    else ipc_broadcast_external(m);
    xfree(port);
}

// Who sent a request, for the log: the settings window, or a connection by the tag it gave.
// For the log, the tag made printable (it is the client's own text: a line feed in it must not
// make a log line of its own); `raw` keeps it as it came, for what makes it printable later.
std::string describe_client(const ipc_client* client, bool raw = false) {
    // The description is cut to fit the 256-byte buffer. restart_requested_by keeps the raw form;
    // the log lines use the printable one.
    if (client->kind == IPC_CLIENT_INTERNAL) return "the settings window";
    char text[256];
    if (client->ipc_tag)
        snprintf(text, sizeof text, "client 0x%" PRIxPTR " (tag \"%s\")", (uintptr_t)client,
                 raw ? client->ipc_tag : str_printable(client->ipc_tag, 160).c_str());
    else snprintf(text, sizeof text, "client 0x%" PRIxPTR " (no tag)", (uintptr_t)client);
    return text;
}

// Clamps to 0 instead of wrapping when the tick is not before now, e.g. now 1000 and tick 1200
// give 0.
uint64_t ms_since(uint64_t now, uint64_t tick) { return now > tick ? now - tick : 0; }

// A second hello replaces the first one's version, tag and meter interval. A missing or empty tag
// leaves ipc_tag null, so the client is left out of ipc_report_client_tags.
void on_client_hello(ipc_client* client, const morvane_ipc_message_client_hello_t* hello) {
    client->ipc_version = hello->ipc_version;
    xfree(client->ipc_tag);
    client->ipc_tag = nullptr;
    if (hello->ipc_tag && hello->ipc_tag[0]) {
        // At most 63 characters, cut between characters.
        const char* tag = hello->ipc_tag;
        size_t n = 0, chars = 0;
        // Each step passes one lead byte and then its 10xxxxxx continuation bytes. Example:
        // "héllo" gives chars 5 and n 6, since é takes two bytes. The terminating 0 is not a
        // continuation byte, so the inner loop stops at it.
        while (tag[n] && chars < CLIENT_TAG_MAX_CHARS) {
            n++;
            while ((tag[n] & 0xC0) == 0x80) n++;
            chars++;
        }
        client->ipc_tag = static_cast<char*>(xmalloc(n + 1));
        std::memcpy(client->ipc_tag, tag, n);
        client->ipc_tag[n] = '\0';
    } else {
        w_log_printf(W_LOG_POS_FMT "warn: client ipc tag missing\n", W_LOG_POS);
    }
    // Taken as sent: 0 turns level updates off, and a huge value is handled by the saturating
    // meter_interval_end.
    client->meter_interval_ms = hello->meter_interval_ms;
    if (hello->ipc_version > IPC_VERSION)
        w_log_printf(W_LOG_POS_FMT "warn: client ipc version is higher than ours (%d vs %d)\n", W_LOG_POS,
                     (int)hello->ipc_version, (int)IPC_VERSION);
    ipc_report_client_tags();
}

// The order of refusals: no settings, then (for stream clients only) an ipc_version that differs
// from IPC_VERSION, then a different settings version, then validation. A stream client that never
// sent a hello has version 0 and is refused.
void on_request_update_settings(ipc_client* client, const morvane_ipc_message_request_update_settings_t* req) {
    if (!req->has_settings) return;
    if (client->kind == IPC_CLIENT_STREAM && client->ipc_version != IPC_VERSION) {
        w_log_printf(W_LOG_POS_FMT "ERR: request_update_settings with different ipc version (expected %u, got %u)\n",
                     W_LOG_POS, (unsigned)IPC_VERSION, (unsigned)client->ipc_version);
        return;
    }
    if (req->settings.version != IPC_SETTINGS_VERSION) {
        w_log_printf(W_LOG_POS_FMT
                     "ERR: request_update_settings with different settings version (expected %u, got %u)\n",
                     W_LOG_POS, (unsigned)IPC_SETTINGS_VERSION, (unsigned)req->settings.version);
        return;
    }
    char why[256];
    if (!settings_v3_validate(&req->settings, why, sizeof why)) {
        w_log_printf(W_LOG_POS_FMT "ERR: request_update_settings with invalid settings: %s\n", W_LOG_POS, why);
        return;
    }
    on_settings_changed(&req->settings);
}

void on_request_start_update(ipc_client* client) {
    // Only the settings window may start an update, and only once a check has found one. A running
    // updater makes the request a no-op; a finished one is freed before the new one starts.
    if (client->kind != IPC_CLIENT_INTERNAL || !g_main.update_check_result) return;
    if (g_main.updater) {
        if (!updater_worker_finished(g_main.updater)) return;
        updater_worker_free(g_main.updater);
        g_main.updater = nullptr;
    }
    morvane_ipc_message_t state = MORVANE_IPC_MESSAGE_INIT_ZERO;
    state.which_message = MORVANE_IPC_MESSAGE_UPDATER_STATE_CHANGED_TAG;
    state.message.updater_state_changed.state = MORVANE_UPDATER_STATE_UPDATING;
    // UPDATING is broadcast before the start, so clients see the update begin even when the start
    // fails and UPDATE_FAILED follows.
    ipc_broadcast_external(state);

    updater_request req = {};
    req.archive_url = g_main.update_check_result->archive_url;
    req.signature_url = g_main.update_check_result->signature_url;
    req.install_dir = cli_args_get()->program_dir_utf8;
    g_main.updater = updater_worker_start(g_main.zmq_ctx, &req, g_main.update_from);
    if (!g_main.updater) {
        // A job that cannot start (no archive address) fails the update, not the program.
        w_log_printf(W_LOG_POS_FMT "ERR: failed to spawn updater_thread\n", W_LOG_POS);
        state.message.updater_state_changed.state = MORVANE_UPDATER_STATE_UPDATE_FAILED;
        state.message.updater_state_changed.percent = 100;
        state.message.updater_state_changed.text = const_cast<char*>("failed to spawn updater_thread");
        ipc_broadcast_external(state);
    }
}

void on_request_switch_profile(const morvane_ipc_message_request_switch_profile_t* req) {
    int64_t index = settings_v3_find_profile(g_main.settings, req->profile_id);
    // An unknown profile id (negative index) or the current profile changes nothing.
    if (index < 0 || (uint64_t)index == g_main.settings->profile) return;
    on_profile_changed((size_t)g_main.settings->profile, (size_t)index);
}

void handle_ipc_internal_payload(const morvane_ipc_internal_message_t* msg) {
    // The window's requests act on g_main.window_request; with no such record, external messages
    // and full-state requests are dropped.
    ipc_client* window = g_main.window_request;
    switch (msg->which_message) {
        case MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG:
            if (window) handle_ipc_message(window, &msg->message.external_message);
            break;
        case MORVANE_IPC_INTERNAL_MESSAGE_REQUEST_FULL_STATE_TAG:
            // While the full state is held, a request is only noted;
            // main_window_full_state_release sends one full state for any number of requests.
            if (g_main.window_full_state_held) g_main.window_full_state_wanted = 1;
            else if (window) ipc_send_full_state(window);
            break;
        case MORVANE_IPC_INTERNAL_MESSAGE_SELECT_CAPTURE_DEVICE_TAG:
            main_select_capture_device(msg->message.select_capture_device.device_name,
                                       msg->message.select_capture_device.device_uuid);
            break;
        case MORVANE_IPC_INTERNAL_MESSAGE_MOVE_PROFILE_TAG:
            main_move_profile(msg->message.move_profile.from_index, msg->message.move_profile.to_index);
            break;
        case MORVANE_IPC_INTERNAL_MESSAGE_DELETE_PROFILE_TAG: main_delete_profile(msg->message.delete_profile.index); break;
        default: break;
    }
}

}  // namespace

// The struct is copied by value, so pointer fields in msg still point at the caller's data, which
// must stay alive until the message is sent.
morvane_ipc_internal_message_t ipc_external(const morvane_ipc_message_t& msg) {
    morvane_ipc_internal_message_t out = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    out.which_message = MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG;
    out.message.external_message = msg;
    return out;
}

// g_single is shared by every single send: encoding and writing finish here before the next send
// can reuse it. A stream client gets only external messages; internal-only ones are dropped for
// it.
void ipc_client_send(ipc_client* client, const morvane_ipc_internal_message_t* msg) {
    if (!is_writable(client)) return;  // not even encoded
    const char* errmsg = nullptr;
    if (client->kind == IPC_CLIENT_INTERNAL) {
        encode_or_die(ipc_internal_message_encode(msg, &g_single, &errmsg), errmsg);
    } else if (is_external(msg)) {
        encode_or_die(ipc_message_encode(&msg->message.external_message, &g_single, &errmsg), errmsg);
    } else {
        return;
    }
    write_encoded(client, &g_single, is_droppable(msg));
}

// Each form is encoded at most once per broadcast, and only when some client needs it. Writability
// is checked per client in write_encoded, so a message can be encoded even if no client then
// receives it.
void ipc_broadcast(const morvane_ipc_internal_message_t* msg) {
    bool have_external = false, have_internal = false;
    const char* errmsg = nullptr;
    bool droppable = is_droppable(msg);
    // A write closes nothing, so the list stays as it is during the walk.
    for (ipc_client* client : g_main.clients.list) {
        if (client->kind == IPC_CLIENT_INTERNAL) {
            if (!have_internal) {
                encode_or_die(ipc_internal_message_encode(msg, &g_broadcast_internal, &errmsg), errmsg);
                have_internal = true;
            }
            write_encoded(client, &g_broadcast_internal, droppable);
        } else if (is_external(msg)) {
            if (!have_external) {
                encode_or_die(ipc_message_encode(&msg->message.external_message, &g_broadcast_external, &errmsg),
                              errmsg);
                have_external = true;
            }
            write_encoded(client, &g_broadcast_external, droppable);
        }
    }
}

void ipc_send_external(ipc_client* client, const morvane_ipc_message_t& msg) {
    morvane_ipc_internal_message_t out = ipc_external(msg);
    ipc_client_send(client, &out);
}

void ipc_broadcast_external(const morvane_ipc_message_t& msg) {
    morvane_ipc_internal_message_t out = ipc_external(msg);
    ipc_broadcast(&out);
}

// The hello goes only after the program has started. The rest follows a fixed order: activity,
// settings, mute, level, enabled state, global toggle mute, per-group toggle mutes, mic inactive,
// faker input, dorvik status.
void ipc_send_full_state(ipc_client* client) {
    if (g_main.started) ipc_send_external(client, ipc_server_hello(g_main.is_first_start));
    ipc_send_activity_state(client);

    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG;
    m.message.settings_changed.has_settings = true;
    // A struct copy whose pointer fields share g_main.settings' data for as long as the encoding
    // takes.
    m.message.settings_changed.settings = *g_main.settings;  // borrowed for the encoding
    ipc_send_external(client, m);

    m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_GLOBAL_MUTE_CHANGED_TAG;
    m.message.global_mute_changed.is_muted = g_main.is_muted;
    ipc_send_external(client, m);

    // The level whatever was sent before; the window's two records write to one reader.
    client->meter_sent = 0;
    ipc_send_current_value_if_due(client, g_main.now_ms);
    if (client->kind == IPC_CLIENT_INTERNAL) {
        for (ipc_client* c : g_main.clients.list) {
            if (c->kind != IPC_CLIENT_INTERNAL || c == client) continue;
            c->meter_sent = client->meter_sent;
            c->meter_sent_step = client->meter_sent_step;
        }
    }
    ipc_send_app_enabled_state_if_changed(client);

    m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_TOGGLE_MUTE_GLOBAL_CHANGED_TAG;
    m.message.toggle_mute_global_changed.is_toggle_mute_global_active = g_main.is_toggle_mute_global_active;
    ipc_send_external(client, m);

    ipc_send_toggle_mute_states(client);

    m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_MIC_INACTIVE_CHANGED_TAG;
    m.message.mic_inactive_changed.is_mic_inactive = g_main.timed.is_mic_inactive;
    ipc_send_external(client, m);

    m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_FAKER_INPUT_AVAILABLE_TAG;
    m.message.faker_input_available.is_available = faker_get_path() != nullptr;
    ipc_send_external(client, m);

    send_dorvik_status(client);
}

// Until main_window_full_state_release or the given time, the window's full-state requests are
// only recorded.
void main_window_full_state_hold(uint64_t until_ms) {
    g_main.window_full_state_held = 1;
    g_main.window_full_state_held_until_ms = until_ms;
}

void main_window_full_state_release(void) {
    if (!g_main.window_full_state_held) return;
    g_main.window_full_state_held = 0;
    // Exactly one full state is sent, however many requests came while the full state was held.
    if (g_main.window_full_state_wanted && g_main.window_request) ipc_send_full_state(g_main.window_request);
    g_main.window_full_state_wanted = 0;
}

void main_window_full_state_release_if_due(uint64_t now_ms) {
    // Releases once now_ms reaches the deadline; it is meant to be called every turn.
    if (g_main.window_full_state_held && now_ms >= g_main.window_full_state_held_until_ms)
        main_window_full_state_release();
}

void ipc_send_activity_state(ipc_client* client) {
    // Sized by the current profile's key groups: groups the monitor has not reported stay
    // INACTIVE, and extra monitor states are ignored. Example: 4 groups and 2 reported leave
    // groups 2 and 3 INACTIVE.
    size_t n = morvane_key_group_count(&settings_v3_get_current_profile(g_main.settings)->settings);
    std::vector<morvane_key_group_state_t> states(n, MORVANE_KEY_GROUP_STATE_INACTIVE);
    const monitor_activity_states& a = g_main.activity_states;
    for (size_t i = 0; i < n && i < a.count; i++) states[i] = (morvane_key_group_state_t)a.states[i];
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_ACTIVITY_STATE_CHANGED_TAG;
    m.message.activity_state_changed.aggregate_state = (morvane_key_group_state_t)a.combined;
    m.message.activity_state_changed.key_group_states_count = (pb_size_t)n;
    // Borrows the vector's storage, which lives until this function returns, after the send.
    m.message.activity_state_changed.key_group_states = states.data();
    if (client) ipc_send_external(client, m);
    else ipc_broadcast_external(m);
}

namespace {

// The end of the client's interval since its last level (a client may ask for any interval).
uint64_t meter_interval_end(const ipc_client* c) {
    // A saturating add: last send 100 with an interval of UINT64_MAX gives UINT64_MAX, not a
    // wrapped 99.
    if (c->meter_interval_ms > UINT64_MAX - c->last_meter_send_ms) return UINT64_MAX;
    return c->last_meter_send_ms + c->meter_interval_ms;
}

}  // namespace

// Tells the main loop when to wake for this client. The window needs a wake only while a moved
// level waits; an endpoint client needs one each interval once the engine's level is fresh.
uint64_t ipc_next_level_ms(const ipc_client* c) {
    if (c->meter_interval_ms == 0) return UINT64_MAX;
    if (c->kind == IPC_CLIENT_INTERNAL) return c->meter_pending ? meter_interval_end(c) : UINT64_MAX;
    return g_main.current_value_fresh ? meter_interval_end(c) : UINT64_MAX;
}

// The step is computed once and shared by every client. Example: interval 50 and last send 1000;
// at 1030 the window marks pending, and at 1050 the level goes out and last_meter_send_ms becomes
// 1050.
void ipc_send_current_value_if_due(ipc_client* client, uint64_t now_ms) {
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG;
    m.message.current_value_changed.current_value = g_main.current_value;
    int64_t step = level_display_step(g_main.current_value);
    auto due = [&](ipc_client* c) {
        // Cleared on each call and set again only while the window's level still waits, so a
        // skipped level never leaves a stale wake.
        c->meter_pending = 0;
        if (c->meter_interval_ms == 0) return;
        if (c->kind == IPC_CLIENT_INTERNAL) {
            if (!gui_window_visible.load()) return;
            if (c->meter_sent && c->meter_sent_step == step) return;  // it shows that already
        } else if (!g_main.current_value_fresh) {
            return;  // sent once the engine's level comes
        }
        if (now_ms < meter_interval_end(c)) {
            // The window's moved level goes at the interval's end; a client of the endpoint gets
            // the level current then (main_loop_wait_ms wakes for both).
            c->meter_pending = c->kind == IPC_CLIENT_INTERNAL;
            return;
        }
        c->last_meter_send_ms = now_ms;
        c->meter_sent = 1;
        c->meter_sent_step = step;
        ipc_send_external(c, m);
    };
    if (client) {
        due(client);
    } else {
        for (ipc_client* c : g_main.clients.list) due(c);
    }
}

void ipc_send_toggle_mute_states(ipc_client* client) {
    size_t n = morvane_key_group_count(&settings_v3_get_current_profile(g_main.settings)->settings);
    // Groups beyond the table are not reported: nothing is known of them.
    n = std::min<size_t>(n, MAIN_IPC_KEY_GROUPS_MAX);
    for (size_t i = 0; i < n; i++) {
        morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
        m.which_message = MORVANE_IPC_MESSAGE_TOGGLE_MUTE_CHANGED_TAG;
        m.message.toggle_mute_changed.key_group_index = (uint32_t)i;
        m.message.toggle_mute_changed.toggle_mute = g_main.toggle_mute_states[i];
        ipc_send_external(client, m);
    }
}

// Any gui_app_enabled value other than 1 counts as blocked by the GUI. Each client remembers the
// state it was last sent, so repeated calls send nothing until the state changes.
void ipc_send_app_enabled_state_if_changed(ipc_client* client) {
    uint32_t state = gui_app_enabled.load() == 1 ? MORVANE_APP_ENABLED_STATE_ENABLED
                                                 : MORVANE_APP_ENABLED_STATE_DISABLED_BLOCKED_BY_GUI;
    if (client->app_enabled_state_valid && client->app_enabled_state_sent == state) return;
    client->app_enabled_state_sent = state;
    client->app_enabled_state_valid = 1;
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_APP_ENABLED_STATE_CHANGED_TAG;
    m.message.app_enabled_state_changed.app_enabled_state = (morvane_app_enabled_state_t)state;
    ipc_send_external(client, m);
}

// Only stream clients that are not the overlay this program started and that have a non-empty tag
// are listed; the pointers are borrowed for the call.
void ipc_report_client_tags(void) {
    std::vector<const char*> tags;
    for (const ipc_client* c : g_main.clients.list) {
        if (c->kind == IPC_CLIENT_STREAM && !c->is_child && c->ipc_tag && c->ipc_tag[0]) tags.push_back(c->ipc_tag);
    }
    stats_update_ipc_clients(tags.data(), tags.size());
}

void update_dorvik_status(void) {
    // Polled. Nothing happens unless the connected state changed; then settings are reapplied
    // (once started) and every client is told.
    bool connected = dorvik_find();
    if (connected == (g_main.is_dorvik_connected != 0)) return;
    w_log_printf(W_LOG_POS_FMT "is_dorvik_connected: %d --> %d\n", W_LOG_POS, g_main.is_dorvik_connected,
                 (int)connected);
    g_main.is_dorvik_connected = connected;
    // The engine's output route depends on the device.
    if (g_main.started) main_apply_settings();
    send_dorvik_status(nullptr);
}

void ipc_sync_key_group_states(void) {
    monitor_command cmd;
    // The states array built here passes with the command; main_send_monitor_command frees it when
    // the send fails.
    main_ipc_build_key_group_states(&g_main.clients, &cmd);
    main_send_monitor_command(&cmd);
}

void main_send_monitor_command(const monitor_command* cmd) {
    // The send copies the command's bytes, including its pointer. Only on success does the monitor
    // own the key_group_states array; on failure it is freed here.
    if (ZMQ_SEND_LOGGED(g_main.zmq_monitor_socket, cmd, sizeof *cmd, 0) < 0 &&
        cmd->kind == MONITOR_COMMAND_key_group_states)
        xfree(cmd->payload.key_group_states.states);  // not handed over
}

void main_send_monitor_command_nowait(uint32_t kind) { send_monitor_command_kind(kind, ZMQ_DONTWAIT); }

// Clients that stopped reading are closed before any pending reader is resumed. The outbox is
// flushed at the end so the turn's writes to the window go out.
void main_ipc_begin_turn(void) {
    // Copied: handling may close clients.
    std::vector<ipc_client*> pending, deaf;
    // The loop only sorts clients into the two copies; closing happens later, outside the walk
    // over the live list.
    for (ipc_client* c : g_main.clients.list) {
        c->messages_this_turn = 0;
        if (c->over_queue) deaf.push_back(c);
        else if (c->has_pending) pending.push_back(c);
    }
    for (ipc_client* c : deaf) {
        char why[160];
        snprintf(why, sizeof why, "it does not read: %llu bytes wait for it, at most %llu",
                 (unsigned long long)c->queued_bytes, (unsigned long long)MAIN_IPC_QUEUED_MAX_BYTES);
        close_stream_client(c, why);
    }
    for (ipc_client* c : pending) {
        // One handled before may have closed it (the overlay's stop closes its clients).
        const auto& list = g_main.clients.list;
        if (std::find(list.begin(), list.end(), c) == list.end()) continue;
        // False means the client was already closed. A closing client whose leftover messages are
        // now all handled is dropped.
        if (process_reader(c) && c->closing && !c->has_pending) drop_stream_client(c);
    }
    flush_outbox();
}

void zmq_recv_all_on_ipc_socket(void) {
    if (!g_main.ipc_endpoint) return;
    // At most MAIN_IPC_EVENTS_PER_TURN events per call; the rest stay in the endpoint for the next
    // call.
    for (uint32_t taken = 0; taken < MAIN_IPC_EVENTS_PER_TURN; taken++) {
        ipc_server_event event;
        if (!ipc_server_next(g_main.ipc_endpoint, &event)) return;
        if (event.kind == IPC_SERVER_OPENED) {
            on_connected(event);
            continue;
        }
        uint8_t identity[sizeof event.id];
        std::memcpy(identity, &event.id, sizeof identity);
        ipc_client* client = main_ipc_client_find(&g_main.clients, identity, sizeof identity);
        if (!client) continue;  // closed by this side meanwhile
        if (event.kind == IPC_SERVER_CLOSED) {
            w_log_printf(W_LOG_POS_FMT "client disconnected\n", W_LOG_POS);
            on_stream_closed(client);
        } else if (!client->closing) {
            if (cli_args_get()->debug_ipc) hexdump("identity", identity, sizeof identity, W_LOG_POS);
            handle_stream_bytes(client, event.data, event.data_len);
        }
    }
}

void zmq_recv_all_on_internal_ipc_socket(void) {
    // Drains the socket. A receive error is fatal, and any result other than OK or NOTHING skips
    // that message and goes on.
    for (;;) {
        morvane_ipc_internal_message_t msg;
        ipc_recv_result r = ipc_internal_recv(g_main.zmq_internal_ipc_socket, &msg, ZMQ_DONTWAIT,
                                              cli_args_get()->debug_ipc);
        if (r == IPC_RECV_NOTHING) return;
        if (r == IPC_RECV_ERROR) w_assert_msg("zmq_recv failed (zmq_internal_ipc_socket)");
        if (r != IPC_RECV_OK) continue;
        if (cli_args_get()->debug_ipc)
            w_log_printf(W_LOG_POS_FMT "which_message: %u\n", W_LOG_POS, (unsigned)msg.which_message);
        handle_ipc_internal_payload(&msg);
        ipc_internal_message_release(&msg);
    }
}

// Unlike close_stream_client, there is no log line and no main_overlay_client_gone call.
void main_ipc_close_stream_client(ipc_client* client) {
    close_connection(client);
    forget_stream_client(client);
}

// client is the sender; the window's messages arrive here through g_main.window_request.
void handle_ipc_message(ipc_client* client, const morvane_ipc_message_t* msg) {
    const auto& m = msg->message;
    switch (msg->which_message) {
        case MORVANE_IPC_MESSAGE_CHILD_HELLO_TAG:
            // The overlay's hello counts only on a stream connection.
            if (client->kind == IPC_CLIENT_STREAM) main_overlay_child_hello(client);
            break;
        case MORVANE_IPC_MESSAGE_REQUEST_RESTART_TAG:
            w_log_printf(W_LOG_POS_FMT "request_restart (as_admin %d) from %s\n", W_LOG_POS,
                         (int)m.request_restart.as_admin, describe_client(client).c_str());
            // Stops the main loop with a restart requested; the raw description keeps the
            // requester's tag unaltered.
            g_main.running = 0;
            g_main.restart = 1;
            g_main.restart_as_admin = m.request_restart.as_admin;
            g_main.restart_requested_by = describe_client(client, true);
            break;
        case MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG:
            w_log_printf(W_LOG_POS_FMT "request_quit from %s\n", W_LOG_POS, describe_client(client).c_str());
            g_main.running = 0;
            break;
        case MORVANE_IPC_MESSAGE_REQUEST_START_UPDATE_TAG: on_request_start_update(client); break;
        case MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG:
            on_request_update_settings(client, &m.request_update_settings);
            break;
        case MORVANE_IPC_MESSAGE_REQUEST_PLAY_SOUND_TAG: {
            monitor_command cmd = {};
            cmd.kind = MONITOR_COMMAND_play_sound;
            // A slot beyond the sounds (however large the number) plays nothing.
            cmd.payload.play_sound.slot = (uint32_t)std::min<uint64_t>(m.request_play_sound.sound_index, SFX_SLOT_COUNT);
            main_send_monitor_command(&cmd);
            break;
        }
        case MORVANE_IPC_MESSAGE_CLIENT_HELLO_TAG: on_client_hello(client, &m.client_hello); break;
        // Ignored on this path; the window selects a device through its internal
        // SELECT_CAPTURE_DEVICE message.
        case MORVANE_IPC_MESSAGE_REQUEST_SELECT_CAPTURE_DEVICE_TAG: break;
        case MORVANE_IPC_MESSAGE_REQUEST_SWITCH_ACTIVATION_MODE_TAG: {
            monitor_command cmd = {};
            cmd.kind = MONITOR_COMMAND_set_activation_mode;
            // Modes beyond MONITOR_COMMAND_MAX_MODES are dropped, which keeps the copy within the
            // command's array.
            pb_size_t n = std::min<pb_size_t>(m.request_switch_activation_mode.activation_modes_count,
                                              (pb_size_t)MONITOR_COMMAND_MAX_MODES);
            for (pb_size_t i = 0; i < n; i++)
                cmd.payload.set_activation_mode.modes[i] = m.request_switch_activation_mode.activation_modes[i];
            cmd.count = n;
            main_send_monitor_command(&cmd);
            break;
        }
        case MORVANE_IPC_MESSAGE_REQUEST_SET_EXTERNAL_PTT_TAG:
            // The monitor is updated only when the index was accepted and the table changed.
            if (main_ipc_client_set_external_ptt(client, m.request_set_external_ptt.key_group_index,
                                                 m.request_set_external_ptt.active))
                ipc_sync_key_group_states();
            break;
        case MORVANE_IPC_MESSAGE_REQUEST_SET_EXTERNAL_PUSH_TO_MUTE_TAG:
            if (main_ipc_client_set_external_push_to_mute(client, m.request_set_external_push_to_mute.key_group_index,
                                                          m.request_set_external_push_to_mute.active))
                ipc_sync_key_group_states();
            break;
        case MORVANE_IPC_MESSAGE_REQUEST_SET_EXTERNAL_PUSH_TO_MUTE_GLOBAL_TAG:
            // Always resent, even when the value is unchanged.
            client->push_to_mute_global = m.request_set_external_push_to_mute_global.active;
            ipc_sync_key_group_states();
            break;
        case MORVANE_IPC_MESSAGE_REQUEST_TOGGLE_MUTE_GLOBAL_TAG:
            send_monitor_command_kind(MONITOR_COMMAND_toggle_mute_global, 0);
            break;
        case MORVANE_IPC_MESSAGE_REQUEST_TOGGLE_MUTE_TAG: {
            monitor_command cmd = {};
            cmd.kind = MONITOR_COMMAND_toggle_mute;
            cmd.payload.toggle_mute.key_group = m.request_toggle_mute.key_group_index;
            main_send_monitor_command(&cmd);
            break;
        }
        case MORVANE_IPC_MESSAGE_REQUEST_SWITCH_PROFILE_TAG: on_request_switch_profile(&m.request_switch_profile); break;
        case MORVANE_IPC_MESSAGE_REQUEST_SET_AUTO_PROFILE_SWITCH_TAG:
            // Settings are reapplied only when the value actually changes.
            if (m.request_set_auto_profile_switch.enabled != g_main.settings->auto_profile_switch) {
                g_main.settings->auto_profile_switch = m.request_set_auto_profile_switch.enabled;
                main_apply_settings();
            }
            break;
        case MORVANE_IPC_MESSAGE_REQUEST_TOGGLE_AUTO_PROFILE_SWITCH_TAG:
            g_main.settings->auto_profile_switch = !g_main.settings->auto_profile_switch;
            main_apply_settings();
            break;
        case MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG:
            // The settings window restores its window and comes to the front.
            if (g_main.window_request) ipc_send_external(g_main.window_request, *msg);
            break;
        case MORVANE_IPC_MESSAGE_REQUEST_IDLE_TIMES_TAG: {
            morvane_ipc_message_t reply = MORVANE_IPC_MESSAGE_INIT_ZERO;
            reply.which_message = MORVANE_IPC_MESSAGE_IDLE_TIMES_TAG;
            // Each value is the time since its tick, clamped to 0 by ms_since.
            reply.message.idle_times.ms_since_last_input = ms_since(g_main.now_ms, last_input_tick.load());
            reply.message.idle_times.ms_since_last_physical_input =
                ms_since(g_main.now_ms, last_physical_input_tick.load());
            ipc_send_external(client, reply);
            break;
        }
        default:
            w_log_printf(W_LOG_POS_FMT "unhandled message type %u\n", W_LOG_POS, (unsigned)msg->which_message);
            break;
    }
}

void main_ipc_io_deinit(void) {
    // Frees the three shared encode buffers.
    ipc_buffer_free(&g_single);
    ipc_buffer_free(&g_broadcast_external);
    ipc_buffer_free(&g_broadcast_internal);
}
