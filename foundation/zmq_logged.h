// ZeroMQ send and receive calls that log every failure (but "nothing to do now", EAGAIN) with
// the caller's source position. Call them through the upper-case macros, which pass it.
#pragma once
#include <cstddef>

#include "foundation/util.h"
#include "foundation/w_log.h"

int zmq_send_logged(void* socket, const void* data, size_t size, int flags, const char* file, int line,
                    const char* func);
int zmq_recv_logged(void* socket, void* buffer, size_t size, int flags, const char* file, int line,
                    const char* func);
// Receives one whole frame into `msg` (an initialised zmq_msg_t), whatever its size.
int zmq_msg_recv_logged(void* msg, void* socket, int flags, const char* file, int line, const char* func);

// Sends count parts as one message: ZMQ_SNDMORE on every part but the last. Stops at the
// first failing part (the parts before it stay sent) and returns its result; else the sum of
// the bytes sent (0 for count 0).
int zmq_send_parts(void* socket, const byte_span* parts, size_t count, int flags);
// The same over any send call of zmq_send's shape (tests give a fake one).
typedef int (*zmq_send_fn)(void* socket, const void* data, size_t size, int flags);
int zmq_send_parts_with(zmq_send_fn send, void* socket, const byte_span* parts, size_t count, int flags);
int zmq_send_parts_logged(void* socket, const byte_span* parts, size_t count, int flags, const char* file, int line,
                          const char* func);

// Notes, per thread, the sockets on which a call may have taken the pending input notice (sends
// through the functions above, and what zmq_thread_ops_note is called for: raw sends, reads of
// ZMQ_EVENTS). zmq_fd_poller reads those sockets' events afresh.
void zmq_thread_ops_note(void* socket);
// Whether the socket was noted on this thread since the last clear (true for every socket once
// more were noted than the list holds).
bool zmq_thread_ops_noted(void* socket);
void zmq_thread_ops_clear(void);

#define ZMQ_SEND_LOGGED(socket, data, size, flags) zmq_send_logged((socket), (data), (size), (flags), W_LOG_POS)
#define ZMQ_RECV_LOGGED(socket, buffer, size, flags) zmq_recv_logged((socket), (buffer), (size), (flags), W_LOG_POS)
#define ZMQ_MSG_RECV_LOGGED(msg, socket, flags) zmq_msg_recv_logged((msg), (socket), (flags), W_LOG_POS)
#define ZMQ_SEND_PARTS_LOGGED(socket, parts, count, flags) \
    zmq_send_parts_logged((socket), (parts), (count), (flags), W_LOG_POS)
