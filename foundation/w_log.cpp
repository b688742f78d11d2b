/*
 * Formats each log line into a per-thread buffer and routes it. The installed sink takes it when
 * this thread is not the writer; otherwise it goes to standard output. Lines from before the
 * writer's first start are also kept in memory for the head of the log file, and
 * w_log_sink_take_early_lines closes that store once and hands its text over. Failed assertions
 * log their text, repeat it on standard error, flush the sink, show an error box and exit;
 * warnings log and show a box.
 */
#include "foundation/w_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/sxprintf.h"
#include "core/xmalloc.h"
#include "foundation/w_log_sink.h"
#include "platform/clock.h"
#include "platform/message_box.h"

namespace {

// Lines logged before the writer first starts (the settings load, the single-instance probe)
// go to standard output and are kept here, stamped when they were logged; the first start
// writes them at the head of its file. Kept up to a bound; the lines past it are only counted.
constexpr size_t W_LOG_EARLY_MAX_BYTES = 256u << 10;
struct w_log_early_lines {
    std::mutex lock;
    bool open = true;  // until the writer's first start
    std::string text;
    size_t dropped = 0;
};
w_log_early_lines g_early;
std::atomic<bool> g_early_echo{true};

// True while the writer has not started yet (the line is then one for the head of the log, kept
// or counted as dropped).
bool keep_early_line(const char* line, size_t len) {
    std::lock_guard<std::mutex> guard(g_early.lock);
    // After the first take the store is closed, and every line then goes its normal way.
    if (!g_early.open) return false;
    if (len < 2) return true;  // the writer drops such texts too
    char stamp[64];
    int stamp_len = w_log_timestamp(stamp, sizeof stamp);
    // A line that would push the store past 256 KiB is only counted in dropped; a later, shorter
    // line may still fit.
    if (g_early.text.size() + (size_t)stamp_len + len > W_LOG_EARLY_MAX_BYTES) {
        g_early.dropped++;
        return true;
    }
    g_early.text.append(stamp, (size_t)(stamp_len > 0 ? stamp_len : 0));
    g_early.text.append(line, len);
    // Every stored line ends in a line feed, so the head of the log keeps one entry per line.
    if (line[len - 1] != '\n') g_early.text += '\n';
    return true;
}

}  // namespace

std::string w_log_sink_take_early_lines(void) {
    std::lock_guard<std::mutex> guard(g_early.lock);
    std::string out;
    if (!g_early.open) return out;
    // Only the first call gets the text; it also closes the store, so later calls return an empty
    // string.
    g_early.open = false;
    out.swap(g_early.text);
    if (g_early.dropped) {
        char note[128];
        // The note gives the number of dropped early lines and points to standard output when they
        // were echoed there.
        int n = sxprintf(note, sizeof note, "[w_log.cpp] %zu earlier lines not kept%s\n", g_early.dropped,
                         g_early_echo.load() ? " (see standard output)" : "");
        if (n > 0) out.append(note, (size_t)n);
    }
    return out;
}

namespace {

// This thread's format buffer, made on its first log call (kept out of the static thread-local
// block, which every thread of the process would carry, logging or not).
constexpr size_t W_LOG_FORMAT_BUFFER_SIZE = 65536;
struct w_log_thread_buffer {
    char* data = nullptr;
    // Allocated on the first log call of a thread and freed by the thread_local destructor when
    // that thread ends.
    char* get() {
        if (!data) data = static_cast<char*>(xmalloc(W_LOG_FORMAT_BUFFER_SIZE));
        return data;
    }
    ~w_log_thread_buffer() {
        xfree(data);
        data = nullptr;
    }
};
thread_local w_log_thread_buffer t_format_buffer;
// Set on the writer thread so that its own log calls never go back into the sink or the early
// store.
thread_local bool t_is_writer = false;
thread_local bool t_in_fatal = false;
std::atomic<const w_log_sink*> g_sink{nullptr};

void write_stderr_line(const char* file, int line, const char* func, const char* form, const char* text) {
    fprintf(stderr, form, file, line, func, text);
    fflush(stderr);
}

// Marks the thread first so the sink can see the fatal path. The sink is flushed before the
// message box, which waits for the user, and _exit(1) then leaves without running atexit handlers
// or static destructors.
[[noreturn]] void fatal(const char* file, int line, const char* func, const char* form, const char* text) {
    t_in_fatal = true;
    w_log_printf(form, file, line, func, text);
    write_stderr_line(file, line, func, form, text);
    w_log_end_before_exit();
    platform_message_box("Error", text, PLATFORM_MESSAGE_BOX_ERROR);
    fflush(stdout);
    _exit(1);
}

void format_message(char* text, size_t size, const char* file, int line, const char* func, const char* format,
                    va_list args) {
    int pos = sxprintf(text, size, W_LOG_POS_FMT, file, line, func);
    // The message is appended only when the position prefix fit into text.
    if (pos >= 0 && (size_t)pos < size) vsxprintf(text + pos, size - (size_t)pos, format, args);
}

}  // namespace

void w_log_sink_set(const w_log_sink* sink) { g_sink.store(sink); }
void w_log_sink_mark_writer_thread(void) { t_is_writer = true; }
bool w_log_sink_is_writer_thread(void) { return t_is_writer; }
bool w_log_sink_in_fatal(void) { return t_in_fatal; }

void w_log_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* buffer = t_format_buffer.get();
    int len = vsnprintf(buffer, W_LOG_FORMAT_BUFFER_SIZE, format, args);
    va_end(args);
    // A formatting error logs an empty line.
    if (len < 0) {
        len = 0;
        buffer[0] = '\0';
    }
    // vsnprintf reports the full would-be length, so a message over 64 KiB is capped to what the
    // buffer holds.
    if ((size_t)len > W_LOG_FORMAT_BUFFER_SIZE - 1) len = (int)(W_LOG_FORMAT_BUFFER_SIZE - 1);

    const w_log_sink* sink = g_sink.load();
    // A sink that accepts the line ends the call; when it returns false, the line falls through to
    // the early store and standard output.
    if (sink && !t_is_writer && sink->line(buffer, (size_t)len)) return;
    const bool kept = !t_is_writer && keep_early_line(buffer, (size_t)len);
    // A kept early line still echoes to standard output unless early echo was turned off; a line
    // not kept always goes there.
    if (kept && !g_early_echo.load()) return;
    fwrite(buffer, 1, (size_t)len, stdout);
    fflush(stdout);
}

void w_log_set_early_echo(bool on) { g_early_echo.store(on); }

void w_log_end_before_exit(void) {
    const w_log_sink* sink = g_sink.load();
    if (sink && !t_is_writer) sink->flush_for_exit();
}

int w_log_timestamp_at(char* buffer, size_t capacity, const timespec* utc) {
    w_assert(buffer != NULL);
    w_assert(capacity > 0);
    buffer[0] = '\0';
    if (!utc) return 0;
    time_t seconds = utc->tv_sec;
    // Rounds nanoseconds to the nearest microsecond and carries into the seconds. For example,
    // 999999600 ns gives 1000000 µs, so one second is added and micros becomes 0.
    long micros = (utc->tv_nsec + 500) / 1000;
    if (micros >= 1000000) {
        seconds += 1;
        micros = 0;
    }
    struct tm cal;
    if (!gmtime_r(&seconds, &cal)) return 0;
    // Always written as UTC with a +00:00 offset, followed by a blank that separates the stamp
    // from the line.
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
