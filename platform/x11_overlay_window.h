// X11 operations for a small indicator window over other programs: kept away from the window
// manager (no frame, no focus, no taskbar entry, placed exactly where asked and stacked above
// the managed windows), which part of it is drawn and which part takes clicks (SHAPE
// extension), moving it, and the pointer's screen position from its events. Nothing here
// waits for the X server.
#pragma once

struct _XDisplay;  // Xlib's Display

// Only the rectangle (window coordinates) is drawn; outside it the window does not exist and
// what lies below shows, with or without a compositor. A width or height of 0 hides all. With
// cut_corners the rectangle's four corner pixels are left out too (a box drawn with rounded
// corners does not cover them).
bool x11_overlay_set_visible_rect(struct _XDisplay* dpy, unsigned long window, int x, int y, int w, int h,
                                  bool cut_corners = false);

// Click-through: with passthrough no part of the window takes pointer events (they reach the
// window below); without, the drawn part takes them.
bool x11_overlay_set_click_through(struct _XDisplay* dpy, unsigned long window, bool passthrough);

// Keeps the window manager out (override-redirect): a window manager's frame would take the
// clicks the window lets through, and the focus. Call before the window is mapped.
bool x11_overlay_bypass_window_manager(struct _XDisplay* dpy, unsigned long window);

// Moves the top-left corner to the screen position and raises the window above the others.
bool x11_overlay_move(struct _XDisplay* dpy, unsigned long window, int x, int y);

// While the window is dragged: every pointer event (motion and buttons, wherever the pointer
// goes) comes to the window, also once the pointer has left it before the window followed.
// False when another client holds the pointer (the button's own grab then still carries the
// drag as far as it goes). x11_overlay_release_pointer ends it.
bool x11_overlay_grab_pointer(struct _XDisplay* dpy, unsigned long window);
void x11_overlay_release_pointer(struct _XDisplay* dpy);

// Changes the window's size (its top-left corner stays).
bool x11_overlay_resize(struct _XDisplay* dpy, unsigned long window, int w, int h);

// A pointer event of the X server, read from the XEvent it came in.
enum x11_pointer_kind {
    X11_POINTER_NONE = 0,  // not a pointer event
    X11_POINTER_PRESS = 1,
    X11_POINTER_RELEASE = 2,
    X11_POINTER_MOTION = 3,
};
struct x11_pointer_event {
    x11_pointer_kind kind;
    unsigned button;     // 1 left, 2 middle, 3 right (press and release)
    int root_x, root_y;  // screen position of the pointer
    bool left_held;      // the left button was held before the event
};
x11_pointer_event x11_overlay_pointer_event(const void* xevent);
