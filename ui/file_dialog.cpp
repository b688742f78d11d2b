#include "ui/file_dialog.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ui/gtk_thread.h"

namespace {

struct dialog_request {
    size_t buffer_size;
    file_dialog_done_fn done;
    void* ctx;
};

std::atomic<bool> dialog_open{false};

bool path_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void finish(dialog_request* req, const char* chosen) {
    std::vector<char> buffer(req->buffer_size > 0 ? req->buffer_size : 1, '\0');
    bool ok = file_dialog_result(chosen, "wav", path_exists, buffer.data(), req->buffer_size);
    dialog_open = false;
    req->done(req->ctx, ok, ok ? buffer.data() : nullptr);
    delete req;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer p) {
    auto* req = static_cast<dialog_request*>(p);
    gchar* chosen = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    g_object_unref(dialog);
    finish(req, chosen);
    g_free(chosen);
}

void show_dialog(void* p) {
    auto* req = static_cast<dialog_request*>(p);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("Open", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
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
    gtk_file_chooser_set_filter(chooser, audio);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), req);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

bool file_dialog_result(const char* chosen, const char* default_ext, bool (*exists)(const char* path), char* buffer,
                        size_t buffer_size) {
    if (!chosen || !*chosen) return false;
    std::string path = chosen;
    const char* base = strrchr(chosen, '/');
    base = base ? base + 1 : chosen;
    if (default_ext && *default_ext && !strchr(base, '.') && !exists(chosen)) {
        path += ".";
        path += default_ext;
    }
    if (path.size() + 1 > buffer_size) return false;
    memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

bool file_dialog_open_audio(size_t buffer_size, file_dialog_done_fn done, void* ctx) {
    if (!gtk_thread_start()) return false;
    bool expected = false;
    if (!dialog_open.compare_exchange_strong(expected, true)) return false;
    auto* req = new dialog_request{buffer_size, done, ctx};
    if (!gtk_thread_post(show_dialog, req)) {
        delete req;
        dialog_open = false;
        return false;
    }
    return true;
}
