/*
 * Wraps ZeroMQ send and receive calls so that failures other than EAGAIN are logged with the
 * caller's position. It also keeps a per-thread list of sockets that sends went through, so
 * zmq_fd_poller knows whose events to read afresh. Sends note their socket before calling ZeroMQ;
 * receives note nothing. The list lasts until zmq_thread_ops_clear, which the poller calls at init
 * and at each wait.
 */
#include "foundation/zmq_logged.h"

#include <zmq.h>

#include <cerrno>

namespace {
// Holds up to NOTED_MAX distinct sockets per thread. A seventeenth sets overflow, after which
// every socket counts as noted until the next clear, so none is skipped.
constexpr size_t NOTED_MAX = 16;
struct noted_sockets {
    void* sockets[NOTED_MAX];
    size_t count;
    bool overflow;
};
thread_local noted_sockets t_noted = {};
}  // namespace

// Duplicates are skipped, so the list fills only after sixteen different sockets, however many
// sends each gets.
void zmq_thread_ops_note(void* socket) {
    noted_sockets& n = t_noted;
    for (size_t i = 0; i < n.count; i++)
        if (n.sockets[i] == socket) return;
    if (n.count < NOTED_MAX) n.sockets[n.count++] = socket;
    else n.overflow = true;
}

bool zmq_thread_ops_noted(void* socket) {
    const noted_sockets& n = t_noted;
    if (n.overflow) return true;
    for (size_t i = 0; i < n.count; i++)
        if (n.sockets[i] == socket) return true;
    return false;
}

void zmq_thread_ops_clear(void) { t_noted = {}; }

// The error is read before logging, because logging runs other calls in between, and it is written
// back to errno afterwards.
static void log_failure(const char* what, const char* file, int line, const char* func) {
    int err = zmq_errno();
    if (err == EAGAIN) return;
    w_log_printf("[%s:%d] [%s] %s (%d, %s)\n", file, line, func, what, err, zmq_strerror(err));
    errno = err;  // the caller may still look at the failure
}

int zmq_send_logged(void* socket, const void* data, size_t size, int flags, const char* file, int line,
                    const char* func) {
    zmq_thread_ops_note(socket);
    int rc = zmq_send(socket, data, size, flags);
    if (rc < 0) log_failure("zmq_send_failed", file, line, func);
    return rc;
}

int zmq_recv_logged(void* socket, void* buffer, size_t size, int flags, const char* file, int line,
                    const char* func) {
    int rc = zmq_recv(socket, buffer, size, flags);
    if (rc < 0) log_failure("zmq_recv_failed", file, line, func);
    return rc;
}

int zmq_msg_recv_logged(void* msg, void* socket, int flags, const char* file, int line, const char* func) {
    int rc = zmq_msg_recv(static_cast<zmq_msg_t*>(msg), socket, flags);
    if (rc < 0) log_failure("zmq_msg_recv failed", file, line, func);
    return rc;
}

int zmq_send_parts(void* socket, const byte_span* parts, size_t count, int flags) {
    return zmq_send_parts_with(zmq_send, socket, parts, count, flags);
}

// Every part but the last gets ZMQ_SNDMORE, and the last has it cleared even if the caller passed
// it, so the message is always closed. For example, three parts of 1, 5 and 0 bytes return 6.
int zmq_send_parts_with(zmq_send_fn send, void* socket, const byte_span* parts, size_t count, int flags) {
    zmq_thread_ops_note(socket);
    int total = 0;
    for (size_t i = 0; i < count; i++) {
        int part_flags = i + 1 < count ? (flags | ZMQ_SNDMORE) : (flags & ~ZMQ_SNDMORE);
        int rc = send(socket, parts[i].data, (size_t)parts[i].size, part_flags);
        if (rc < 0) return rc;
        total += rc;
    }
    return total;
}

int zmq_send_parts_logged(void* socket, const byte_span* parts, size_t count, int flags, const char* file, int line,
                          const char* func) {
    int rc = zmq_send_parts(socket, parts, count, flags);
    if (rc < 0) log_failure("zmq_send_parts failed", file, line, func);
    return rc;
}
