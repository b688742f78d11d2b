// GTK's own thread: the tray icon and the file dialog are GTK objects, and only this thread
// touches GTK. Other threads hand it work through its mailbox (gtk_thread_post) and get
// results back through callbacks they pass along, which run on this thread.
#pragma once

// Starts the thread once and waits for GTK to open the display. False when GTK cannot start
// (no display); later calls give the same answer without trying again until gtk_thread_stop.
bool gtk_thread_start(void);
// Call on the main thread before any thread uses X. GDK puts in process-wide X handlers of its
// own once, the first time it sets up its X11 display type, and its I/O error handler ends the
// process at once, on a connection lost on any display, whatever thread meets it. This sets the
// type up now and puts the process's handlers back, so that GDK's I/O error handler is never in
// place while X is in use; GDK's X error handler is put in place when GTK starts, as before.
void gtk_thread_prepare(void);
// Runs what was posted before, ends GTK's loop and joins the thread; a thread stopped for good
// after its X connection was lost is left behind instead (GTK does not start again). Nothing when
// not started.
void gtk_thread_stop(void);
bool gtk_thread_running(void);

// Runs fn(data) on the GTK thread, in posting order. False when the thread is not running (fn
// is then not called).
bool gtk_thread_post(void (*fn)(void* data), void* data);
