// The signals with which a terminal, a desktop session or a user ends a program, as a request to
// stop in order: SIGINT (Ctrl+C), SIGQUIT (Ctrl+\), SIGTERM (kill, a logout, a service manager)
// and SIGHUP (the terminal window closed, a logout that ends the terminal). The handler only
// notes the signal, and the program's loop takes the note. The signals are kept away from the
// worker threads (their waits are not cut short), so they reach the one thread that accepts them.
// A SIGHUP that the program's starter ignores (nohup) stays ignored: such a program is meant to
// outlive its terminal.
#pragma once

// Installs the handler and blocks the signals in the calling thread, so that every thread
// started from here on has them blocked too. A signal that comes now stays pending until a
// thread accepts them. Call it in main before any thread starts.
void platform_quit_signals_install(void);
// The calling thread (main, once its loop is about to run) receives the signals from now on.
void platform_quit_signals_accept_here(void);
// The first signal noted since the last call, 0 when none.
int platform_quit_signals_take(void);
// A wake-up (platform/wakeup.h) the handler signals after noting a signal, so that a loop asleep
// in poll() takes it at once; -1: none.
void platform_quit_signals_set_wakeup(int fd);
// The signal's name as users know it ("SIGHUP"); "signal <n>" for one without a name.
const char* platform_quit_signals_name(int sig);
