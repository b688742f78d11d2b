// The process's one Xlib set-up, made before any other Xlib call: Xlib's thread support, and
// handlers that keep an X error (a refused grab, a window that went away) or a lost X server
// from ending the program the way Xlib's default handlers do.
#pragma once

struct _XDisplay;

// Receives one line of text (no line feed) for the log; may be called on any thread, with
// the failing display locked (so it must make no Xlib call).
typedef void (*platform_x11_report_fn)(const char* text);
// Called once, the first time the connection of a watched display is lost.
typedef void (*platform_x11_lost_fn)(void);

// XInitThreads, then the process-wide error and I/O error handlers. Call it first thing in
// main, before any thread starts. Handlers installed later by other modules should pass the
// errors they do not own on to the one that was there before (ours). A null report drops
// the lines. Returns false when Xlib's thread support could not be enabled.
bool platform_x11_init(platform_x11_report_fn report, platform_x11_lost_fn lost);

// Makes a lost server not end the process for this display: Xlib then marks the display
// dead and its calls fail from there on. Every module that opens a display calls this
// right after XOpenDisplay. A display lost while it has no exit handler of its own (one a
// library opened and still sets up) parks the thread that met the loss, as
// platform_x11_park_on_loss does, and the program is told of the loss: Xlib's own handler would
// end the process on the spot, without the program's shutdown.
void platform_x11_watch_display(struct _XDisplay* dpy);

// For a display that only the calling thread uses, through a library that goes on with the
// null results of a dead connection and would crash on them (SDL's and GDK's X11 code): when
// its connection is lost on this thread, the I/O error handler never returns into the library,
// and the thread waits there for the process's end. Its owner must then leave it behind
// (detached) instead of joining it; platform_x11_thread_parked tells when. Other threads and
// displays are not affected.
void platform_x11_park_on_loss(struct _XDisplay* dpy);
// Ends platform_x11_park_on_loss for a display about to be closed (its address may come back).
void platform_x11_park_on_loss_end(struct _XDisplay* dpy);
// For the calling thread, which drives X through a library that follows the null replies of a
// dead connection and then faults (GLX under SDL: a window set up or drawn while the server goes
// away): a SIGSEGV or SIGBUS on it while an X connection of the process has been lost parks it as
// platform_x11_park_on_loss does, and the program is told of the loss. Any other fault is a
// crash as before. Off again with false before the thread ends. Returns false when the thread
// could not be registered (the fault handler could not be installed, or too many threads).
bool platform_x11_park_on_fault(bool on);
// Whether this thread (its pthread_t, as std::thread::native_handle gives it) waits for good in
// the I/O error handler after its display was lost.
bool platform_x11_thread_parked(unsigned long thread);

// Whether the server connection of this display was lost. Xlib answers the next request on such a
// display with a null request buffer, which Xlib's own and its extensions' calls write through (a
// crash): every user of a display asks this before each X call, or each group of calls that does
// no input or output in between. Cheap (Xlib's own mark, read without a lock or a system call);
// true from the moment Xlib met the loss, before the handlers below have run.
bool platform_x11_display_lost(struct _XDisplay* dpy);
// Whether X calls on this display can still reach its server: not lost, and its connection not
// closed by the other end (one poll of the descriptor, no round trip: a server that has just gone
// is seen before Xlib has read from the connection). For releases on the way out, where a server
// that has gone holds nothing to release.
bool platform_x11_display_usable(struct _XDisplay* dpy);
// For a connection that only the calling thread uses and that nobody else reads (a watch on the
// server): false while the server is there; once its connection was closed by the other end, Xlib
// is made to read it (its I/O error handler runs, the program hears of the loss) and true comes
// back. One poll of the descriptor while nothing came; never waits.
bool platform_x11_server_gone(struct _XDisplay* dpy);
// Whether the connection of any watched display was lost. Libraries that kept such a display
// (GLX) then wait for ever in their exit-time clean-up: the process ends with _exit instead.
bool platform_x11_connection_lost(void);
// For a connection with an exit handler of its own, whose owner could not make its loss good (no
// new connection): the program is told of the loss as for any watched display, once.
void platform_x11_tell_lost(void);

// The same as XOpenDisplay followed by platform_x11_watch_display, made outside a toolkit's
// set-up (below). The connection is made on a thread of its own: a server that ends while it is
// made (XOpenDisplay makes requests before the display can be watched) parks that thread, and
// the caller gets null and goes on (the program is told of the loss). Null too when the server
// has not answered within PLATFORM_X11_OPEN_WAIT_MS.
constexpr int PLATFORM_X11_OPEN_WAIT_MS = 10000;
struct _XDisplay* platform_x11_open_display(const char* name);

// GDK grabs the X server while it sets itself up and, still holding the grab, puts in an X error
// handler, which takes Xlib's process-wide lock. XOpenDisplay holds that same lock while it waits
// for the server's answer to the new connection, which a grabbed server gives to nobody but the
// grabbing client: a connection opened on another thread meanwhile froze the whole display for
// good (every client of it, the window manager's too). The toolkit's thread brackets its set-up
// with these; connections wait for the end of the set-up before they are opened. Either side
// waits at most PLATFORM_X11_SETUP_GATE_WAIT_MS for the other (a thread that holds it may have
// been parked with a lost display) and then goes on.
constexpr int PLATFORM_X11_SETUP_GATE_WAIT_MS = 5000;
void platform_x11_toolkit_setup_begin(void);
void platform_x11_toolkit_setup_end(void);
// XCloseDisplay, except for a display whose server connection was lost: Xlib can hang in
// closing such a display, so it is left as it is (the process is about to end anyway).
void platform_x11_close_display(struct _XDisplay* dpy);
// For a connection its owner gives up while the display lives on (the server dropped it alone,
// or it went while it was set up): closed as platform_x11_close_display closes it while it can
// still reach its server. Otherwise the Display is left as it is and never used again (Xlib can
// hang in closing it), but its descriptor is closed: hung up for good and still naming the X
// server as its peer, it would make the fault handler's look at the process's X connections
// (platform_x11_park_on_fault) take any later crash for a lost display.
void platform_x11_give_up_display(struct _XDisplay* dpy);
