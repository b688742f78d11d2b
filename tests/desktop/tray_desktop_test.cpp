// The tray icon against a StatusNotifierWatcher of the test's own, on a private session bus:
// the item registers, shows its title, icon and menu, "Exit" chosen through the menu's D-Bus
// interface reaches its callback, and a watcher that comes back gets the item again.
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
#include "ui/gtk_thread.h"
#include "ui/tray.h"

namespace {

const char k_watcher_xml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// A StatusNotifierWatcher on its own thread and main context, recording registrations.
class fake_watcher {
public:
    explicit fake_watcher(const std::string& address) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return ready_; });
    }
    ~fake_watcher() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }

    // Gives the name up and takes it again, as a restarting tray host does.
    void restart() {
        g_main_context_invoke(
            ctx_,
            [](gpointer p) {
                auto* self = static_cast<fake_watcher*>(p);
                g_bus_unown_name(self->own_id_);
                self->own();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Waits for the n-th registration; its sender and object path.
    bool wait_registration(size_t n, std::string* sender, std::string* path) {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= n; })) return false;
        *sender = items_[n - 1].first;
        *path = items_[n - 1].second;
        return true;
    }

private:
    void own() {
        own_id_ = g_bus_own_name_on_connection(
            conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer p) {
                auto* self = static_cast<fake_watcher*>(p);
                std::lock_guard<std::mutex> lock(self->m_);
                self->ready_ = true;
                self->cv_.notify_all();
            },
            nullptr, this, nullptr);
    }

    void run(const std::string& address) {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        loop_ = g_main_loop_new(ctx_, FALSE);
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(k_watcher_xml, nullptr);
        static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
        g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        own();
        g_main_loop_run(loop_);
        g_dbus_node_info_unref(info);
        g_object_unref(conn_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }

    static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                            GVariant* params, GDBusMethodInvocation* invocation, gpointer p) {
        auto* self = static_cast<fake_watcher*>(p);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::lock_guard<std::mutex> lock(self->m_);
            self->items_.emplace_back(sender, service[0] == '/' ? service : "/StatusNotifierItem");
            self->cv_.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                  GError**, gpointer) {
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    guint own_id_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false;
    std::vector<std::pair<std::string, std::string>> items_;
};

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

// The top-level menu item with this label in the exported menu.
menu_item find_menu_item(GDBusConnection* bus, const std::string& sender, const std::string& menu_path,
                         const char* label) {
    menu_item found;
    const gchar* no_props[] = {nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, no_props), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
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
    fake_watcher watcher(session.address);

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
