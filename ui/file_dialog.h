// The open-file dialog for a sound file of the user's own: GTK's file chooser on the GTK thread,
// kept in front of the settings window (transient for it). Asking never blocks the caller: the
// request is posted and the result arrives later through a callback.
#pragma once
#include <cstddef>

// Called once per request on the GTK thread: ok with the chosen path (UTF-8), or not ok (null
// path) when the dialog was cancelled or the path does not fit the caller's buffer. Hand the
// result to your own thread (gui_post) before touching your state.
typedef void (*file_dialog_done_fn)(void* ctx, bool ok, const char* path);

// The X window the dialogs belong to (the settings window): they stay in front of it and the
// window manager treats them as its dialogs. 0: none. Any thread.
void file_dialog_set_parent(unsigned long x_window);

// Opens the dialog: the filters "Audio Files (*.mp3, *.wav)" (chosen at start) and
// "All Files (*.*)", local files only, a typed name without an extension gets ".wav". The
// chosen path must fit buffer_size bytes with its terminator. False (done is not called) when
// GTK cannot run or a dialog is already open; an open one is then brought to the front.
bool file_dialog_open_audio(size_t buffer_size, file_dialog_done_fn done, void* ctx);

// The result rules: chosen null (cancelled) gives false; a path whose last component has no
// extension and that does not exist (exists tells) gets default_ext appended; a path that then
// does not fit buffer_size bytes with its terminator gives false. True with the path in buffer;
// buffer is untouched on false.
bool file_dialog_result(const char* chosen, const char* default_ext, bool (*exists)(const char* path), char* buffer,
                        size_t buffer_size);
