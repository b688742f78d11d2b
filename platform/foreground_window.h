// The desktop's foreground window as the window manager announces it: the root window's
// _NET_ACTIVE_WINDOW, the window's title (_NET_WM_NAME, else WM_NAME) and the id of the process
// that owns it (_NET_WM_PID, else the X-Resource extension's client ids).
//
// One connection to the X server per watcher, used by one thread at a time. X errors (a window
// that vanished between two requests) come back per request and read as missing values. Nothing
// here logs.
#pragma once
#include <cstddef>
#include <cstdint>

// Titles are cut to this many characters; the buffer holds them in UTF-8 with a terminator.
inline constexpr size_t PLATFORM_FOREGROUND_TITLE_MAX_CHARS = 1023;
inline constexpr size_t PLATFORM_FOREGROUND_TITLE_SIZE = PLATFORM_FOREGROUND_TITLE_MAX_CHARS * 4 + 1;

struct platform_foreground;

struct platform_foreground_window {
    uint32_t window;  // X window id; 0: no window has the focus
    uint32_t pid;     // 0 when unknown
    size_t title_length;  // bytes
    char title[PLATFORM_FOREGROUND_TITLE_SIZE];  // UTF-8, terminated; empty when it has none
};

// Connects to the display (null: $DISPLAY) and starts watching the active-window property.
// Null when there is no display to connect to.
platform_foreground* platform_foreground_open(const char* display_name);
void platform_foreground_close(platform_foreground* fg);  // null is ignored

// A descriptor that becomes readable when the server sent something (then call
// platform_foreground_take_events); -1 once the connection is lost.
int platform_foreground_fd(const platform_foreground* fg);

// Handles everything the server sent without waiting. True when the active window changed since
// the last call.
bool platform_foreground_take_events(platform_foreground* fg);

// Reads the foreground window into *out (overwritten). False when the connection is lost; a
// desktop without a focused window (or whose active window no longer exists) gives true with
// window 0.
bool platform_foreground_read(platform_foreground* fg, platform_foreground_window* out);

// Turns a title as a window stores it into terminated UTF-8 of at most
// PLATFORM_FOREGROUND_TITLE_MAX_CHARS characters: Latin-1 bytes (a STRING property) are
// converted, and in UTF-8 input every invalid byte becomes U+FFFD. Returns the bytes written;
// out_size must be at least PLATFORM_FOREGROUND_TITLE_SIZE.
size_t platform_foreground_title_to_utf8(const void* bytes, size_t size, bool latin1, char* out, size_t out_size);
