// Wake-ups between threads and processes: a counter in the kernel (eventfd) that poll() reports
// readable while it is signalled. Reading it resets it, so it behaves like an auto-reset event;
// several signals before a read wake the reader once. A descriptor can be handed to a child
// process. Nothing here logs.
#pragma once

// A new wake-up (non-blocking, closed on exec), not signalled. Returns the descriptor, or -1
// with *error set.
int platform_wakeup_create(int* error);

// Signals the wake-up. Returns 0 or an error number.
int platform_wakeup_signal(int fd);

// Resets the wake-up without waiting. True when it was signalled.
bool platform_wakeup_consume(int fd);

// Whether fd is an open wake-up descriptor (as made by platform_wakeup_create, possibly in
// another process).
bool platform_wakeup_is_valid(int fd);

// Closes fd; -1 is ignored.
void platform_wakeup_close(int fd);
