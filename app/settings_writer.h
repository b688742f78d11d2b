// Writes the settings file on a thread of its own, so that the main loop never waits on the
// disk. Only the newest record matters: a write still waiting is replaced by a newer one.
#pragma once
#include "proto/settings.pb.h"

void settings_writer_start(void);
// Hands an encoding of the record to the writer (written at once, on this thread, when the
// writer does not run).
void settings_writer_post(const morvane_settings_t* settings, const char* path);
// Finishes the write in progress and the one waiting, then stops the thread.
void settings_writer_stop(void);
