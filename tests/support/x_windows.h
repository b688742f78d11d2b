// Top-level windows of the test desktop seen from outside: found by title, mapped or not, and
// asked to close as the window manager's close button does.
#pragma once
#include <X11/Xlib.h>

#include <cstring>

namespace x_windows {

// Ignores X errors: other clients' windows come and go while the tree is searched.
inline void ignore_errors() {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

// The first window below `w` (itself included) titled `name`, or 0.
inline Window find_named(Display* dpy, Window w, const char* name) {
    char* title = nullptr;
    if (XFetchName(dpy, w, &title) && title) {
        bool match = strcmp(title, name) == 0;
        XFree(title);
        if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = find_named(dpy, children[i], name);
        if (children) XFree(children);
    }
    return found;
}

inline bool viewable(Display* dpy, Window w) {
    XWindowAttributes a;
    return w && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
}

// WM_DELETE_WINDOW, as the window manager's close button sends it.
inline void send_close(Display* dpy, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
}

}  // namespace x_windows
