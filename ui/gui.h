// The settings window's thread: started by the main program's start-up (gui_spawn) and stopped
// by its shutdown (gui_kill). It learns everything from the IPC messages main forwards over
// "inproc://internal-ipc" and asks for every change with IPC messages back; it keeps its own
// settings copy, the capture-device list, the state icons of the window and the tray, and
// publishes the two shared values (app/main_state.h) every frame.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "proto/ipc.pb.h"
#include "ui/gui_state.h"

struct devices_list_entry;

// A foreground window the process monitor saw, copied out of its history.
struct gui_history_entry {
    std::string binary_name;
    std::string binary_path;
    std::string window_title;
};

// What the window reaches outside itself, so that tests can stand in for it. gui_set_world with
// null restores the defaults.
struct gui_world {
    std::vector<devices_list_entry>* (*list_devices)(void);  // devices_list_get
    void (*free_devices)(std::vector<devices_list_entry>* list);
    char* (*default_device_id)(void);       // devices_get_default_id (xfree)
    void (*first_time_setup_started)(void);  // the statistics' count
    void (*open_url)(const char* url);       // default: xdg-open with the address as its argument
    // Whether the device an output route needs (FAKER, DORVIK) was refused for lack of rights.
    bool (*route_device_refused)(uint32_t input_method);
    // The process monitor's last foreground windows, newest first (null: none known).
    void (*foreground_history)(std::vector<gui_history_entry>* out);
    // A count that moves whenever the capture endpoints may have changed (devices_change_count).
    uint64_t (*device_changes)(void);
};
void gui_set_world(const gui_world* world);
const gui_world& gui_get_world(void);

// Starts the window thread with the ZeroMQ context (main has bound "inproc://internal-ipc").
// Once; a second call while the thread runs is refused with a log line.
void gui_spawn(void* zmq_ctx);
// Asks the window thread to stop and waits for it: it ends after the frame it is drawing, so no
// frame runs on after the context and the sockets are gone. Waits up to 1000 ms, then logs and
// keeps waiting (the shutdown's fail-safe bounds the whole exit). A thread stopped for good after
// its X connection was lost is left behind (detached, with its state) at once, and the process
// ends without it. Nothing when no thread runs.
void gui_kill(void);
// Whether the window thread runs (it may end by itself, after a failed poll or without display).
bool gui_running(void);

// ---- On the window thread -----------------------------------------------------------------

// Sends one message to main: encoded length-delimited, one frame, waiting at most the socket's
// 2000 ms send time-out (logged and dropped when that fails; an encoding failure is logged and
// the message dropped).
void ipc_write(gui_state* gui, const morvane_ipc_internal_message_t* msg);
// An external request wrapped as internal member external_message.
void ipc_write_external(gui_state* gui, const morvane_ipc_message_t* msg);
// request_update_settings with the whole settings copy.
void gui_send_settings(gui_state* gui);

// Takes in a settings record from main: nothing when it equals the copy; else the copy is
// replaced, the per-group arrays follow the current profile's key groups, the device list is
// rebuilt.
void set_settings(gui_state* gui, const morvane_settings_t* settings);
// Rebuilds the capture-device list from the server's cached list and tells main the choice.
void gui_devices_init(gui_state* gui);
// Every turn of the frame loop: the device list is rebuilt when the server's list changed since
// it was last read (a microphone that comes back shows as connected once the list holds it).
void gui_follow_device_changes(gui_state* gui);
// Whether this turn draws a frame (gui_redraw_due with the window's state), and the window's own
// request for the frames that follow a change.
bool gui_frame_due(gui_state* gui);
// The tick from which a frame is due if nothing else changes (now when one is due now).
uint64_t gui_frame_due_at(gui_state* gui, uint64_t now);
void gui_want_frames(gui_state* gui);
// The start of the first-time setup: the default capture device, push-to-talk mode, view 16.
void select_default_device(gui_state* gui);

// One message from main (the table of what each member changes).
void gui_handle_internal_message(gui_state* gui, const morvane_ipc_internal_message_t* msg);

// The state icon rule applied: window and tray icon (and the kept taskbar badge) on change; once
// main's full state is there (its server_hello and its mute state).
void gui_apply_state_icon(gui_state* gui);
// ui_state and the two shared values of this frame.
void gui_update_frame_state(gui_state* gui);

// Opens a page of the web site (path such as "/changelog/") with the source and client id.
void gui_open_url(gui_state* gui, const char* path, const char* source);
// The web site's address of this build ("https://" and MORVANE_WEB_SITE), or null when none.
const char* gui_web_site(void);

// Tray menu callbacks (on the window thread, through the tray's dispatch).
struct tray_menu_entry;
void gui_tray_show_clicked(tray_menu_entry* entry);
void gui_tray_exit_clicked(tray_menu_entry* entry);

// A notice of the frame layout (kind 0 red), shown for 5000 ms.
void gui_notify(gui_state* gui, uint64_t kind, const char* text);

// The window thread's own state (null while no thread runs); for the tray and dialog callbacks.
gui_state* gui_self(void);
// Frames the window thread drew since it was spawned (a hidden or minimised window draws none).
uint64_t gui_frames_drawn(void);
// Turns of the window thread's loop since it was spawned (each a wait that ended).
uint64_t gui_loop_turns(void);
