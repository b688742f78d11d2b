/*
 * Sends each request as one fixed-size monitor_request over a ZeroMQ PAIR socket connected to the
 * monitor thread's request endpoint. send_request is the shared path for every call.
 * monitor_client_create must run first, and monitor_client_free closes the socket.
 */
#include "engine/monitor_client.h"

#include <zmq.h>

#include <cerrno>

#include "core/xmalloc.h"
#include "engine/monitor_config.h"
#include "engine/monitor_main.h"
#include "engine/monitor_records.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"

namespace {

bool send_request(monitor_client* client, const monitor_request& r, int flags) {
    if (ZMQ_SEND_LOGGED(client->socket, &r, sizeof r, flags) >= 0) return true;
    // A blocking send that returns EAGAIN has waited out ZMQ_SNDTIMEO, so it is logged. A
    // ZMQ_DONTWAIT send that finds no room fails silently.
    if (zmq_errno() == EAGAIN && !(flags & ZMQ_DONTWAIT)) {
        w_log_printf(W_LOG_POS_FMT "ERR: the monitor thread takes no requests --> action %u dropped\n", W_LOG_POS,
                     r.action);
    }
    return false;
}

}  // namespace

monitor_client* monitor_client_create(void* zmq_ctx) {
    auto* client = static_cast<monitor_client*>(xcalloc(1, sizeof(monitor_client)));
    client->ctx = zmq_ctx;
    client->socket = zmq_socket(zmq_ctx, ZMQ_PAIR);
    if (!client->socket) w_assert_msg("zmq_socket failed");
    int linger = MONITOR_SOCKET_LINGER_MS, timeout = MONITOR_CLIENT_SEND_TIMEOUT_MS;
    zmq_setsockopt(client->socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(client->socket, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    if (zmq_connect(client->socket, MONITOR_REQUEST_ENDPOINT) != 0) w_assert_msg("zmq_connect failed");
    client->connected = 1;
    return client;
}

void monitor_client_free(monitor_client* client) {
    if (!client) return;
    if (client->connected) zmq_close(client->socket);
    xfree(client);
}

void monitor_client_set_enabled(monitor_client* client, bool enabled) {
    monitor_request r{};
    r.action = MONITOR_ACTION_set_enabled_request;
    r.arg.set_enabled.enabled = enabled ? 1 : 0;
    send_request(client, r, 0);
    // This is set even when the send failed, so monitor_client_is_enabled reports what was asked,
    // not what the monitor received.
    client->enabled = enabled ? 1 : 0;
}

bool monitor_client_is_enabled(const monitor_client* client) { return client && client->enabled; }

void monitor_client_configure(monitor_client* client, const morvane_settings_t* settings) {
    w_assert(client != NULL);
    monitor_request r{};
    r.action = MONITOR_ACTION_configure_request;
    r.arg.config = monitor_settings_clone(settings);
    // A failed send never handed the clone over, so it is freed here; after a successful send the
    // monitor thread owns it.
    if (!send_request(client, r, 0)) monitor_settings_free(r.arg.config);
}

void monitor_client_send_ptt_up(monitor_client* client) {
    monitor_request r{};
    r.action = MONITOR_ACTION_send_ptt_up_request;
    send_request(client, r, ZMQ_DONTWAIT);
}
