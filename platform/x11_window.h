// Small X11 window operations that SDL does not offer.
#pragma once

struct _XDisplay;  // Xlib's Display

// Takes a top-level window off the screen entirely (ICCCM withdrawn state), also when the
// window manager holds it iconified: mapping it again shows it as a normal window.
bool x11_window_withdraw(struct _XDisplay* dpy, unsigned long window);
