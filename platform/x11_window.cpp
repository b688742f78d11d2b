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
