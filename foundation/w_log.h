// The process's log: every thread hands finished lines to one writer thread over
// "inproc://w_log_impl", which stamps them with the UTC time and writes them to the log file;
// plus the program's fatal and warning checks.
#pragma once
#include <cstddef>
#include <ctime>

// Starts the writer (once; a second call while it runs does nothing). path null or empty: the
// writer runs and drops every line. The file is truncated.
void w_log_impl_init(void* zmq_ctx, const char* path);
// Stops the writer after the lines this thread queued before, and closes this thread's socket.
void w_log_impl_deinit(void);
bool w_log_impl_running(void);
// The same writer fed through a queue, for a process that does not load ZeroMQ (the helper
// processes): started once, it runs until the process ends. path null or empty: lines are dropped.
void w_log_queue_init(const char* path);

// Logs one line (printf-style; the caller puts the position prefix and the line feed into the
// format). Before init and after deinit the text goes to standard output; the lines logged
// before the first init are also kept (stamped when logged, up to a bound) and written at the
// head of the first file, so that what happened before the log opened is in the log too.
void w_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether the lines logged before the first writer starts also go to standard output (they are
// kept for the head of the log in any case). On at first, as one-shot modes and helpers want it;
// a program that tells its terminal what matters in lines of its own turns it off.
void w_log_set_early_echo(bool on);

// For a process about to end by itself (exit, not a return through its shutdown): the lines this
// thread logged are written before this returns (the writer stops; a bounded wait).
void w_log_end_before_exit(void);

// The timestamp "YYYY-MM-DDThh:mm:ss.uuuuuu+00:00 " of now, or of the given UTC time.
// Returns its length; 0 (and an empty text) when the clock or the calendar conversion fails.
int w_log_timestamp(char* buffer, size_t capacity);
int w_log_timestamp_at(char* buffer, size_t capacity, const timespec* utc);

[[noreturn]] void w_assert_impl(const char* file, int line, const char* func, const char* expr);
[[noreturn]] void w_assert_msg_impl(const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void w_warn_msg_impl(const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Position prefix of every log line: "[%s:%d] [%s] " with file name, line, function.
#define W_LOG_POS_FMT "[%s:%d] [%s] "
#define W_LOG_POS __FILE_NAME__, __LINE__, __func__

// Fatal checks: log the failure (and write it to standard error), make sure the writer has put
// it on disk, show it in a box titled "Error" and end the process with exit code 1.
#define w_assert(cond) \
    do { \
        if (!(cond)) w_assert_impl(W_LOG_POS, #cond); \
    } while (0)
#define w_assert_msg(...) w_assert_msg_impl(W_LOG_POS, __VA_ARGS__)
// Warning: logs, shows a box titled "Warning" and goes on.
#define w_warn_msg(...) w_warn_msg_impl(W_LOG_POS, __VA_ARGS__)
