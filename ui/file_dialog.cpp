/*
 * Shows GTK's file chooser on the GTK thread for a caller on another thread.
 * file_dialog_open_audio claims the single dialog slot (dialog_open) and posts show_dialog with a
 * heap dialog_request. show_dialog builds, parents and presents the chooser. on_response destroys
 * it and hands the name to finish, which shapes it with file_dialog_result, frees the slot, calls
 * done and deletes the request. parent_window may be set from any thread and is read when a dialog
 * is shown.
 */
#include "ui/file_dialog.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ui/gtk_thread.h"

namespace {

// Carries a request to the GTK thread; after a successful post it is deleted in finish.
struct dialog_request {
    size_t buffer_size;
    file_dialog_done_fn done;
    void* ctx;
};

// Set by the one caller that wins the swap in file_dialog_open_audio, cleared in finish or after a
// failed post, so only one dialog is open at a time.
std::atomic<bool> dialog_open{false};
std::atomic<unsigned long> parent_window{0};
GtkWidget* shown_dialog = nullptr;  // the open dialog (GTK thread)

bool path_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void finish(dialog_request* req, const char* chosen) {
    // At least one byte, so buffer.data() is valid even for a size of 0. file_dialog_result still
    // gets the caller's size, so a size of 0 never fits and gives not ok.
    std::vector<char> buffer(req->buffer_size > 0 ? req->buffer_size : 1, '\0');
    bool ok = file_dialog_result(chosen, "wav", path_exists, buffer.data(), req->buffer_size);
    // Cleared before done runs, so the callback may ask for a new dialog at once.
    dialog_open = false;
    // The path points into this local buffer and is valid only during the call.
    req->done(req->ctx, ok, ok ? buffer.data() : nullptr);
    delete req;
}

void on_response(GtkDialog* dialog, gint response, gpointer p) {
    auto* req = static_cast<dialog_request*>(p);
    gchar* chosen = nullptr;
    // Any other response, such as Cancel or closing the window, leaves chosen null, which finish
    // reports as not ok.
    if (response == GTK_RESPONSE_ACCEPT) chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(dialog));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    gdk_display_sync(display);  // gone from the screen before the caller hears of it
    shown_dialog = nullptr;
    finish(req, chosen);
    // Freed only after finish has copied the name into its own buffer.
    g_free(chosen);
}

// The dialog belongs to the parent window (WM_TRANSIENT_FOR): the window manager keeps it in
// front of it. Call after the dialog is realised, before it is shown.
void set_parent(GtkWidget* dialog, unsigned long parent) {
    GdkDisplay* display = gtk_widget_get_display(dialog);
    GdkWindow* own = gtk_widget_get_window(dialog);
    // Without a parent, a realised window or an X11 display, the dialog is shown unparented.
    if (!parent || !own || !GDK_IS_X11_DISPLAY(display)) return;
    gdk_x11_display_error_trap_push(display);  // the parent may be gone by now
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, parent);
    if (foreign) {
        gdk_window_set_transient_for(own, foreign);
        g_object_unref(foreign);
    }
    gdk_x11_display_error_trap_pop_ignored(display);
}

// In front and focused, with a time the window manager takes as the user's own request.
void present(GtkWidget* dialog) {
    GdkWindow* own = gtk_widget_get_window(dialog);
    // Off X11 there is no server time to ask for, so GDK_CURRENT_TIME is used.
    guint32 time = own && GDK_IS_X11_WINDOW(own) ? gdk_x11_get_server_time(own) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(dialog), time);
}

void show_dialog(void* p) {
    auto* req = static_cast<dialog_request*>(p);
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Open", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    // Pressing Enter in the name field accepts.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);  // file-system paths only
    GtkFileFilter* audio = gtk_file_filter_new();
    gtk_file_filter_set_name(audio, "Audio Files (*.mp3, *.wav)");
    gtk_file_filter_add_pattern(audio, "*.mp3");
    gtk_file_filter_add_pattern(audio, "*.wav");
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All Files (*.*)");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, audio);
    gtk_file_chooser_add_filter(chooser, all);
    // The audio filter is the one in effect when the dialog opens.
    gtk_file_chooser_set_filter(chooser, audio);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), req);
    gtk_widget_realize(dialog);
    set_parent(dialog, parent_window.load());
    // Recorded before presenting, so raise_dialog from a refused second request can bring this
    // dialog forward.
    shown_dialog = dialog;
    present(dialog);
}

void raise_dialog(void*) {
    // Null once on_response has run; then there is nothing to raise.
    if (shown_dialog) present(shown_dialog);
}

}  // namespace

bool file_dialog_result(const char* chosen, const char* default_ext, bool (*exists)(const char* path), char* buffer,
                        size_t buffer_size) {
    // A cancel (null) and an empty name both give false.
    if (!chosen || !*chosen) return false;
    std::string path = chosen;
    const char* base = strrchr(chosen, '/');
    base = base ? base + 1 : chosen;
    // Only the last component is checked for a dot. "/home/a.b/take" becomes "/home/a.b/take.wav"
    // when no such file exists, while "tune.mp3" or an existing "notes" is kept as given.
    if (default_ext && *default_ext && !strchr(base, '.') && !exists(chosen)) {
        path += ".";
        path += default_ext;
    }
    // The terminator needs room too: a 9-character path needs buffer_size 10 or more. buffer is
    // written only after this check.
    if (path.size() + 1 > buffer_size) return false;
    memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

void file_dialog_set_parent(unsigned long x_window) { parent_window.store(x_window); }

bool file_dialog_open_audio(size_t buffer_size, file_dialog_done_fn done, void* ctx) {
    if (!gtk_thread_start()) return false;
    bool expected = false;
    // Only a swap from false to true claims the slot, so two callers racing here cannot both open
    // a dialog.
    if (!dialog_open.compare_exchange_strong(expected, true)) {
        gtk_thread_post(raise_dialog, nullptr);  // one at a time: the open one comes to the front
        return false;
    }
    auto* req = new dialog_request{buffer_size, done, ctx};
    // A request that is never posted never reaches finish, so it is freed here and the slot is
    // released.
    if (!gtk_thread_post(show_dialog, req)) {
        delete req;
        dialog_open = false;
        return false;
    }
    return true;
}
