// Crash reports. A fatal-signal handler of our own (platform/crash_signal.h) writes a text
// report into the crash folder ("crashpad" in the program directory): signal, time, program
// version, the faulting thread's backtrace. Nothing is uploaded. Child processes started with
// "--cip <folder>" attach to the same folder. Set-up messages go to standard output, because
// the log writer is not running yet.
#pragma once

// Creates the crash folder when missing and installs the handler for this process. Prints
// "ERR: database NULL" when the folder cannot be made, then "ok 1" or "ok 0". True when installed.
bool crashpad_impl(const char* database_path);
// For the main program at start: nothing when "--no-crashpad" is in effect, otherwise
// crashpad_impl with "crashpad" in the program directory. True when installed.
bool crashpad_impl_start(void);
// Makes the calling process (a child started with "--cip") write its reports into the folder
// given. True when installed.
bool crashpad_impl_attach(const char* pipe_name);
// The crash folder for the children's "--cip" when the handler runs, else null.
const char* crashpad_impl_get_pipe_a(void);
