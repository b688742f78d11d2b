/*
 * Carries out the overlay window operations with Xlib and the SHAPE extension. Each call first
 * checks its display and window, then sends its requests and flushes them. The bounding shape sets
 * the drawn part and the input shape sets the clicking part, and the two are set apart from each
 * other. Pointer events are copied out of raw XEvents into a plain struct, so callers need no Xlib
 * headers.
 */
#include "platform/x11_overlay_window.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

bool x11_overlay_set_visible_rect(Display* dpy, unsigned long window, int x, int y, int w, int h, bool cut_corners) {
    if (!dpy || !window) return false;
    // r[0] starts as the whole rectangle, with a negative width or height clamped to 0.
    XRectangle r[3] = {{short(x), short(y), (unsigned short)(w > 0 ? w : 0), (unsigned short)(h > 0 ? h : 0)}};
    // A count of 0 sets an empty bounding shape, so nothing of the window shows.
    int count = (w > 0 && h > 0) ? 1 : 0;
    // Both sides must exceed 2 so that w - 2 and h - 2 stay positive. For example, 10x4 at (0,0)
    // gives (1,0,8,1), (0,1,10,2) and (1,3,8,1).
    if (count && cut_corners && w > 2 && h > 2) {
        // The top row and the bottom row without their end pixels, and the rows between whole.
        r[0] = {short(x + 1), short(y), (unsigned short)(w - 2), 1};
        r[1] = {short(x), short(y + 1), (unsigned short)w, (unsigned short)(h - 2)};
        r[2] = {short(x + 1), short(y + h - 1), (unsigned short)(w - 2), 1};
        count = 3;
    }
    // The rectangles come in rising y and none share a row, which the YXBanded ordering needs.
    XShapeCombineRectangles(dpy, window, ShapeBounding, 0, 0, r, count, ShapeSet, YXBanded);
    XFlush(dpy);
    return true;
}

bool x11_overlay_set_click_through(Display* dpy, unsigned long window, bool passthrough) {
    if (!dpy || !window) return false;
    if (passthrough) {
        // An empty rectangle list gives an empty input shape: no pixel of the window takes pointer
        // events.
        XShapeCombineRectangles(dpy, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    } else {
        XShapeCombineMask(dpy, window, ShapeInput, 0, 0, None, ShapeSet);  // back to the whole window
    }
    XFlush(dpy);
    return true;
}

bool x11_overlay_bypass_window_manager(Display* dpy, unsigned long window) {
    if (!dpy || !window) return false;
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    XChangeWindowAttributes(dpy, window, CWOverrideRedirect, &attributes);
    XFlush(dpy);
    return true;
}

bool x11_overlay_move(Display* dpy, unsigned long window, int x, int y) {
    if (!dpy || !window) return false;
    XMoveWindow(dpy, window, x, y);
    XRaiseWindow(dpy, window);
    XFlush(dpy);
    return true;
}

bool x11_overlay_resize(Display* dpy, unsigned long window, int w, int h) {
    if (!dpy || !window || w <= 0 || h <= 0) return false;
    XResizeWindow(dpy, window, unsigned(w), unsigned(h));
    XFlush(dpy);
    return true;
}

bool x11_overlay_grab_pointer(Display* dpy, unsigned long window) {
    if (!dpy || !window) return false;
    const unsigned mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    // With owner_events False, every event in the mask is reported to this window wherever the
    // pointer is.
    return XGrabPointer(dpy, window, False, mask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
}

void x11_overlay_release_pointer(Display* dpy) {
    if (!dpy) return;
    XUngrabPointer(dpy, CurrentTime);
    XFlush(dpy);
}

x11_pointer_event x11_overlay_pointer_event(const void* xevent) {
    x11_pointer_event out = {};
    const XEvent* e = static_cast<const XEvent*>(xevent);
    // A null event gives kind X11_POINTER_NONE and all fields zero.
    if (!e) return out;
    switch (e->type) {
        case ButtonPress:
        case ButtonRelease:
            out.kind = e->type == ButtonPress ? X11_POINTER_PRESS : X11_POINTER_RELEASE;
            out.button = e->xbutton.button;
            out.root_x = e->xbutton.x_root;
            out.root_y = e->xbutton.y_root;
            // The state is read from before the event: a left press reads false, and a left
            // release reads true.
            out.left_held = (e->xbutton.state & Button1Mask) != 0;
            break;
        case MotionNotify:
            out.kind = X11_POINTER_MOTION;
            out.root_x = e->xmotion.x_root;
            out.root_y = e->xmotion.y_root;
            out.left_held = (e->xmotion.state & Button1Mask) != 0;
            break;
        default: break;
    }
    return out;
}
