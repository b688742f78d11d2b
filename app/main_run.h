// The main program's life after its command line: start-up, the single-instance probe, the
// main loop and the shutdown, each in its fixed order.
#pragma once

// Returns the process's exit code: 0 after a normal run and when a running instance answered
// the probe, 1 when another program holds the IPC address. Fatal checks end the process with 1.
int main_run(void);
