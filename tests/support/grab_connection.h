// The real program's grab connection (the X connection its hook thread grabs the push-to-talk
// keys on): the client that owns the 1x1 window with the grab-time property, and the X server
// dropping that connection alone, as a client kill does (`xkill -id` on that window).
#pragma once
#include <chrono>
#include <thread>

#include "tests/support/synthetic_connection.h"
// Xlib after the project's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace grab_connection {

// The grab connection's window (a child of the root with the grab-time property); 0 when there
// is none (no program runs, or its grab connection is not made yet). One program at a time.
inline Window window(Display* dpy) {
    const Atom time_atom = XInternAtom(dpy, "MORVANE_GRAB_TIME", True);
    if (time_atom == None) return 0;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return 0;
    // A window may go between the list and the look at it.
    XSync(dpy, False);
    XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window found = 0;
    for (unsigned i = 0; i < count && !found; i++) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, children[i], time_atom, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                               &data) == Success &&
            type != None)
            found = children[i];
        if (data) XFree(data);
    }
    if (children) XFree(children);
    XSync(dpy, False);
    XSetErrorHandler(before);
    return found;
}

// Waits (bounded) for the grab connection's window; 0 when none came. (A new connection may get
// the resource numbers of the one the server dropped: its window can have the same number.)
inline Window wait_for_window(Display* dpy, int wait_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (const Window w = window(dpy)) return w;
        if (std::chrono::steady_clock::now() >= end) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The server drops the client that owns the grab connection's window (its window is gone when
// this returns); false when there was none or the server refused.
inline bool kill(Display* dpy, Window w) { return w != 0 && synthetic_connection::kill(dpy, (unsigned long)w); }

}  // namespace grab_connection
