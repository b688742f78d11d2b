#include "foundation/zmq_fd_poller.h"

#include <poll.h>
#include <zmq.h>

#include <cerrno>

#include "foundation/w_log.h"
#include "platform/clock.h"
#include "foundation/zmq_logged.h"

namespace {

// The socket's input as ZeroMQ sees it now (this reads its mailbox): 1, 0, or -1 on failure.
int has_input(void* socket) {
    int events = 0;
    size_t len = sizeof events;
    if (zmq_getsockopt(socket, ZMQ_EVENTS, &events, &len) != 0) return -1;
    return (events & ZMQ_POLLIN) ? 1 : 0;
}

}  // namespace

bool zmq_fd_poller_init(zmq_fd_poller* self, void* const* sockets, size_t count) {
    w_assert(count <= ZMQ_FD_POLLER_MAX);
    *self = zmq_fd_poller{};
    for (size_t i = 0; i < count; i++) {
        int fd = -1;
        size_t len = sizeof fd;
        if (zmq_getsockopt(sockets[i], ZMQ_FD, &fd, &len) != 0) return false;
        self->sockets[i] = sockets[i];
        self->fds[i] = fd;
        self->recheck[i] = true;  // input may have come before
    }
    self->count = count;
    zmq_thread_ops_clear();
    return true;
}

int zmq_fd_poller_wait(zmq_fd_poller* self, int timeout_ms, bool* readable, int extra_fd, bool* extra_in) {
    const size_t n = self->count;
    bool all = ++self->waits >= zmq_fd_poller::RECHECK_EVERY;
    if (all) self->waits = 0;
    int found = 0;
    for (size_t i = 0; i < n; i++) {
        readable[i] = false;
        if (!all && !self->recheck[i] && !zmq_thread_ops_noted(self->sockets[i])) continue;
        self->recheck[i] = false;
        int in = has_input(self->sockets[i]);
        if (in < 0) return -1;
        if (in) {
            readable[i] = true;
            found++;
        }
    }
    zmq_thread_ops_clear();
    pollfd fds[ZMQ_FD_POLLER_MAX + 1];
    for (size_t i = 0; i < n; i++) fds[i] = {self->fds[i], POLLIN, 0};
    size_t polled = n;
    if (extra_fd >= 0) fds[polled++] = {extra_fd, POLLIN, 0};
    if (extra_in) *extra_in = false;
    const uint64_t deadline = timeout_ms > 0 ? platform_ticks_ms() + (uint64_t)timeout_ms : 0;
    for (;;) {
        int rc = poll(fds, (nfds_t)polled, found ? 0 : timeout_ms);
        if (rc < 0) return -1;  // errno holds why (EINTR for a signal); zmq_errno reads it
        if (extra_fd >= 0 && (fds[n].revents & POLLIN)) {
            if (extra_in) *extra_in = true;
            found++;
        }
        for (size_t i = 0; i < n && rc > 0; i++) {
            if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP)) || readable[i]) continue;
            int in = has_input(self->sockets[i]);
            if (in < 0) return -1;
            if (in) {
                readable[i] = true;
                found++;
            }
        }
        // A descriptor that woke the wait for something else than input (a socket's other
        // business): the rest of the time is waited, as zmq_poll does.
        if (found || rc == 0 || timeout_ms == 0) break;
        if (timeout_ms > 0) {
            uint64_t now = platform_ticks_ms();
            if (now >= deadline) break;
            timeout_ms = (int)(deadline - now);
        }
    }
    // What the caller does with a readable socket may leave input behind.
    for (size_t i = 0; i < n; i++)
        if (readable[i]) self->recheck[i] = true;
    return found;
}

void zmq_fd_poller_drained(zmq_fd_poller* self, size_t i) {
    if (i < self->count) self->recheck[i] = false;
}
