// Small X11 window operations that SDL does not offer.
#pragma once

struct _XDisplay;  // Xlib's Display

// Takes a top-level window off the screen entirely (ICCCM withdrawn state), also when the
// window manager holds it iconified: mapping it again shows it as a normal window.
bool x11_window_withdraw(struct _XDisplay* dpy, unsigned long window);
// Waits until the X server has handled every request sent so far and every event it sent
// before lies in the connection's queue (a round trip). False without a display.
bool x11_window_sync(struct _XDisplay* dpy);

// The descriptor of the connection, for a thread that waits for the server's events with poll()
// beside other descriptors; -1 for no display.
int x11_window_connection_fd(struct _XDisplay* dpy);
// Whether Xlib holds events it already read from the connection (poll() on the descriptor does
// not see those): the waiter takes them before it sleeps.
bool x11_window_events_queued(struct _XDisplay* dpy);
