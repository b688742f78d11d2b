// The main program's state: one record, touched by the main thread only, and the few values it
// shares with other threads as plain variables (each written by one side only).
#pragma once
#include <atomic>
#include <cstdint>

#include <string>
#include <vector>

#include "app/main_ipc.h"
#include "app/main_timed.h"
#include "engine/monitor_records.h"
#include "foundation/fps_limiter.h"
#include "proto/settings.pb.h"

struct monitor_client;
struct update_check_thread;
struct update_check_result;
struct update_source;
struct updater_worker;
struct _SDL_Joystick;
struct internal_ipc;

struct main_state {
    void* zmq_ctx;
    morvane_settings_t* settings;   // owned; other threads get deep copies
    uint64_t previous_app_version;  // the version that wrote the settings file before this run
    uint8_t is_first_start;         // no earlier launch was counted in the settings file

    struct monitor_client* monitor_client;
    fps_limiter frame_limiter;
    uint64_t now_ms;
    uint64_t last_save_ms;

    void* zmq_updater_socket;
    struct ipc_server* ipc_endpoint;  // the IPC endpoint (app/ipc_server.h); null when not listening
    void* zmq_internal_ipc_socket;  // the socket of internal_ipc (app/internal_ipc.h)
    internal_ipc* internal_channel;  // main's end of the channel to the settings window
    void* zmq_monitor_socket;
    void* zmq_process_monitor_socket;

    uint8_t running;           // the loop runs while 1
    uint8_t restart;           // start the program again after the shutdown
    uint8_t restart_as_admin;
    std::string restart_requested_by;  // who asked for the restart, as the log names them
    uint8_t started;           // start-up complete
    int quit_signal;           // the signal that ended the loop (platform/quit_signals.h), 0: none
    uint8_t had_activity;      // the engine reported speech or an unmute in this run
    uint8_t joystick_input_seen;  // since the last idle check
    uint8_t is_dorvik_connected;

    // The engine's state as the monitor reports it.
    uint8_t is_muted;  // the capture endpoint
    uint8_t is_toggle_mute_global_active;
    uint8_t toggle_mute_states[MAIN_IPC_KEY_GROUPS_MAX];
    monitor_activity_states activity_states;  // the array is owned
    double current_value;                     // the latest level, linear 0 to 1
    // The engine sent a level since main last asked it for levels: before that, current_value
    // may be one from long ago (nobody wanted levels, so the engine sent none).
    uint8_t current_value_fresh;

    // Timed work.
    main_timed_state timed;  // microphone inactivity, away-from-keyboard mute
    uint64_t last_idle_check_ms;
    uint64_t last_update_check_ms;
    uint8_t last_auto_switch_allowed;

    // Updates: the running check (null when none), its latest result (owned), the updater.
    struct update_check_thread* update_check_thread;
    struct update_check_result* update_check_result;
    updater_worker* updater;
    // Where both come from: null for the built-in host and key (only tests give their own).
    const update_source* update_from;

    std::vector<_SDL_Joystick*> open_joysticks;
    uint64_t last_joystick_detect_ms;  // the last look for joysticks plugged in or out while none is open

    uint32_t sdl_event_base;  // update_check_finished_event; base + 1: devices_changed_event

    main_ipc_clients clients;
    // The settings window as the sender of requests (outside the list): its requests run on its
    // behalf, and show_window goes to it. Null while no window runs.
    ipc_client* window_request;
    // A global mute asked for at start holds the window's full state back until the engine
    // reports the endpoint muted, or until the deadline: its first frame shows the start's mute.
    uint8_t window_full_state_held;
    uint8_t window_full_state_wanted;  // the window asked while it was held
    uint64_t window_full_state_held_until_ms;
};

extern main_state g_main;

// Wakes the main loop from its wait (app/main_loop.h); any thread, and signal-safe.
void main_loop_wake(void);

// A byte another thread writes for the main loop: a store that changes it wakes the loop, which
// otherwise sleeps until something else is due.
struct main_shared_u8 {
    std::atomic<uint8_t> value;
    constexpr explicit main_shared_u8(uint8_t initial) : value(initial) {}
    uint8_t load() const { return value.load(); }
    void store(uint8_t v) { exchange(v); }
    uint8_t exchange(uint8_t v) {
        uint8_t old = value.exchange(v);
        if (old != v) main_loop_wake();
        return old;
    }
};

// Shared with other threads.
extern main_shared_u8 gui_app_enabled;                  // written by the settings window
extern main_shared_u8 gui_auto_profile_switch_allowed;  // written by the settings window
// 1 while the settings window runs (written by its thread): only then does its
// gui_auto_profile_switch_allowed rule automatic switching.
extern main_shared_u8 gui_window_running;
// 1 while the settings window is on screen (written by its thread each turn): a hidden window is
// sent no levels, which it would only wake up for.
extern main_shared_u8 gui_window_visible;
extern std::atomic<uint8_t> ipc_server_running;               // written once by main
extern std::atomic<uint64_t> last_input_tick;
extern std::atomic<uint64_t> last_physical_input_tick;
extern std::atomic<uint64_t> last_mic_activity_tick;
