// A manual-reset event between threads that poll() can wait on (an eventfd that stays readable
// once set), and a bounded wait for it together with one other descriptor.
#pragma once
#include <cstdint>

struct platform_event {
    int fd;  // -1 when none
};

// A new event, not set. Returns 0, or an error number (then ev->fd is -1).
int platform_event_create(platform_event* ev);
// Closes the event; an event that was never created (fd -1) is ignored.
void platform_event_destroy(platform_event* ev);
// Sets the event; it stays set (every later wait returns at once).
void platform_event_set(const platform_event* ev);
bool platform_event_is_set(const platform_event* ev);

enum : uint32_t {
    PLATFORM_WAIT_EVENT = 1u << 0,  // the event is set
    PLATFORM_WAIT_FD = 1u << 1,     // the other descriptor is readable, hung up or in error
};
// Waits up to timeout_ms until the event is set or `fd` (ignored when negative) has something
// to read. Returns the PLATFORM_WAIT_* bits that hold, 0 when the time ran out.
uint32_t platform_event_wait(const platform_event* ev, int fd, uint32_t timeout_ms);
