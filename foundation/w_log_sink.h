// Between the log's lines and the writer that puts them into the file: w_log_printf hands each
// finished line to the writer that runs (w_log_impl_init's over ZeroMQ in the programs, or
// w_log_queue_init's in the helper processes, which do not load ZeroMQ).
#pragma once
#include <cstddef>
#include <string>

struct w_log_sink {
    // Hands a finished line over; false when it cannot (the line goes to standard output).
    bool (*line)(const char* text, size_t len);
    // Before a fatal exit, not on the writer's thread: stops the writer after the lines this
    // thread handed over and waits (a bounded time) until they are written.
    void (*flush_for_exit)(void);
};
// The running writer (null: none; lines go to standard output).
void w_log_sink_set(const w_log_sink* sink);
// The writer's own thread: its lines go to standard output (never to itself).
void w_log_sink_mark_writer_thread(void);
bool w_log_sink_is_writer_thread(void);
// This thread reports a fatal error.
bool w_log_sink_in_fatal(void);
// The lines logged before the first writer started, handed over once (to that writer).
std::string w_log_sink_take_early_lines(void);
