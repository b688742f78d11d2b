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
// Each turn polls the sockets and the meter's wake-up (without a time limit while there is no
// monitor; afterwards until the next step is due, monitor_wait_ms: 5 ms after the last one while
// something is going on, at a deadline the monitor computes, or without a limit when nothing can
// change before an input), drains the requests, takes one hook event and one command, and runs
// the monitor's tick: forced when the meter's wake-up was signalled (its level crossed the lowest
// level of interest, the mute changed, the capture ended) or neither a request nor a hook event
// came in. Until the first configure there is no monitor: commands are dropped and enable requests
// ignored. Events go to main without waiting for it (engine/monitor_event_queue.h): while main
// lags, levels are dropped and the other events wait, coalesced, and are offered again every
// turn. The thread ends on the kill message or a socket failure; either way the monitor is
// destroyed, which releases the push-to-talk keys and unmutes the endpoint.
#pragma once
#include <cstdint>

#include "engine/monitor.h"

constexpr const char* MONITOR_REQUEST_ENDPOINT = "inproc://monitor-request-pair";
constexpr const char* MONITOR_PAIR_ENDPOINT = "inproc://monitor-pair";
constexpr const char* MONITOR_KILL_ENDPOINT = "inproc://monitor-kill";
constexpr const char* MONITOR_HOOK_ENDPOINT = HOOK_EVENT_ENDPOINT;
// LINGER of every socket of the thread and of its clients.
constexpr int MONITOR_SOCKET_LINGER_MS = 100;
// How long monitor_main_kill waits for the thread.
constexpr uint32_t MONITOR_KILL_WAIT_MS = 1000;

// Starts the thread on the context with the real outside world; returns once its sockets are
// bound. Fatal when the thread cannot start.
void monitor_main_spawn(void* zmq_ctx);
// The same with the given table of functions (its send_event is the thread's own);
// on_create (may be null) runs after every monitor creation.
void monitor_main_spawn_with(void* zmq_ctx, const monitor_io* io, void (*on_create)(monitor_engine* m));
// Sends the kill message and waits at most MONITOR_KILL_WAIT_MS for the thread; true when it
// ended in time (otherwise it is left to end on its own). A thread that already ended is joined.
bool monitor_main_kill(void);
