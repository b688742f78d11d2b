// The voice monitor's thread. It owns the monitor (engine/monitor.h, engine/monitor_config.h)
// and the settings copy it was last configured with, and is reached over four in-process
// ZeroMQ sockets, each with LINGER 100 ms:
//
//   request  PAIR, binds "inproc://monitor-request-pair"  16-byte monitor_request records of the
//                                                         monitor_client (engine/monitor_client.h)
//   hook     SUB, connects "inproc://hook-thread", topic "A": hook events of the hook thread
//   pair     PAIR, binds "inproc://monitor-pair"          96-byte monitor_command records in,
//                                                         24-byte monitor_event records out
//   kill     PAIR, binds "inproc://monitor-kill"          any message ends the thread
//
// Each turn polls the sockets and the meter's wake-up (without a time limit until the first
// configure; afterwards until the next step is due, monitor_wait_ms: at most 5 ms after the last
// one), drains the requests, takes one hook event and one command, and runs the monitor's tick:
// forced when the meter's level crossed the threshold or neither a request nor a hook event came
// in. Until the first configure there is no monitor: commands are dropped and enable requests
// ignored. The thread ends on the kill message or a socket failure; either way the monitor is
// destroyed, which releases the push-to-talk keys and unmutes the endpoint.
#pragma once
#include <cstdint>

#include "engine/monitor.h"

constexpr const char* MONITOR_REQUEST_ENDPOINT = "inproc://monitor-request-pair";
constexpr const char* MONITOR_PAIR_ENDPOINT = "inproc://monitor-pair";
constexpr const char* MONITOR_KILL_ENDPOINT = "inproc://monitor-kill";
constexpr const char* MONITOR_HOOK_ENDPOINT = "inproc://hook-thread";
// LINGER of every socket of the thread and of its clients.
constexpr int MONITOR_SOCKET_LINGER_MS = 100;
// Poll limit once configured: the tick runs at least this often.
constexpr int MONITOR_POLL_TIMEOUT_MS = 5;
// How long monitor_main_kill waits for the thread.
constexpr uint32_t MONITOR_KILL_WAIT_MS = 1000;
// An event other than a level waits at most this long for a main thread that stopped reading
// (its queue full); then it is lost with a log line. A main thread that reads at all never makes
// it wait.
constexpr int MONITOR_EVENT_SEND_TIMEOUT_MS = 250;

// Starts the thread on the context with the real outside world; returns once its sockets are
// bound. Fatal when the thread cannot start.
void monitor_main_spawn(void* zmq_ctx);
// The same with the given table of functions (its send_event is the thread's own);
// on_create (may be null) runs after every monitor creation.
void monitor_main_spawn_with(void* zmq_ctx, const monitor_io* io, void (*on_create)(monitor_engine* m));
// Sends the kill message and waits at most MONITOR_KILL_WAIT_MS for the thread; true when it
// ended in time (otherwise it is left to end on its own). A thread that already ended is joined.
bool monitor_main_kill(void);
