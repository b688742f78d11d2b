// SIGINT and SIGTERM as a request to stop in order: the handler only notes the signal, and the
// program's loop takes the note. The signals are kept away from the worker threads (their
// waits are not cut short), so they reach the one thread that accepts them.
#pragma once

// Installs the handler and blocks both signals in the calling thread, so that every thread
// started from here on has them blocked too. A signal that comes now stays pending until a
// thread accepts them. Call it in main before any thread starts.
void platform_quit_signals_install(void);
// The calling thread (main, once its loop is about to run) receives the signals from now on.
void platform_quit_signals_accept_here(void);
// The first signal noted since the last call (SIGINT or SIGTERM), 0 when none.
int platform_quit_signals_take(void);
// A wake-up (platform/wakeup.h) the handler signals after noting a signal, so that a loop asleep
// in poll() takes it at once; -1: none.
void platform_quit_signals_set_wakeup(int fd);
