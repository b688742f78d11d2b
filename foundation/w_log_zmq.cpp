// The log's writer thread fed over "inproc://w_log_impl": each thread has its own PUSH socket.
#include <threads.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/strxcpy.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "foundation/w_log_sink.h"
#include "foundation/zmq_logged.h"
#include "platform/sleep.h"
#include "platform/thread_name.h"

#define W_LOG_ENDPOINT "inproc://w_log_impl"

enum : uint8_t { W_LOG_MSG_LINE = 0x00, W_LOG_MSG_STOP = 0x01 };

namespace {

struct w_log_writer {
    std::atomic<bool> running{false};
    void* zmq_ctx = nullptr;
    char path[2048] = {0};
    thrd_t thread{};
    std::atomic<bool> thread_done{false};
    std::atomic<bool> exit_flush_started{false};
    std::atomic<uint64_t> generation{0};  // counts the starts; a thread's socket serves one
    void* zmq_recv_socket = nullptr;
    char recv_buffer[65536];
};

w_log_writer g_writer;

std::string g_early_for_writer;  // set before the writer's thread starts, read by it

// This thread's PUSH socket to the writer, closed when the thread ends (or at deinit on the
// thread that stops the writer), so that short-lived threads leave no socket behind and the
// context can be terminated.
struct w_log_thread_socket {
    void* socket = nullptr;
    uint64_t generation = 0;
    void close() {
        if (socket) zmq_close(socket);
        socket = nullptr;
        generation = 0;
    }
    ~w_log_thread_socket() { close(); }
};

thread_local w_log_thread_socket t_socket;

// The thread's socket for the running writer's context; null when it cannot be made and this
// thread is already reporting a fatal error (the caller falls back to standard output).
void* thread_socket(void) {
    uint64_t generation = g_writer.generation.load();
    if (t_socket.socket && t_socket.generation == generation) return t_socket.socket;
    // A socket from an earlier start is connected to a writer that is gone.
    t_socket.close();
    void* zmq_write_socket = zmq_socket(g_writer.zmq_ctx, ZMQ_PUSH);
    if (!zmq_write_socket) {
        if (w_log_sink_in_fatal()) return nullptr;
        w_assert(zmq_write_socket != NULL);
    }
    int linger = 100, timeout = 100;
    zmq_setsockopt(zmq_write_socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(zmq_write_socket, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    int rc = zmq_connect(zmq_write_socket, W_LOG_ENDPOINT);
    if (rc != 0) {
        zmq_close(zmq_write_socket);
        if (w_log_sink_in_fatal()) return nullptr;
        w_assert(rc == 0);
    }
    t_socket.socket = zmq_write_socket;
    t_socket.generation = generation;
    return zmq_write_socket;
}

int recv_retrying(void* socket, void* buffer, size_t size) {
    int n;
    do {
        n = zmq_recv(socket, buffer, size, 0);
    } while (n < 0 && zmq_errno() == EINTR);
    return n;
}

bool more_frames(void* socket) {
    int more = 0;
    size_t len = sizeof more;
    return zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &len) == 0 && more;
}

int writer_main(void*) {
    w_log_sink_mark_writer_thread();
    w_log_writer& self = g_writer;
    self.zmq_recv_socket = zmq_socket(self.zmq_ctx, ZMQ_PULL);
    w_assert(self.zmq_recv_socket != NULL);
    int linger = 100;
    zmq_setsockopt(self.zmq_recv_socket, ZMQ_LINGER, &linger, sizeof linger);
    int rc = zmq_bind(self.zmq_recv_socket, W_LOG_ENDPOINT);
    w_assert(rc == 0);

    FILE* file = self.path[0] ? file_open_utf8(self.path, "wb") : nullptr;
    if (file && !g_early_for_writer.empty()) {
        fwrite(g_early_for_writer.data(), 1, g_early_for_writer.size(), file);
        fflush(file);
    }
    g_early_for_writer.clear();
    g_early_for_writer.shrink_to_fit();
    char stamp[64];
    for (;;) {
        int n = recv_retrying(self.zmq_recv_socket, self.recv_buffer, sizeof self.recv_buffer);
        if (n < 0) break;
        if (n == 0) continue;
        uint8_t type = (uint8_t)self.recv_buffer[0];
        if (type == W_LOG_MSG_LINE) {
            if (!more_frames(self.zmq_recv_socket)) continue;
            n = recv_retrying(self.zmq_recv_socket, self.recv_buffer, sizeof self.recv_buffer);
            if (n < 0) break;
            size_t len = (size_t)n < sizeof self.recv_buffer ? (size_t)n : sizeof self.recv_buffer;
            if (len < 2 || !file) continue;
            int stamp_len = w_log_timestamp(stamp, sizeof stamp);
            if (stamp_len > 0) fwrite(stamp, 1, (size_t)stamp_len, file);
            fwrite(self.recv_buffer, 1, len, file);
            fflush(file);
        } else if (type == W_LOG_MSG_STOP) {
            while (more_frames(self.zmq_recv_socket)) {
                if (recv_retrying(self.zmq_recv_socket, self.recv_buffer, sizeof self.recv_buffer) < 0) break;
            }
            break;
        }
    }
    if (file) {
        fflush(file);
        fclose(file);
    }
    // Give the endpoint up before the thread ends, so that a writer started next binds it
    // afresh and no thread connects to this closing socket.
    zmq_unbind(self.zmq_recv_socket, W_LOG_ENDPOINT);
    zmq_close(self.zmq_recv_socket);
    self.zmq_recv_socket = nullptr;
    self.thread_done.store(true);
    return 0;
}

// Before a fatal exit: stop the writer after this thread's lines and wait (a bounded time) until
// it has written them. Another thread doing the same at once only waits.
void flush_writer_for_exit(void) {
    if (!g_writer.running.load() || w_log_sink_is_writer_thread()) return;
    if (!g_writer.exit_flush_started.exchange(true)) {
        void* socket = thread_socket();
        if (socket) {
            uint8_t stop = W_LOG_MSG_STOP;
            zmq_send(socket, &stop, 1, 0);
        }
    }
    for (int i = 0; i < 200 && !g_writer.thread_done.load(); i++) platform_sleep_ms(10);
}

// A line that cannot be queued within the send time-out is lost; logging never fails.
bool send_line(const char* text, size_t len) {
    void* socket = thread_socket();
    if (!socket) return false;
    uint8_t type = W_LOG_MSG_LINE;
    byte_span parts[2] = {{&type, 1}, {reinterpret_cast<uint8_t*>(const_cast<char*>(text)), (uint64_t)len}};
    zmq_send_parts(socket, parts, 2, 0);
    return true;
}

const w_log_sink zmq_sink = {send_line, flush_writer_for_exit};

}  // namespace

void w_log_impl_init(void* zmq_ctx, const char* path) {
    if (g_writer.running.load()) return;
    w_assert(zmq_ctx != NULL);
    strxcpy(g_writer.path, path ? path : "", (int32_t)sizeof g_writer.path);
    g_writer.zmq_ctx = zmq_ctx;
    g_writer.thread_done.store(false);
    g_writer.exit_flush_started.store(false);
    g_writer.generation.fetch_add(1);
    g_early_for_writer = w_log_sink_take_early_lines();
    int rc = thrd_create(&g_writer.thread, writer_main, nullptr);
    w_assert(rc == thrd_success);
    platform_thread_name(g_writer.thread, "log");
    g_writer.running.store(true);
    w_log_sink_set(&zmq_sink);
}

void w_log_impl_deinit(void) {
    if (!g_writer.running.load()) return;
    void* socket = thread_socket();
    uint8_t stop = W_LOG_MSG_STOP;
    int rc = socket ? zmq_send(socket, &stop, 1, 0) : -1;
    w_assert(rc >= 0);
    thrd_join(g_writer.thread, nullptr);
    w_log_sink_set(nullptr);
    g_writer.running.store(false);
    t_socket.close();
}

bool w_log_impl_running(void) { return g_writer.running.load(); }

