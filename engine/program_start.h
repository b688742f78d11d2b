// The first steps of every start of the program's executables (the program and its helper).
#pragma once
#include "foundation/cli_args.h"
#include "platform/x11_setup.h"

// In this order: SIGPIPE ignored (a write to a connection whose peer went away, an X server or a
// client, fails with EPIPE where it is made), Xlib's handling of a lost server (before any other Xlib call, on any thread;
// on_lost hears of a loss), the key guardian's mode (never returns), the random seed, the
// command line, the working folder (files named without a folder, the logs and the settings,
// lie beside the program) and the raw-input child's mode (never returns). Returns the command
// line for the rest of the start.
const cli_args* program_start_common(int argc, char** argv, platform_x11_lost_fn on_lost);
