/*
 * Keeps the main loop's IPC clients in one list: internal-channel clients and one stream client
 * per connection identity. Each is allocated here and owned by the list until removed. Removal
 * only unlinks a client, and main_ipc_client_free releases it. Each client holds two flags per key
 * group, push-to-talk and push-to-mute, stored as byte pairs that grow on demand. Building the
 * key-group command ORs every client's flags into a single monitor command.
 */
#include "app/main_ipc.h"

#include <cinttypes>
#include <algorithm>
#include <cstring>

#include "app/ipc_proto.h"
#include "core/xmalloc.h"
#include "engine/monitor_records.h"
#include "foundation/level_display.h"
#include "foundation/w_log.h"

ipc_client* main_ipc_client_add_internal(main_ipc_clients* clients) {
    // xcalloc zeroes the client, so the identity, states and tag start empty.
    auto* client = static_cast<ipc_client*>(xcalloc(1, sizeof(ipc_client)));
    client->kind = IPC_CLIENT_INTERNAL;
    client->meter_interval_ms = LEVEL_DISPLAY_INTERVAL_MS;
    clients->list.push_back(client);
    return client;
}

ipc_client* main_ipc_client_add_stream(main_ipc_clients* clients, const uint8_t* identity, size_t len) {
    // An empty identity could never be told apart on lookup, so it is asserted against.
    if (len == 0) w_assert_msg("error: zmq client with zero length identity");
    // Identities longer than the fixed buffer are refused, and the caller gets null.
    if (len > IPC_CLIENT_IDENTITY_MAX) {
        w_log_printf(W_LOG_POS_FMT "WARN: client identity of %zu bytes refused\n", W_LOG_POS, len);
        return nullptr;
    }
    auto* client = static_cast<ipc_client*>(xcalloc(1, sizeof(ipc_client)));
    client->kind = IPC_CLIENT_STREAM;
    std::memcpy(client->identity, identity, len);
    client->identity_len = len;
    // The reader rejects any single message longer than IPC_MAX_MESSAGE_SIZE.
    morvane_pb_delimited_reader_init_max(&client->reader, IPC_MAX_MESSAGE_SIZE);
    clients->list.push_back(client);
    return client;
}

ipc_client* main_ipc_client_find(const main_ipc_clients* clients, const uint8_t* identity, size_t len) {
    for (ipc_client* c : clients->list) {
        // Only stream clients have an identity. The length check keeps a stored identity that
        // merely starts with the searched bytes from matching.
        if (c->kind == IPC_CLIENT_STREAM && c->identity_len == len && std::memcmp(c->identity, identity, len) == 0)
            return c;
    }
    return nullptr;
}

void main_ipc_client_remove(main_ipc_clients* clients, ipc_client* client) {
    // The client is not freed here, so the caller still owns it afterwards.
    auto it = std::find(clients->list.begin(), clients->list.end(), client);
    if (it == clients->list.end()) {
        w_log_printf(W_LOG_POS_FMT "WARN: client 0x%" PRIxPTR " not found\n", W_LOG_POS, (uintptr_t)client);
        return;
    }
    clients->list.erase(it);
}

void main_ipc_client_free(ipc_client* client) {
    if (!client) return;
    // Only stream clients had their reader initialised.
    if (client->kind == IPC_CLIENT_STREAM) morvane_pb_delimited_reader_free(&client->reader);
    xfree(client->states);
    xfree(client->ipc_tag);
    xfree(client);
}

void main_ipc_clients_clear(main_ipc_clients* clients) {
    for (ipc_client* c : clients->list) main_ipc_client_free(c);
    clients->list.clear();
}

namespace {

bool set_external_state(ipc_client* client, uint64_t key_group_index, bool active, size_t which) {
    // The bound keeps a client-sent index from growing the state array without limit.
    if (key_group_index >= MAIN_IPC_KEY_GROUPS_MAX) {
        w_log_printf(W_LOG_POS_FMT "ERR: key group index %llu refused (at most %llu key groups)\n", W_LOG_POS,
                     (unsigned long long)key_group_index, (unsigned long long)MAIN_IPC_KEY_GROUPS_MAX);
        return false;
    }
    // Growth example: with states_count 2 and index 4, count becomes 5, the buffer is resized to
    // 10 bytes, and bytes 4 to 9 are zeroed. Pair i holds push-to-talk at 2i and push-to-mute at
    // 2i+1.
    if (key_group_index >= client->states_count) {
        uint64_t count = key_group_index + 1;
        client->states = static_cast<uint8_t*>(xrealloc(client->states, count * 2));
        std::memset(client->states + client->states_count * 2, 0, (count - client->states_count) * 2);
        client->states_count = count;
    }
    client->states[key_group_index * 2 + which] = active ? 1 : 0;
    return true;
}

}  // namespace

bool main_ipc_client_set_external_ptt(ipc_client* client, uint64_t key_group_index, bool active) {
    return set_external_state(client, key_group_index, active, 0);
}

bool main_ipc_client_set_external_push_to_mute(ipc_client* client, uint64_t key_group_index, bool active) {
    return set_external_state(client, key_group_index, active, 1);
}

void main_ipc_build_key_group_states(const main_ipc_clients* clients, monitor_command* req) {
    w_assert(req != NULL);
    *req = monitor_command{};
    req->kind = MONITOR_COMMAND_key_group_states;
    auto& dst = req->payload.key_group_states;
    // The command is sized for the client with the most key groups, so every client's pairs fit.
    for (const ipc_client* c : clients->list) dst.count = std::max(dst.count, c->states_count);
    if (dst.count > 0) dst.states = static_cast<uint8_t*>(xcalloc(dst.count, 2));
    for (const ipc_client* c : clients->list) {
        w_assert(dst.count >= c->states_count);
        if (c->push_to_mute_global) dst.push_to_mute_global = 1;
        // Flags are ORed across clients: a group is active when any client holds it. For example,
        // if one client sets byte 3 and another clears it, byte 3 is still 1.
        for (uint64_t i = 0; i < c->states_count * 2; i++) {
            if (c->states[i]) dst.states[i] = 1;
        }
    }
}
