// The process's log: every thread hands finished lines to one writer thread over
// "inproc://w_log_impl"; plus the program's fatal and warning checks.
#pragma once
#include <cstddef>

void w_log_impl_init(void* zmq_ctx, const char* path);
void w_log_impl_deinit(void);
bool w_log_impl_running(void);
void w_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int w_log_timestamp(char* buffer, size_t capacity);

[[noreturn]] void w_assert_impl(const char* file, int line, const char* func, const char* expr);
[[noreturn]] void w_assert_msg_impl(const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void w_warn_msg_impl(const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Position prefix of every log line: "[%s:%d] [%s] " with file name, line, function.
#define W_LOG_POS_FMT "[%s:%d] [%s] "
#define W_LOG_POS __FILE_NAME__, __LINE__, __func__

#define w_assert(cond) \
    do { \
        if (!(cond)) w_assert_impl(W_LOG_POS, #cond); \
    } while (0)
#define w_assert_msg(...) w_assert_msg_impl(W_LOG_POS, __VA_ARGS__)
#define w_warn_msg(...) w_warn_msg_impl(W_LOG_POS, __VA_ARGS__)
