// GTK's own thread: the tray icon and the file dialog are GTK objects, and only this thread
// touches GTK. Other threads hand it work through its mailbox (gtk_thread_post) and get
// results back through callbacks they pass along, which run on this thread.
#pragma once

// Starts the thread once and waits for GTK to open the display. False when GTK cannot start
// (no display); later calls give the same answer without trying again until gtk_thread_stop.
bool gtk_thread_start(void);
// Runs what was posted before, ends GTK's loop and joins the thread; a thread stopped for good
// after its X connection was lost is left behind instead (GTK does not start again). Nothing when
// not started.
void gtk_thread_stop(void);
bool gtk_thread_running(void);

// Runs fn(data) on the GTK thread, in posting order. False when the thread is not running (fn
// is then not called).
bool gtk_thread_post(void (*fn)(void* data), void* data);
