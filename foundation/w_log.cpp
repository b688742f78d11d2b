#include "foundation/w_log.h"

#include <threads.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/strxcpy.h"
#include "core/sxprintf.h"
#include "foundation/util.h"
#include "foundation/zmq_logged.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/sleep.h"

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
    void* zmq_recv_socket = nullptr;
    char recv_buffer[65536];
};

w_log_writer g_writer;

// This thread's PUSH socket to the writer, closed when the thread ends (or at deinit on the
// thread that stops the writer), so that short-lived threads leave no socket behind and the
// context can be terminated.
struct w_log_thread_socket {
    void* socket = nullptr;
    void* ctx = nullptr;
    void close() {
        if (socket) zmq_close(socket);
        socket = nullptr;
        ctx = nullptr;
    }
    ~w_log_thread_socket() { close(); }
};

thread_local w_log_thread_socket t_socket;
thread_local char t_format_buffer[65536];
thread_local bool t_is_writer = false;
thread_local bool t_in_fatal = false;

// The thread's socket for the running writer's context; null when it cannot be made and this
// thread is already reporting a fatal error (the caller falls back to standard output).
void* thread_socket(void) {
    void* ctx = g_writer.zmq_ctx;
    if (t_socket.socket && t_socket.ctx == ctx) return t_socket.socket;
    t_socket.close();
    void* zmq_write_socket = zmq_socket(ctx, ZMQ_PUSH);
    if (!zmq_write_socket) {
        if (t_in_fatal) return nullptr;
        w_assert(zmq_write_socket != NULL);
    }
    int linger = 100, timeout = 100;
    zmq_setsockopt(zmq_write_socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(zmq_write_socket, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    int rc = zmq_connect(zmq_write_socket, W_LOG_ENDPOINT);
    if (rc != 0) {
        zmq_close(zmq_write_socket);
        if (t_in_fatal) return nullptr;
        w_assert(rc == 0);
    }
    t_socket.socket = zmq_write_socket;
    t_socket.ctx = ctx;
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
    t_is_writer = true;
    w_log_writer& self = g_writer;
    self.zmq_recv_socket = zmq_socket(self.zmq_ctx, ZMQ_PULL);
    w_assert(self.zmq_recv_socket != NULL);
    int linger = 100;
    zmq_setsockopt(self.zmq_recv_socket, ZMQ_LINGER, &linger, sizeof linger);
    int rc = zmq_bind(self.zmq_recv_socket, W_LOG_ENDPOINT);
    w_assert(rc == 0);

    FILE* file = self.path[0] ? fopen(self.path, "wb") : nullptr;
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
    zmq_close(self.zmq_recv_socket);
    self.zmq_recv_socket = nullptr;
    self.thread_done.store(true);
    return 0;
}

// Before a fatal exit: stop the writer after this thread's lines and wait (a bounded time) until
// it has written them. Another thread doing the same at once only waits.
void flush_writer_for_exit(void) {
    if (!g_writer.running.load() || t_is_writer) return;
    if (!g_writer.exit_flush_started.exchange(true)) {
        void* socket = thread_socket();
        if (socket) {
            uint8_t stop = W_LOG_MSG_STOP;
            zmq_send(socket, &stop, 1, 0);
        }
    }
    for (int i = 0; i < 200 && !g_writer.thread_done.load(); i++) platform_sleep_ms(10);
}

void write_stderr_line(const char* file, int line, const char* func, const char* form, const char* text) {
    fprintf(stderr, form, file, line, func, text);
    fflush(stderr);
}

[[noreturn]] void fatal(const char* file, int line, const char* func, const char* form, const char* text) {
    t_in_fatal = true;
    w_log_printf(form, file, line, func, text);
    write_stderr_line(file, line, func, form, text);
    flush_writer_for_exit();
    platform_message_box("Error", text, PLATFORM_MESSAGE_BOX_ERROR);
    fflush(stdout);
    _exit(1);
}

void format_message(char* text, size_t size, const char* file, int line, const char* func, const char* format,
                    va_list args) {
    int pos = sxprintf(text, size, W_LOG_POS_FMT, file, line, func);
    if (pos >= 0 && (size_t)pos < size) vsxprintf(text + pos, size - (size_t)pos, format, args);
}

}  // namespace

void w_log_impl_init(void* zmq_ctx, const char* path) {
    if (g_writer.running.load()) return;
    w_assert(zmq_ctx != NULL);
    strxcpy(g_writer.path, path ? path : "", (int32_t)sizeof g_writer.path);
    g_writer.zmq_ctx = zmq_ctx;
    g_writer.thread_done.store(false);
    g_writer.exit_flush_started.store(false);
    int rc = thrd_create(&g_writer.thread, writer_main, nullptr);
    w_assert(rc == thrd_success);
    g_writer.running.store(true);
}

void w_log_impl_deinit(void) {
    if (!g_writer.running.load()) return;
    void* socket = thread_socket();
    uint8_t stop = W_LOG_MSG_STOP;
    int rc = socket ? zmq_send(socket, &stop, 1, 0) : -1;
    w_assert(rc >= 0);
    thrd_join(g_writer.thread, nullptr);
    g_writer.running.store(false);
    t_socket.close();
}

bool w_log_impl_running(void) { return g_writer.running.load(); }

void w_log_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int len = vsnprintf(t_format_buffer, sizeof t_format_buffer, format, args);
    va_end(args);
    if (len < 0) {
        len = 0;
        t_format_buffer[0] = '\0';
    }
    if ((size_t)len > sizeof t_format_buffer - 1) len = (int)(sizeof t_format_buffer - 1);

    if (g_writer.running.load() && !t_is_writer) {
        void* socket = thread_socket();
        if (socket) {
            uint8_t type = W_LOG_MSG_LINE;
            byte_span parts[2] = {{&type, 1}, {reinterpret_cast<uint8_t*>(t_format_buffer), (uint64_t)len}};
            // A line that cannot be queued within the send time-out is lost; logging never fails.
            zmq_send_parts(socket, parts, 2, 0);
            return;
        }
    }
    fwrite(t_format_buffer, 1, (size_t)len, stdout);
    fflush(stdout);
}

int w_log_timestamp_at(char* buffer, size_t capacity, const timespec* utc) {
    w_assert(buffer != NULL);
    w_assert(capacity > 0);
    buffer[0] = '\0';
    if (!utc) return 0;
    time_t seconds = utc->tv_sec;
    long micros = (utc->tv_nsec + 500) / 1000;
    if (micros >= 1000000) {
        seconds += 1;
        micros = 0;
    }
    struct tm cal;
    if (!gmtime_r(&seconds, &cal)) return 0;
    int len = snprintf(buffer, capacity, "%04d-%02d-%02dT%02d:%02d:%02d.%06d%c%02d:%02d%s", cal.tm_year + 1900,
                       cal.tm_mon + 1, cal.tm_mday, cal.tm_hour, cal.tm_min, cal.tm_sec, (int)micros, '+', 0, 0, " ");
    if (len < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return len;
}

int w_log_timestamp(char* buffer, size_t capacity) {
    timespec now{};
    bool ok = platform_clock_utc(&now);
    return w_log_timestamp_at(buffer, capacity, ok ? &now : nullptr);
}

void w_assert_impl(const char* file, int line, const char* func, const char* expr) {
    char text[1024];
    sxprintf(text, sizeof text, "[%s:%d] [%s] ASSERTION FAILED: %s", file, line, func, expr);
    fatal(file, line, func, "[%s:%d] [%s] [ERROR] %s\n", text);
}

void w_assert_msg_impl(const char* file, int line, const char* func, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    format_message(text, sizeof text, file, line, func, format, args);
    va_end(args);
    fatal(file, line, func, "[%s:%d] [%s] [ERROR] ASSERTION FAILED: %s\n", text);
}

void w_warn_msg_impl(const char* file, int line, const char* func, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    format_message(text, sizeof text, file, line, func, format, args);
    va_end(args);
    w_log_printf("[%s:%d] [%s] [WARN] ASSERTION FAILED: %s\n", file, line, func, text);
    platform_message_box("Warning", text, PLATFORM_MESSAGE_BOX_WARNING);
}
