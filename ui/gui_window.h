// The settings window: its SDL window and OpenGL context, fonts and images, the start-up
// style, and what each window event does (focus, resize, close, minimise to tray, Escape
// navigation, key-binding capture, device notices, calls posted from other threads).
// Everything runs on the window thread, the thread that created the window.
#pragma once
#include <atomic>
#include <cstdint>

#include "ui/gui_state.h"

union SDL_Event;

constexpr int GUI_WINDOW_WIDTH = 680;
constexpr int GUI_WINDOW_HEIGHT = 576;

// Clear colour of every frame's background.
extern const float gui_clear_color[4];

// Escape in the normal UI state: the view it goes back to, or the view itself when Escape does
// nothing there. *clear_select_trigger is set when leaving the Select Trigger view.
uint32_t gui_escape_target(uint32_t gui_view, uint32_t ui_state, bool* clear_select_trigger);

// Minimising hides the window (to the tray) only when the settings ask for it and a tray host
// shows the icon that brings it back; otherwise it is minimised as usual.
bool gui_minimize_hides(bool minimize_to_tray, bool tray_shown);

// Starts SDL's video on this thread and creates the window "Morvane" (client area 680 x 576,
// resizable, hidden with minimized), its icon and the watch of capture endpoints. False with
// a log line when SDL or the window cannot start, and false without one when `stop` (may be
// null) is set once the video has started: the window, a call as long again, is then not made.
bool gui_window_create(gui_state* gui, bool minimized, const std::atomic<bool>* stop = nullptr);
// Stops the watch, destroys the window and SDL's video (after gui_gl_deinit); leaves the window
// as it is after a lost X connection.
void gui_window_destroy(gui_state* gui);
// Whether SDL's connection to the X server was lost: nothing more is drawn or asked of it.
bool gui_window_display_lost(const gui_state* gui);

// Sets the window's icon to the image resource (type "ICON").
void gui_window_set_icon(gui_state* gui, int resource_id);
// Shows the window again: restored when minimised, shown, raised and given the focus.
void gui_window_show(gui_state* gui);

// Runs fn(data) on the window thread at its next gui_window_pump; callable from any thread.
// False when the call could not be posted (no window system running).
bool gui_post(void (*fn)(void* data), void* data);

// The window thread's wake-up: a descriptor (-1 when none could be made) that turns readable
// when a call was posted (gui_post) or gui_window_wake was called, so that a thread that sleeps
// with nothing to draw still runs posted calls at once. Reset by gui_window_wake_consume.
int gui_window_wake_fd(void);
void gui_window_wake(void);
void gui_window_wake_consume(void);

// The window may sleep with no time limit: it is hidden or minimised, its connection to the X
// server is there and gives a descriptor to wait on, and no event waits already (in Xlib's queue
// or, for the window, in SDL's).
bool gui_window_may_sleep(gui_state* gui);
// The same whether shown or not: the window may wait for its X connection, its wake-up and main's
// messages (a shown window, until its next frame is due).
bool gui_window_may_wait(gui_state* gui);
// The X connection's descriptor (-1 when none).
int gui_window_x_fd(const gui_state* gui);

// The tray's dispatch function (tray_icon_config.dispatch): runs a chosen menu entry's
// callback on the window thread, through gui_post.
struct tray_menu_entry;
void gui_tray_dispatch(void (*callback)(tray_menu_entry*), tray_menu_entry* entry);
// The tray's host_changed function (tray_icon_config.host_changed): a window hidden to the tray
// whose tray host went away is minimised instead, through gui_post.
void gui_tray_host_changed(bool present);

// Handles every event waiting for the window: window, keyboard, text, mouse and posted calls
// (events for other parts of the program stay queued); only the posted calls after a lost X
// connection.
void gui_window_pump(gui_state* gui);
// One event (gui_window_pump calls it for each).
void gui_window_proc(gui_state* gui, const SDL_Event* event);

void set_window_active(gui_state* gui, bool active);

// The GL context with everything on it: context, size, ImGui context, fonts, images. True
// when the context was created; a later failure tears everything down again (false).
bool gui_gl_init(gui_state* gui);
// Takes a new drawable size (width, height). False when GL refuses it: everything is torn
// down, to be rebuilt by the next gui_gl_init at the last size that worked; never fatal.
bool gui_gl_resize(gui_state* gui, uint32_t width, uint32_t height);
void gui_gl_deinit(gui_state* gui);
// Called by the context's shutdown before the GL context is deleted: the window's own textures.
void gui_gl_before_context_release(void* gui);

// The start-up style of the ImGui context, then copied into default_style.
void gui_apply_startup_style(gui_state* gui);

// A frame: replays the queued input and starts ImGui's frame; then draws it into the back
// buffer (cleared to gui_clear_color) and shows it.
void gui_frame_begin(gui_state* gui, uint64_t now_ms);
void gui_frame_draw(gui_state* gui);
void gui_frame_present(gui_state* gui);
