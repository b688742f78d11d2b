#include "platform/x11_window.h"

#include <X11/Xlib.h>

bool x11_window_withdraw(Display* dpy, unsigned long window) {
    if (!dpy || !window) return false;
    // XWithdrawWindow unmaps the window and sends the root the synthetic UnmapNotify that tells
    // the window manager to let go of an iconified window too.
    Status ok = XWithdrawWindow(dpy, window, DefaultScreen(dpy));
    XFlush(dpy);
    return ok != 0;
}

bool x11_window_sync(Display* dpy) {
    if (!dpy) return false;
    XSync(dpy, False);
    return true;
}

int x11_window_connection_fd(Display* dpy) { return dpy ? ConnectionNumber(dpy) : -1; }

bool x11_window_events_queued(Display* dpy) { return dpy && XEventsQueued(dpy, QueuedAlready) > 0; }
