// Waits for input on a few ZeroMQ sockets with one poll() on their notification descriptors
// (ZMQ_FD), where zmq_poll asks every socket for its events each time (two system calls per
// socket and call, even when nothing is there).
//
// A socket's descriptor only tells that its mailbox got something: any call on the socket that
// reads the mailbox (a send, a receive, a read of ZMQ_EVENTS) may take that notice while input
// stays waiting. So a socket's events are read afresh (ZMQ_EVENTS) before the poller relies on its
// descriptor again: after it was reported readable (its reader may have left input, e.g. one
// message per turn), after a send or a ZMQ_EVENTS read on it noted on this thread
// (zmq_thread_ops_note), and every RECHECK_EVERY waits as a guard against a call that was not
// noted. The poller clears the thread's notes at each wait.
//
// One poller per thread, for sockets that thread owns.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t ZMQ_FD_POLLER_MAX = 8;

struct zmq_fd_poller {
    static constexpr uint32_t RECHECK_EVERY = 64;
    size_t count = 0;
    void* sockets[ZMQ_FD_POLLER_MAX] = {};
    int fds[ZMQ_FD_POLLER_MAX] = {};
    bool recheck[ZMQ_FD_POLLER_MAX] = {};
    uint32_t waits = 0;
};

// Takes the sockets' descriptors; false (with zmq_errno) when one cannot be read. count is at
// most ZMQ_FD_POLLER_MAX.
bool zmq_fd_poller_init(zmq_fd_poller* self, void* const* sockets, size_t count);
// Waits at most timeout_ms (-1: no limit, 0: not at all) until a socket has input; sets
// readable[i] for each socket i with input. Returns how many have input (0 after the time-out),
// or -1 on failure (zmq_errno: EINTR for a signal, ETERM once the context is shut down).
// extra_fd, when not -1, is a plain descriptor waited on as well: *extra_in tells whether it is
// readable (it counts in the result).
int zmq_fd_poller_wait(zmq_fd_poller* self, int timeout_ms, bool* readable, int extra_fd = -1,
                       bool* extra_in = nullptr);
// The caller took every message of socket i, up to a receive that said EAGAIN: its descriptor
// tells of the next input again, so the next wait need not read its events first.
void zmq_fd_poller_drained(zmq_fd_poller* self, size_t i);
