// The main program's life after its command line: start-up, the single-instance probe, the
// main loop and the shutdown, each in a fixed order (the numbers in main_run.cpp refer to
// these lists).
//
// Start: 5 crash reports; 6 "--uninstall" and 7 the task mode, which end here; 8 the ZeroMQ
// context; 9 settings, client id, statistics; 10 the single-instance probe; 11 the child
// registry; 12 the log; 13 the clock; 14 FakerInput and Dorvik; 15 the event library; 16 the
// frame limiter; 18 libcurl, sound engine, key output, per-device key state; 19 the five
// sockets; 20 start on boot (on a thread of its own: it runs beside what follows); 21 the worker threads (device monitor, process monitor, voice
// monitor, hook thread, then the monitor client); 22 the installer tag; 23 running, the
// settings applied once; 25 the autostart folder; 26 started, server_hello to every client;
// 27 "--with-global-mute"; then the loop.
//
// Stop: 1, 2 the statistics' end events; the settings saved; 3 the child registry closed
// (the children end); 4 the fail-safe; 5 autostart records; 8 the push-to-talk keys released;
// 9 hook thread, voice monitor and settings window stopped; 11 saved again; 12 the last version check; 13
// statistics; 14 device and process monitors, devices, key state, key output, log; 15 the
// sockets; 16 event library, sound engine, libcurl; 17 the restart; 18 the context.
#pragma once

// Returns the process's exit code: 0 after a normal run, after the one-shot modes and when a
// running instance answered the probe; 1 when another program holds the IPC address. Fatal
// checks end the process with 1.
// The settings window (ui/gui.h) is started and stopped through `window`, given by the program;
// null runs without one.
struct main_window_calls {
    // Runs on the main thread before any thread uses X.
    void (*prepare)(void);
    void (*spawn)(void* zmq_ctx);
    void (*kill)(void);
};
int main_run(const main_window_calls* window);

// Start on boot's update at start-up runs on a thread of its own (step 20), beside the rest of
// the start; this waits for it to end. Anything else that changes start on boot calls it first.
void main_start_on_boot_settled(void);
