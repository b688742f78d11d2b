#include "ui/tray.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "foundation/w_log.h"
#include "ui/gtk_thread.h"

namespace {

// The menu as the caller's table gave it, copied for the GTK thread.
struct menu_node {
    std::string text;
    bool separator = false;
    bool disabled = false;
    bool checked = false;
    tray_menu_entry* entry = nullptr;
    uint32_t id = 0;
    std::vector<menu_node> children;

    bool operator==(const menu_node&) const = default;
};

// Everything tray_icon_update hands over, so that the caller may change its config afterwards.
struct tray_snapshot {
    int icon_kind = TRAY_ICON_FILE;
    std::string icon_path;
    tray_icon_image image{};
    std::string tooltip;
    std::vector<menu_node> menu;
    void (*dispatch)(void (*)(tray_menu_entry*), tray_menu_entry*) = nullptr;
    void (*host_changed)(bool present) = nullptr;
};

uint32_t build_nodes(tray_menu_entry* m, uint32_t id, std::vector<menu_node>* out) {
    for (; m && m->text; ++m, ++id) {
        menu_node n;
        n.entry = m;
        n.text = m->text;
        n.separator = strcmp(m->text, "-") == 0;
        n.disabled = m->disabled != 0;
        n.checked = m->checked != 0;
        if (!n.separator && m->submenu) id = build_nodes(m->submenu, id, &n.children);
        n.id = id;
        out->push_back(std::move(n));
    }
    return id;
}

void flatten(const std::vector<menu_node>& nodes, std::vector<tray_menu_id>* out) {
    for (const menu_node& n : nodes) {
        flatten(n.children, out);
        out->push_back({n.id, n.entry});
    }
}

// Caller's side.
struct caller_state {
    bool created = false;
    bool destroyed = false;
    char tip[TRAY_TOOLTIP_SIZE] = {};
};
caller_state c;

// GTK thread's side.
struct gtk_state {
    AppIndicator* indicator = nullptr;
    bool has_menu = false;
    std::vector<tray_menu_id> ids;
    std::unique_ptr<tray_snapshot> current;
    std::string icon_dir;
    std::set<std::string> icon_files;
    // What the indicator was last given, so that an unchanged value is not sent again.
    std::string shown_icon, shown_title, shown_theme_path;

    // The session's StatusNotifierWatcher, while it has an owner.
    guint watch_id = 0;
    GDBusConnection* bus = nullptr;
    std::string watcher;  // its unique name
    guint signal_ids[2] = {0, 0};
    GCancellable* cancellable = nullptr;
};
gtk_state g;

// Whether a tray host is registered (written on the GTK thread).
std::atomic<bool> host_present{false};

constexpr char WATCHER_NAME[] = "org.kde.StatusNotifierWatcher";
constexpr char WATCHER_PATH[] = "/StatusNotifierWatcher";

void on_activate(GtkMenuItem*, gpointer id_ptr) {
    uint32_t id = GPOINTER_TO_UINT(id_ptr);
    for (const tray_menu_id& m : g.ids) {
        if (m.id != id) continue;
        if (!m.entry->callback) return;
        if (g.current && g.current->dispatch) {
            g.current->dispatch(m.entry->callback, m.entry);
        } else {
            m.entry->callback(m.entry);
        }
        return;
    }
}

GtkWidget* build_gtk_menu(const std::vector<menu_node>& nodes) {
    GtkWidget* menu = gtk_menu_new();
    for (const menu_node& n : nodes) {
        GtkWidget* item;
        if (n.separator) {
            item = gtk_separator_menu_item_new();
        } else {
            item = n.checked ? gtk_check_menu_item_new_with_label(n.text.c_str())
                             : gtk_menu_item_new_with_label(n.text.c_str());
            if (n.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
            gtk_widget_set_sensitive(item, !n.disabled);
            if (!n.children.empty()) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_gtk_menu(n.children));
            } else {
                g_signal_connect(item, "activate", G_CALLBACK(on_activate), GUINT_TO_POINTER(n.id));
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

// The user's own folder for the tray icons, "morvane-tray" in the user's runtime folder (else
// the user's cache folder), made when missing; every run and every instance of the user shares
// it (the icons are the same), so a killed run leaves nothing behind. "" when it cannot be made
// or is not a folder of this user's own that no one else can write to.
std::string icon_folder() {
    gchar* dir = g_build_filename(g_get_user_runtime_dir(), "morvane-tray", nullptr);
    std::string path = dir;
    g_free(dir);
    struct stat st;
    if (g_mkdir_with_parents(path.c_str(), 0700) != 0 || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != getuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        w_log_printf(W_LOG_POS_FMT "WARN: no folder for the tray icons: %s\n", W_LOG_POS, path.c_str());
        return "";
    }
    return path;
}

// The image as a file in the tray's folder, named after the image (written once per run); ""
// when it cannot be written.
std::string icon_file(const tray_icon_image& image) {
    if (g.icon_dir.empty()) {
        g.icon_dir = icon_folder();
        if (g.icon_dir.empty()) return "";
        // The indicator's fallback icon looks for its theme folder in GTK's icon search path and
        // reads past the end of that list while the folder is not in it: it is put there first.
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), g.icon_dir.c_str());
    }
    std::string name = image.name;
    if (!g.icon_files.count(name)) {
        std::string path = g.icon_dir + "/" + name + ".png";
        if (!g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(image.png), gssize(image.size), nullptr)) {
            return "";
        }
        g.icon_files.insert(name);
    }
    return name;
}

// Gives the indicator the snapshot's icon and title; only what changed, unless all is asked
// for (a tray host that came back).
void apply_icon_and_title(const tray_snapshot& snap, bool all) {
    std::string icon;
    if (snap.icon_kind == TRAY_ICON_IMAGE) {
        icon = icon_file(snap.image);
        if (!g.icon_dir.empty() && (all || g.shown_theme_path != g.icon_dir)) {
            app_indicator_set_icon_theme_path(g.indicator, g.icon_dir.c_str());
            g.shown_theme_path = g.icon_dir;
        }
    } else {
        icon = snap.icon_path;
    }
    if (!icon.empty() && (all || icon != g.shown_icon)) {
        app_indicator_set_icon_full(g.indicator, icon.c_str(), snap.tooltip.c_str());
        g.shown_icon = icon;
    }
    if (!snap.tooltip.empty() && (all || snap.tooltip != g.shown_title)) {
        app_indicator_set_title(g.indicator, snap.tooltip.c_str());
        g.shown_title = snap.tooltip;
    }
}

// A tray host that (re)appears gets the icon again with its current image and tooltip.
void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
    w_log_printf(W_LOG_POS_FMT "tray host %s\n", W_LOG_POS, connected ? "connected" : "gone");
    if (connected && g.current) apply_icon_and_title(*g.current, true);
}

// ---- Whether a tray host is there (all on the GTK thread, without waiting) -----------------

void host_set(bool present) {
    if (host_present.exchange(present) == present) return;
    w_log_printf(W_LOG_POS_FMT "tray host: %s\n", W_LOG_POS,
                 present ? "a StatusNotifier host is registered" : "no StatusNotifier host");
    if (g.current && g.current->host_changed) g.current->host_changed(present);
}

void on_host_property(GObject* source, GAsyncResult* result, gpointer) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
    if (!reply) {
        bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (!cancelled) {
            w_log_printf(W_LOG_POS_FMT "WARN: IsStatusNotifierHostRegistered: %s\n", W_LOG_POS, err->message);
        }
        g_clear_error(&err);
        if (!cancelled) host_set(false);
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool present = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    host_set(present);
}

// Asks the watcher whether a host is registered; the answer comes to on_host_property.
void host_query() {
    if (!g.bus || g.watcher.empty()) return;
    g_dbus_connection_call(g.bus, g.watcher.c_str(), WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, g.cancellable, on_host_property, nullptr);
}

// A host registered or went away (StatusNotifierHostRegistered, StatusNotifierHostUnregistered
// or a changed property): ask again.
void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                       gpointer) {
    if (g_str_has_prefix(signal, "StatusNotifierHost") || g_strcmp0(signal, "PropertiesChanged") == 0) host_query();
}

void watcher_forget() {
    if (g.bus) {
        for (guint& id : g.signal_ids) {
            if (id) g_dbus_connection_signal_unsubscribe(g.bus, id);
            id = 0;
        }
        g_object_unref(g.bus);
        g.bus = nullptr;
    }
    g.watcher.clear();
}

void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer) {
    watcher_forget();
    g.bus = G_DBUS_CONNECTION(g_object_ref(bus));
    g.watcher = owner;
    g.signal_ids[0] = g_dbus_connection_signal_subscribe(bus, owner, WATCHER_NAME, nullptr, WATCHER_PATH, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, nullptr, nullptr);
    g.signal_ids[1] =
        g_dbus_connection_signal_subscribe(bus, owner, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                           WATCHER_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, nullptr,
                                           nullptr);
    host_query();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
    watcher_forget();
    host_set(false);
}

void host_watch_start() {
    g.cancellable = g_cancellable_new();
    g.watch_id = g_bus_watch_name(G_BUS_TYPE_SESSION, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                  on_watcher_vanished, nullptr, nullptr);
}

void host_watch_stop() {
    if (g.watch_id) g_bus_unwatch_name(g.watch_id);
    g.watch_id = 0;
    if (g.cancellable) {
        g_cancellable_cancel(g.cancellable);
        g_object_unref(g.cancellable);
        g.cancellable = nullptr;
    }
    watcher_forget();
    host_present = false;  // the caller is going: not told
}

void gtk_update(void* p) {
    std::unique_ptr<tray_snapshot> snap(static_cast<tray_snapshot*>(p));
    bool first = !g.indicator;
    if (first) {
        g.indicator = app_indicator_new("morvane", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        g_signal_connect(g.indicator, "connection-changed", G_CALLBACK(on_connection_changed), nullptr);
    }
    apply_icon_and_title(*snap, false);
    // A menu is built and handed to the tray host only when its entries changed: a state icon
    // changes with every push-to-talk state, and an open menu must not be rebuilt under the user.
    if (!g.has_menu || !g.current || snap->menu != g.current->menu) {
        app_indicator_set_menu(g.indicator, GTK_MENU(build_gtk_menu(snap->menu)));
        g.has_menu = true;
        g.ids.clear();
        flatten(snap->menu, &g.ids);
    }
    if (first) app_indicator_set_status(g.indicator, APP_INDICATOR_STATUS_ACTIVE);
    g.current = std::move(snap);
    if (first) host_watch_start();
}

void gtk_destroy(void*) {
    host_watch_stop();
    if (g.indicator) {
        app_indicator_set_status(g.indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(g.indicator);
    }
    g = gtk_state{};  // the icons stay in the user's folder for the next run
}

}  // namespace

uint32_t tray_menu_assign_ids(tray_menu_entry* menu, uint32_t first_id, std::vector<tray_menu_id>* out) {
    std::vector<menu_node> nodes;
    uint32_t next = build_nodes(menu, first_id, &nodes);
    flatten(nodes, out);
    return next;
}

bool tray_tooltip_apply(char (&tip)[TRAY_TOOLTIP_SIZE], const char* text) {
    if (!text || !*text) return false;
    size_t n = strnlen(text, TRAY_TOOLTIP_SIZE - 1);
    while (n > 0 && n < strlen(text) && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    memcpy(tip, text, n);
    tip[n] = 0;
    return true;
}

int tray_icon_create(tray_icon_config* config) {
    if (!gtk_thread_start()) return -1;
    c = caller_state{};
    c.created = true;
    tray_icon_update(config);
    return 0;
}

void tray_icon_update(tray_icon_config* config) {
    if (!c.created || c.destroyed) return;
    auto* snap = new tray_snapshot;
    snap->icon_kind = config->icon_kind;
    if (config->icon_kind == TRAY_ICON_IMAGE) {
        if (config->icon) snap->image = *static_cast<const tray_icon_image*>(config->icon);
    } else if (config->icon) {
        snap->icon_path = static_cast<const char*>(config->icon);
    }
    tray_tooltip_apply(c.tip, config->tooltip);
    snap->tooltip = c.tip;
    build_nodes(config->menu, TRAY_MENU_FIRST_ID, &snap->menu);
    snap->dispatch = config->dispatch;
    snap->host_changed = config->host_changed;
    if (!gtk_thread_post(gtk_update, snap)) delete snap;
}

bool tray_icon_host_present(void) { return host_present.load(); }

void tray_icon_destroy(void) {
    if (!c.created || c.destroyed) return;
    c.destroyed = true;
    gtk_thread_post(gtk_destroy, nullptr);
}
