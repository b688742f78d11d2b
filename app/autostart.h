// The autostart folder: the user's companion programs started with the main program. Every
// "*.exe" file of the folder "autostart" beside the program (or of the folder that
// "--autostart-dir" names; an absolute path stands as it is) is run directly, every "*.bat"
// file through /bin/sh, each once, with the IPC address of the settings as its only argument,
// as an argument vector, the program folder as working folder, in the child registry
// (platform/child_registry.h) so that it ends with the program. The endings are matched
// case-sensitively on the text from the last ".". "--no-autostart" turns the module off;
// "--console" lets the children write to the program's standard output and error (otherwise
// their standard files are /dev/null).
// Only what the running user (or root) alone can change is run: the folder and every folder
// above it, and each file after its links are resolved, must be owned by that user or root and
// writable by no one else, and no link on the way may be another user's in a folder others can
// write to; the resolved path is the one run. Anything else is skipped with a log line naming it
// and why.
// Main thread only.
#pragma once

#include "proto/settings.pb.h"

// Once, at start-up (a second call is fatal).
void autostart_init(void);
// Reads the folder and starts its programs, the first time only; later calls do nothing.
// settings: the record whose IPC address the programs get (a copy is kept), or null to keep
// the copy (the default address when there is none).
void autostart_spawn(const morvane_settings_t* settings);
// At shutdown, after the child registry was closed.
void autostart_deinit(void);
