// The tray icon against a StatusNotifierWatcher of the test's own, on a private session bus:
// the item registers, shows its title, icon and menu, "Exit" chosen through the menu's D-Bus
// interface reaches its callback, new state icons leave the menu as it is (a changed entry builds
// it again), whether a tray host is registered is followed, and a watcher that comes back gets
// the item again.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/resources.h"
#include "tests/support/dbus_session.h"
#include "tests/support/sni_watcher.h"
#include "ui/gtk_thread.h"
#include "ui/tray.h"

namespace {

std::atomic<int> exit_calls{0};
std::atomic<int> show_calls{0};

// The value of one property of the item, or null.
GVariant* item_property(GDBusConnection* bus, const std::string& sender, const std::string& path, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::string item_string(GDBusConnection* bus, const std::string& sender, const std::string& path, const char* name) {
    GVariant* v = item_property(bus, sender, path, name);
    if (!v) return "(none)";
    std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "(not a string)";
    g_variant_unref(v);
    return s;
}

struct menu_item {
    int id = -1;
    bool enabled = true;
};

// The exported menu's layout (revision, root), or null.
GVariant* menu_layout(GDBusConnection* bus, const std::string& sender, const std::string& menu_path) {
    const gchar* no_props[] = {nullptr};
    return g_dbus_connection_call_sync(bus, sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                       g_variant_new("(ii^as)", 0, -1, no_props), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// The layout's revision: it grows whenever the menu is built again.
uint32_t menu_revision(GDBusConnection* bus, const std::string& sender, const std::string& menu_path) {
    GVariant* reply = menu_layout(bus, sender, menu_path);
    if (!reply) return 0;
    guint32 revision = 0;
    g_variant_get_child(reply, 0, "u", &revision);
    g_variant_unref(reply);
    return revision;
}

// The top-level menu item with this label in the exported menu.
menu_item find_menu_item(GDBusConnection* bus, const std::string& sender, const std::string& menu_path,
                         const char* label) {
    menu_item found;
    GVariant* reply = menu_layout(bus, sender, menu_path);
    if (!reply) return found;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id;
        GVariant* props;
        GVariant* grandchildren;
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
        const gchar* text = nullptr;
        gboolean enabled = TRUE;
        g_variant_lookup(props, "label", "&s", &text);
        g_variant_lookup(props, "enabled", "b", &enabled);
        if (text && g_strcmp0(text, label) == 0) found = menu_item{id, enabled != FALSE};
        g_variant_unref(props);
        g_variant_unref(grandchildren);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return found;
}

template <typename Fn>
auto poll(Fn fn, int limit_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    auto v = fn();
    while (!v && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        v = fn();
    }
    return v;
}

}  // namespace

TEST(TrayDesktop, RegistersShowsItsMenuCallsExitAndComesBackWithTheHost) {
    dbus_session session;
    ASSERT_FALSE(session.address.empty());
    sni::fake_watcher watcher(session.address);

    const resource_entry* res = platform_resource_find(102, "ICON");
    ASSERT_NE(res, nullptr);
    tray_icon_image image{"morvane-state-inactive", res->data, res->size};
    tray_menu_entry menu[] = {{"Morvane", 1, 0, nullptr, nullptr},
                              {"Show", 0, 0, [](tray_menu_entry*) { ++show_calls; }, nullptr},
                              {"Exit", 0, 0, [](tray_menu_entry*) { ++exit_calls; }, nullptr},
                              {nullptr, 0, 0, nullptr, nullptr}};
    tray_icon_config config{TRAY_ICON_IMAGE, &image, "Morvane", nullptr, menu, nullptr};
    ASSERT_EQ(tray_icon_create(&config), 0);

    std::string sender, path;
    ASSERT_TRUE(watcher.wait_registration(1, &sender, &path));
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        session.address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(item_string(bus, sender, path, "Title"), "Morvane");
    EXPECT_EQ(item_string(bus, sender, path, "IconName"), "morvane-state-inactive");
    std::string menu_path = item_string(bus, sender, path, "Menu");

    menu_item exit_item = poll([&] { return find_menu_item(bus, sender, menu_path, "Exit").id >= 0; }, 5000)
                              ? find_menu_item(bus, sender, menu_path, "Exit")
                              : menu_item{};
    ASSERT_GE(exit_item.id, 0);
    EXPECT_FALSE(find_menu_item(bus, sender, menu_path, "Morvane").enabled);  // the name cannot be chosen
    EXPECT_TRUE(exit_item.enabled);

    GVariant* r = g_dbus_connection_call_sync(
        bus, sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", exit_item.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    EXPECT_TRUE(poll([] { return exit_calls.load() == 1; }, 5000));
    EXPECT_EQ(show_calls.load(), 0);

    // A new state icon and tooltip; the caller's config may change right afterwards.
    tray_icon_image active{"morvane-state-active", res->data, res->size};
    config.icon = &active;
    config.tooltip = "Morvane (active)";
    tray_icon_update(&config);
    config.tooltip = nullptr;
    EXPECT_TRUE(poll([&] { return item_string(bus, sender, path, "IconName") == "morvane-state-active"; }, 5000));
    EXPECT_EQ(item_string(bus, sender, path, "Title"), "Morvane (active)");

    // State icons that change often (every push-to-talk state change) leave the menu alone: an
    // open menu is not built again under the user. A changed entry builds it again.
    uint32_t revision = menu_revision(bus, sender, menu_path);
    ASSERT_GT(revision, 0u);
    for (int i = 0; i < 40; ++i) {
        config.icon = i % 2 ? &active : &image;
        tray_icon_update(&config);
    }
    EXPECT_TRUE(poll([&] { return item_string(bus, sender, path, "IconName") == "morvane-state-active"; }, 5000));
    EXPECT_EQ(menu_revision(bus, sender, menu_path), revision);
    menu[1].text = "Show Morvane";
    tray_icon_update(&config);
    EXPECT_TRUE(poll([&] { return find_menu_item(bus, sender, menu_path, "Show Morvane").id >= 0; }, 5000));
    EXPECT_GT(menu_revision(bus, sender, menu_path), revision);

    // Whether a tray host shows the icon follows the watcher.
    EXPECT_TRUE(poll([] { return tray_icon_host_present(); }, 5000));
    watcher.set_host_registered(false);
    EXPECT_TRUE(poll([] { return !tray_icon_host_present(); }, 5000));
    watcher.set_host_registered(true);
    EXPECT_TRUE(poll([] { return tray_icon_host_present(); }, 5000));

    // The tray host restarts: the item registers again, with its current icon.
    watcher.restart();
    std::string sender2, path2;
    ASSERT_TRUE(watcher.wait_registration(2, &sender2, &path2));
    EXPECT_EQ(item_string(bus, sender2, path2, "IconName"), "morvane-state-active");

    tray_icon_destroy();
    tray_icon_destroy();  // once only
    gtk_thread_stop();
    g_object_unref(bus);
}
