// The main loop: between start-up and shutdown it sleeps until a socket has input, another thread
// wakes it or timed work is due, and then turns (at most one turn every 8 ms). Each turn drains the five
// sockets that have input (updater, IPC endpoint, settings window, voice monitor, process
// monitor) and the event library's queue, passes the settings window's wishes on to the
// engine, and runs the timed work: statistics, the 60 s save, automatic profile switching, the
// hourly update check and, every 333 ms, the idle, microphone-inactivity and away checks.
#pragma once
#include <cstdint>

#include "engine/monitor_records.h"

inline constexpr uint64_t MAIN_SAVE_INTERVAL_MS = 60000;
inline constexpr uint64_t MAIN_UPDATE_CHECK_INTERVAL_MS = 3600000;
// How long the settings window's first state waits for the global mute asked for at start.
inline constexpr uint64_t MAIN_START_MUTE_WAIT_MS = 2000;
// A profile's safe interval is never below this.
inline constexpr uint32_t MAIN_SAFE_INTERVAL_MIN_MS = 100;
// While no joystick is open the event library looks for new ones this often, not every turn
// (each look asks the device manager, two system calls).
inline constexpr uint64_t MAIN_JOYSTICK_DETECT_INTERVAL_MS = 250;
// Messages the settings window has not taken yet are offered again this often.
inline constexpr uint64_t MAIN_OUTBOX_RETRY_MS = 20;

// Turns while `running` is 1.
void main_loop_run(void);
// One turn: asleep until something is there or due (main_loop_wait), paced to the frame (at most
// one turn per 8 ms), then main_loop_turn_at with the clock.
void main_loop_turn(void);
// Waits until a socket has input, main_loop_wake is called (a shared value changed, a thread
// pushed an event, a quit was asked for) or the next timed work is due (main_loop_wait_ms).
void main_loop_wait(void);
// How long the loop may sleep from now_ms: until the next save, update check, idle check, look
// for joysticks, release of the window's held state or retry of the window's outbox; 0 while a
// joystick is open (polled input) or work is left for the next turn; -1 for no limit.
int main_loop_wait_ms(uint64_t now_ms);
// One turn's work at now_ms, without pacing.
void main_loop_turn_at(uint64_t now_ms);

// Asks the loop to end at its next turn, as a quit request does. Any thread, and signal-safe.
void main_request_quit(void);

// The program's own connection to the X server, which the loop looks at with its idle checks
// (one poll, no round trip): once the server has gone, the loss is reported and the loop ends
// in order. Null stops the watch. Returns the connection watched before (the caller's to close).
struct _XDisplay* main_loop_watch_display(struct _XDisplay* dpy);

// Folds the statistics into the settings and writes the settings file (waits for the disk:
// start-up and shutdown only; the loop's save goes through the settings writer). True when the
// file was written.
bool main_save_settings(void);

// One event of the voice monitor (its activity array then belongs to main).
void main_on_monitor_event(const monitor_event* ev);

// The update check when an hour passed since the last one and none runs.
void main_update_check_if_due(void);

// The event library's events for main: its own two user events, joystick events and quit;
// window, keyboard and mouse events stay for the settings window.
void main_drain_sdl_events(void);

// The five sockets were made anew (the loop's poller takes them afresh).
void main_loop_sockets_changed(void);

// Lets go of what the loop holds at shutdown: the open joysticks and the activity array.
void main_loop_deinit(void);
