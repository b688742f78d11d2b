// The overlay's window: a small borderless always-on-top window that never takes the focus,
// drawn every frame with ImGui on an OpenGL context: one icon for the push-to-talk state and,
// as configured, a text. Only the drawn box exists on the screen (outside it what lies below
// shows), and the box lets clicks through to the window below unless the settings unlock it
// for moving; then it can be dragged. Everything runs on the thread that made the window.
#pragma once
#include <cstdint>

#include <imgui.h>

#include "overlay/overlay_state.h"
#include "ui/render/imgui_gl.h"

struct SDL_Window;
struct _XDisplay;

constexpr int OVERLAY_WINDOW_WIDTH = 400;
constexpr int OVERLAY_WINDOW_HEIGHT = 60;

struct overlay_window {
    SDL_Window* window;
    struct _XDisplay* dpy;  // the X connection and window behind the SDL window
    unsigned long xwin;

    void* gl_context;
    ImGuiContext* imgui_ctx;
    ImFont* font;
    imgui_gl_image icons[OVERLAY_ICON_COUNT];
    ImGuiStyle saved_style;

    int32_t visible[4];  // the box the X server shows (x, y, w, h); w -1 before the first frame
    int32_t width;       // the window's width as last asked for (it grows with a long text)
    uint8_t has_cursor;  // a pointer position arrived since the drag started
    int32_t cursor[2];   // the pointer's last screen position while over or dragging the window
    uint64_t frame_tick_ms;
    overlay_view drawn;  // what the last frame showed
    uint8_t redraw;      // the window needs a frame whatever it shows (start, exposed, resized)
};

// Creates the window "Morvane Overlay" (400 x 60) at the stored position, shows it with
// nothing visible yet, sets its click-through from the settings and makes the GL context with
// fonts and icons. False (logged) when the window or the context cannot be made; missing
// fonts or icons are fatal.
bool overlay_window_create(overlay_window* self, const overlay_state* state);
void overlay_window_destroy(overlay_window* self);

// Click-through unless the settings unlock the window for moving.
void overlay_update_style(overlay_window* self, const overlay_state* state);
// Moves the window to where it is being dragged, else to the stored position.
void overlay_update_position(overlay_window* self, const overlay_state* state);
// Applies what a handled message changed (overlay_change bits).
void overlay_window_apply_changes(overlay_window* self, const overlay_state* state, uint32_t changes);

// Takes every waiting window event: a quit request ends the run; the left button on the
// window starts and ends a drag. True when a drag ended away from the stored position: the
// settings (with the new position) go to the main program.
bool overlay_window_proc(overlay_window* self, overlay_state* state);
// While dragging: moves the window after the pointer.
void overlay_drag_frame(overlay_window* self, overlay_state* state);

// Draws and shows a frame when what it shows changed since the last (overlay_view) or the window
// needs one (it was exposed, resized or restyled); true when it drew. A frame drawn through a
// software renderer costs some milliseconds: the overlay idles without any.
bool overlay_draw_if_changed(overlay_window* self, const overlay_state* state, uint64_t now_ms);
// Draws the frame for the state and shows it. Only the drawn box shows: where the box shrinks it
// goes before the frame is shown, where it grows after, so no part of the window that the frame
// does not cover is ever seen. A text wider than the window widens it, as far as the screen
// lets it; beyond that the text is cut inside the box.
void overlay_draw_frame(overlay_window* self, const overlay_state* state, uint64_t now_ms);

// The window's width for a box whose right edge lies at box_right (window coordinates): room for
// the box and a margin like the one left of it, never below OVERLAY_WINDOW_WIDTH, and no more
// than `room` (from the window's left edge to the screen's right edge) when that is larger.
int overlay_window_width_for(float box_right, int room);
