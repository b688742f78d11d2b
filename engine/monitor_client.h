// The main thread's handle on the voice monitor's thread: enable and disable it, hand it a new
// settings copy, and have it release the push-to-talk keys. Each call sends one 16-byte
// monitor_request on "inproc://monitor-request-pair". Main thread only.
#pragma once
#include <cstdint>

#include "proto/settings.pb.h"

// A send that the monitor thread does not take within this time (the thread is gone or stuck)
// fails with a log line instead of holding up the main loop.
constexpr int MONITOR_CLIENT_SEND_TIMEOUT_MS = 1000;

struct monitor_client {
    void* ctx;
    void* socket;     // PAIR, connected
    uint8_t connected;
    uint8_t enabled;  // the flag last sent
};

// Connects to the monitor thread (which may bind later). Fatal when the socket cannot be made.
monitor_client* monitor_client_create(void* zmq_ctx);
void monitor_client_free(monitor_client* client);  // null is ignored

void monitor_client_set_enabled(monitor_client* client, bool enabled);
bool monitor_client_is_enabled(const monitor_client* client);  // false for null
// Sends a deep copy of the settings (the monitor thread owns it once read; freed here when the
// send fails).
void monitor_client_configure(monitor_client* client, const morvane_settings_t* settings);
// Asks the monitor to release the push-to-talk keys; never waits.
void monitor_client_send_ptt_up(monitor_client* client);
