#include "ui/tray.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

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
};

// Everything tray_icon_update hands over, so that the caller may change its config afterwards.
struct tray_snapshot {
    int icon_kind = TRAY_ICON_FILE;
    std::string icon_path;
    tray_icon_image image{};
    std::string tooltip;
    std::vector<menu_node> menu;
    void (*dispatch)(void (*)(tray_menu_entry*), tray_menu_entry*) = nullptr;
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
    std::vector<tray_menu_id> ids;
    std::unique_ptr<tray_snapshot> current;
    std::string icon_dir;
    std::set<std::string> icon_files;
};
gtk_state g;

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

// The image as a file in the tray's own folder, named after the image; "" when it cannot be
// written.
std::string icon_file(const tray_icon_image& image) {
    if (g.icon_dir.empty()) {
        GError* err = nullptr;
        gchar* dir = g_dir_make_tmp("morvane-tray-XXXXXX", &err);
        if (!dir) {
            w_log_printf(W_LOG_POS_FMT "WARN: no folder for the tray icons: %s\n", W_LOG_POS, err ? err->message : "?");
            g_clear_error(&err);
            return "";
        }
        g.icon_dir = dir;
        g_free(dir);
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

void apply_icon_and_title(const tray_snapshot& snap) {
    std::string icon;
    if (snap.icon_kind == TRAY_ICON_IMAGE) {
        icon = icon_file(snap.image);
        if (!g.icon_dir.empty()) app_indicator_set_icon_theme_path(g.indicator, g.icon_dir.c_str());
    } else {
        icon = snap.icon_path;
    }
    if (!icon.empty()) app_indicator_set_icon_full(g.indicator, icon.c_str(), snap.tooltip.c_str());
    if (!snap.tooltip.empty()) app_indicator_set_title(g.indicator, snap.tooltip.c_str());
}

// A tray host that (re)appears gets the icon again with its current image and tooltip.
void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
    w_log_printf(W_LOG_POS_FMT "tray host %s\n", W_LOG_POS, connected ? "connected" : "gone");
    if (connected && g.current) apply_icon_and_title(*g.current);
}

void gtk_update(void* p) {
    std::unique_ptr<tray_snapshot> snap(static_cast<tray_snapshot*>(p));
    if (!g.indicator) {
        g.indicator = app_indicator_new("morvane", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        g_signal_connect(g.indicator, "connection-changed", G_CALLBACK(on_connection_changed), nullptr);
    }
    apply_icon_and_title(*snap);
    app_indicator_set_menu(g.indicator, GTK_MENU(build_gtk_menu(snap->menu)));
    app_indicator_set_status(g.indicator, APP_INDICATOR_STATUS_ACTIVE);
    g.ids.clear();
    flatten(snap->menu, &g.ids);
    g.current = std::move(snap);
}

void gtk_destroy(void*) {
    if (g.indicator) {
        app_indicator_set_status(g.indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(g.indicator);
    }
    for (const std::string& name : g.icon_files) g_unlink((g.icon_dir + "/" + name + ".png").c_str());
    if (!g.icon_dir.empty()) g_rmdir(g.icon_dir.c_str());
    g = gtk_state{};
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
    if (!gtk_thread_post(gtk_update, snap)) delete snap;
}

void tray_icon_destroy(void) {
    if (!c.created || c.destroyed) return;
    c.destroyed = true;
    gtk_thread_post(gtk_destroy, nullptr);
}
