// The tray icon: one StatusNotifierItem (libayatana-appindicator; an XEmbed icon where no
// StatusNotifierWatcher runs) with a title as its tooltip and a menu built from a table of
// entries. The calls below are made on the caller's thread (the settings window's) and hand
// their work to the GTK thread (gtk_thread.h); the chosen menu entry comes back through the
// config's dispatch function. The module follows whether a tray host (a StatusNotifierHost
// registered with the session's StatusNotifierWatcher) is there to show the icon at all.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct tray_menu_entry;
struct tray_icon_config;

struct tray_menu_entry {
    const char* text;  // item text; exactly "-" makes a separator; null ends the table
    int disabled;      // non-zero: greyed, cannot be chosen
    int checked;       // non-zero: shows a check mark
    void (*callback)(tray_menu_entry* entry);  // called when the item is chosen, or null
    tray_menu_entry* submenu;                  // an entry table, or null
};

// An icon image of the caller's (kind 1): a PNG that the caller keeps for as long as it uses it.
struct tray_icon_image {
    const char* name;  // unique per image: the icon's name towards the tray host
    const uint8_t* png;
    size_t size;
};

enum : int {
    TRAY_ICON_FILE = 0,   // icon: path of an image file
    TRAY_ICON_IMAGE = 1,  // icon: a tray_icon_image of the caller
};

struct tray_icon_config {
    int icon_kind;
    const void* icon;     // const char* path or const tray_icon_image*, by icon_kind
    const char* tooltip;  // null or empty keeps the previous one
    // Not offered by StatusNotifierItem hosts, which open the menu on a left click too; kept
    // for callers that set one, never called.
    void (*left_click)(tray_icon_config* config);
    tray_menu_entry* menu;
    // Runs a chosen entry's callback on the caller's thread; called on the GTK thread. Null
    // calls the callback right there.
    void (*dispatch)(void (*callback)(tray_menu_entry*), tray_menu_entry* entry);
    // Told on the GTK thread whenever a tray host comes or goes; null: not told.
    void (*host_changed)(bool present);
};

// Shows the icon. 0, or -1 when GTK cannot run (no display).
int tray_icon_create(tray_icon_config* config);
// Takes the config's icon, tooltip and menu (a copy of them: the config may change afterwards).
// The menu is built again only when its entries changed.
void tray_icon_update(tray_icon_config* config);
// Whether a tray host shows the icon now (the watcher says a StatusNotifierHost is registered);
// false before the watcher answered, without a watcher and after tray_icon_destroy. Any thread.
bool tray_icon_host_present(void);
// Removes the icon; once only, later calls do nothing.
void tray_icon_destroy(void);

// Menu item ids: 1000 for the first entry of the table, then one more for each entry in table
// order, separators included; a submenu's entries take their ids before the entry that holds
// them. Appends {id, entry} for every entry and returns the next free id.
struct tray_menu_id {
    uint32_t id;
    tray_menu_entry* entry;
};
constexpr uint32_t TRAY_MENU_FIRST_ID = 1000;
uint32_t tray_menu_assign_ids(tray_menu_entry* menu, uint32_t first_id, std::vector<tray_menu_id>* out);

// The tooltip rule: a non-empty text is copied, cut to 127 bytes (never inside a UTF-8
// character) and terminated; null or empty keeps tip as it is. True when tip changed.
constexpr size_t TRAY_TOOLTIP_SIZE = 128;
bool tray_tooltip_apply(char (&tip)[TRAY_TOOLTIP_SIZE], const char* text);
