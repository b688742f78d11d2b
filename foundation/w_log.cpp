// First cut: lines go to standard output until the writer thread exists.
#include "foundation/w_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/sxprintf.h"

static std::atomic<bool> g_running{false};

void w_log_impl_init(void*, const char*) {}
void w_log_impl_deinit(void) {}
bool w_log_impl_running(void) { return g_running.load(); }

void w_log_printf(const char* format, ...) {
    static thread_local char buf[65536];
    va_list args;
    va_start(args, format);
    int len = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (len < 0) return;
    if (len > 65535) len = 65535;
    fwrite(buf, 1, (size_t)len, stdout);
    fflush(stdout);
}

int w_log_timestamp(char* buffer, size_t capacity) {
    if (capacity) buffer[0] = 0;
    return 0;
}

void w_assert_impl(const char* file, int line, const char* func, const char* expr) {
    char text[1024];
    sxprintf(text, sizeof text, "[%s:%d] [%s] ASSERTION FAILED: %s", file, line, func, expr);
    fprintf(stderr, "%s\n", text);
    exit(1);
}

void w_assert_msg_impl(const char* file, int line, const char* func, const char* format, ...) {
    char text[1024];
    int pos = sxprintf(text, sizeof text, "[%s:%d] [%s] ", file, line, func);
    va_list args;
    va_start(args, format);
    if (pos >= 0 && (size_t)pos < sizeof text) vsxprintf(text + pos, sizeof text - pos, format, args);
    va_end(args);
    fprintf(stderr, "%s\n", text);
    exit(1);
}

void w_warn_msg_impl(const char* file, int line, const char* func, const char* format, ...) {
    char text[1024];
    int pos = sxprintf(text, sizeof text, "[%s:%d] [%s] ", file, line, func);
    va_list args;
    va_start(args, format);
    if (pos >= 0 && (size_t)pos < sizeof text) vsxprintf(text + pos, sizeof text - pos, format, args);
    va_end(args);
    fprintf(stderr, "%s\n", text);
}
