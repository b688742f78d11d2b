// The main program's state: one record, touched by the main thread only, and the few values it
// shares with other threads as plain variables (each written by one side only).
#pragma once
#include <atomic>
#include <cstdint>

#include "app/main_ipc.h"
#include "foundation/fps_limiter.h"
#include "proto/settings.pb.h"

struct monitor_client;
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
    void* zmq_ipc_socket;
    void* zmq_internal_ipc_socket;  // the socket of internal_ipc (app/internal_ipc.h)
    internal_ipc* internal_channel;  // main's end of the channel to the settings window
    void* zmq_monitor_socket;
    void* zmq_process_monitor_socket;

    uint8_t running;           // the loop runs while 1
    uint8_t restart;           // start the program again after the shutdown
    uint8_t restart_as_admin;
    uint8_t started;           // start-up complete
    uint8_t had_activity;      // the engine reported speech or an unmute in this run
    uint8_t is_muted;          // the capture endpoint is muted (monitor events)

    uint32_t sdl_event_base;  // update_check_finished_event; base + 1: devices_changed_event

    main_ipc_clients clients;
    // The settings window as the sender of requests (outside the list): its requests run on its
    // behalf, and show_window goes to it. Null while no window runs.
    ipc_client* window_request;
};

extern main_state g_main;

// Shared with other threads.
extern std::atomic<uint8_t> gui_app_enabled;                  // written by the settings window
extern std::atomic<uint8_t> gui_auto_profile_switch_allowed;  // written by the settings window
extern std::atomic<uint8_t> ipc_server_running;               // written once by main
extern std::atomic<uint64_t> last_input_tick;
extern std::atomic<uint64_t> last_physical_input_tick;
extern std::atomic<uint64_t> last_mic_activity_tick;
