// The user's last input on the X display (keyboard, pointer, any device, synthetic input too),
// from the screen-saver extension's idle time. A thread of its own asks the server every
// PLATFORM_IDLE_POLL_MS and keeps the answer, so readers never wait on the server.
#pragma once
#include <cstdint>

// The main loop reads it every 333 ms; asking more often would only wake the thread.
inline constexpr uint32_t PLATFORM_IDLE_POLL_MS = 333;

// Starts the watcher on the display (null: $DISPLAY). False when there is no display or it has
// no screen-saver extension; the last input then stays unknown.
bool platform_idle_watch_start(const char* display_name);
// Stops the watcher (waits for its thread, at most one poll).
void platform_idle_watch_stop(void);

// The low 32 bits of platform_ticks_ms() at the last input, in the manner of a 32-bit tick
// that wraps every 49.7 days. False while it is unknown (no watcher, no answer yet).
bool platform_idle_last_input_32(uint32_t* out);
