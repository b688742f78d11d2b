// The hook thread: observes every key and mouse-button transition of the X session (XInput2 raw
// events of every device), holds back exactly the keys the settings may swallow (platform
// xi2_grab, whose own thread decides a held-back release at once from the rules engine/hooks.h
// publishes, hooks_hold_back_release), runs the hook decision (engine/hooks.h)
// for each event and publishes it as a `hook_event` ("A" + 8 bytes) on "inproc://hook-thread".
// It also supervises the raw-input child (engine/ric.h) and keeps the system-wide key state that
// platform/async_key_state answers from (fed from the master devices' raw events, so the engine's
// key tests need no server round trip). A synthetic (XTest) transition is in that state before its
// event goes out: the engine step the event wakes reads the key there.
//
// One poll() waits on: the terminate wake-up, the settings queue, the raw-event connection, the
// grab module's events, the raw-input child's ring and its process. Settings cross over as
// deep copies in an in-process queue; nothing outside the process can post to it.
#pragma once
#include <cstdint>

#include "proto/settings.pb.h"

struct hooks_io;

struct hook_thread_options {
    const char* display;   // null: DISPLAY
    bool raw_input_child;  // supervise the raw-input child (the program itself with "--ric")
    const hooks_io* io = nullptr;  // the hook decision's outside world; null: hooks_io_real()
};

// Starts the thread with the program's options (raw-input child on) and waits for it to be
// ready (at most 3000 ms). Every failure to start is fatal.
void hook_thread_spawn(void* zmq_ctx);
void hook_thread_spawn_with(void* zmq_ctx, const hook_thread_options* options);
// The program has begun to end: the raw-input child is not started again from now on (the one
// that runs is ended with the thread). Returns at once.
void hook_thread_program_ending(void);
// Signals the thread and waits at most 1000 ms for it. On its way out it lets go of every grab,
// releases every key its settings could hold but those the user holds (left to the user's
// release and the key guardian), and turns raw input off in the child.
void hook_thread_kill(void);
// Hands a deep copy of the settings to the thread. With the first, the keys its settings could
// hold are released (a crashed earlier run's), but those the user holds, and the engine hears of
// every key the user already holds as a press.
void hook_thread_configure(const morvane_settings_t* settings);
// While 0 nothing is blocked and nothing is grabbed.
void hook_thread_set_enabled(uint8_t enabled);
// The voice monitor came up or went away as the releaser of held-back keys: the grabs follow at
// once (the thread does not look on its own while the monitor sleeps without a limit).
void hook_thread_engine_changed(void);
uint8_t hook_thread_is_enabled(void);
