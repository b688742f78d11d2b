// A StatusNotifierWatcher of the test's own on a private session bus (dbus_session.h): it
// records the items that register and says whether a tray host is registered, as a desktop's
// panel does; the host can come and go, and the watcher can restart.
#pragma once
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sni {

inline const char k_watcher_xml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "<signal name='StatusNotifierHostUnregistered'/>"
    "</interface></node>";

// A StatusNotifierWatcher on its own thread and main context, recording registrations; with
// host_registered, a tray host is registered with it.
class fake_watcher {
public:
    explicit fake_watcher(const std::string& address, bool host_registered = true) : host_(host_registered) {
        // The lambda copies address, so the thread does not depend on the caller's string staying
        // alive.
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock<std::mutex> lock(m_);
        // ready_ is set only by the name-acquired callback, and ctx_, loop_ and conn_ are assigned
        // before it runs, so they are usable once this wait returns.
        cv_.wait(lock, [this] { return ready_; });
    }
    ~fake_watcher() {
        // Quitting the loop lets run() return and release its objects before the join.
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }

    // Gives the name up and takes it again, as a restarting tray host does.
    void restart() {
        // ready_ stays true from the first acquisition, so a restart does not wait for the name to
        // be taken again.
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

    // A tray host registers or goes away: the property changes and the watcher says so.
    void set_host_registered(bool registered) {
        {
            std::lock_guard<std::mutex> lock(m_);
            host_ = registered;
        }
        // Only this is passed through, so the callback rereads host_ under the lock. If calls
        // overlap, each queued signal reflects the latest value.
        g_main_context_invoke(
            ctx_,
            [](gpointer p) {
                auto* self = static_cast<fake_watcher*>(p);
                bool on;
                {
                    std::lock_guard<std::mutex> lock(self->m_);
                    on = self->host_;
                }
                // A null destination broadcasts the signal with no arguments to every listener on
                // the bus.
                g_dbus_connection_emit_signal(self->conn_, nullptr, "/StatusNotifierWatcher",
                                              "org.kde.StatusNotifierWatcher",
                                              on ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                              nullptr, nullptr);
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Waits for the n-th registration; its sender and object path.
    bool wait_registration(size_t n, std::string* sender, std::string* path) {
        std::unique_lock<std::mutex> lock(m_);
        // n counts from 1; n = 2 waits for the second registration and reads items_[1]. Gives up
        // after 10 seconds.
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= n; })) return false;
        *sender = items_[n - 1].first;
        *path = items_[n - 1].second;
        return true;
    }

private:
    void own() {
        // The acquired callback marks the watcher ready and wakes every waiter; no name-lost
        // handler is given.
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
        // Made thread-default before the connection is created, so its callbacks and the method
        // calls are dispatched on this context.
        g_main_context_push_thread_default(ctx_);
        loop_ = g_main_loop_new(ctx_, FALSE);
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(k_watcher_xml, nullptr);
        // No set-property handler is given, which matches the read-only properties.
        static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
        g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        // The object is registered before the name is requested, so it exists by the time a client
        // sees the name.
        own();
        // Blocks until the destructor quits the loop; everything created above is then freed.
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
            // A service argument starting with '/' is taken as the object path, and any other
            // value keeps the default path. For example, "/org/a/Item" is stored as is, while
            // ":1.5" becomes "/StatusNotifierItem". The recorded sender is the caller's unique
            // name.
            self->items_.emplace_back(sender, service[0] == '/' ? service : "/StatusNotifierItem");
            self->cv_.notify_all();
        }
        // Every method, RegisterStatusNotifierHost included, gets an empty reply; host
        // registrations are not recorded.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                  GError**, gpointer p) {
        auto* self = static_cast<fake_watcher*>(p);
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
            std::lock_guard<std::mutex> lock(self->m_);
            return g_variant_new_boolean(self->host_);
        }
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // Any other property, RegisteredStatusNotifierItems included, is reported as an empty
        // list, even when items_ holds entries.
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
    bool host_;
    // Pairs of (sender, object path), kept in order of arrival.
    std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace sni
