// Fatal-signal handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP or SIGSYS it writes
// a text report (product, version, signal, time, process and thread, the faulting thread's
// backtrace, the memory map) into a folder, then lets the signal end the process as usual.
// Report files are named "crash-<unix ms>-<pid>.txt".
#pragma once

// Installs the handler for the whole process, writing into report_dir (which must exist; it is
// opened now so that the handler needs no path work). The texts are copied (each cut at 127
// bytes). May be called again to point the handler at another folder. Returns 0 or an errno value.
int crash_signal_install(const char* report_dir, const char* product, const char* version);

// Gives the calling thread its own signal stack, so that a stack overflow on it can still be
// reported. crash_signal_install does this for the thread that calls it. Returns 0 or an errno value.
int crash_signal_prepare_thread(void);

// Called first by the handler on SIGSEGV or SIGBUS, on the faulting thread, with the signal. A
// hook that takes the fault does not return (the thread stays in it); one that returns leaves the
// fault to the handler as usual. It may make async-signal-safe calls only. Installs the handler
// if crash_signal_install has not (reports are then written nowhere). A null hook removes it.
typedef void (*crash_signal_fault_hook)(int sig);
int crash_signal_set_fault_hook(crash_signal_fault_hook hook);
