// The monitor's real outside world: the capture meter and the capture-device list, the key output
// and its route (FakerInput, Dorvik), the sound effects, the system's key state and the usage
// statistics, plus the command-line options the monitor reads.
// Only the monitor thread uses it; tests fill monitor_io with recorders instead.
#pragma once
#include "engine/monitor.h"

// A table of the real functions. send_event is left null and user zero: the thread sets them to
// its socket before creating the monitor.
monitor_io monitor_io_real(void);
// Takes "--debug-keys" and "--refresh-ext-input-on-timer" from the command line.
void monitor_io_apply_cli_options(monitor_engine* m);
