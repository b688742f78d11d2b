#include "platform/realtime_kit.h"

#include <dbus/dbus.h>

#include <cstdlib>

namespace {

constexpr const char* k_service = "org.freedesktop.RealtimeKit1";
constexpr const char* k_path = "/org/freedesktop/RealtimeKit1";
constexpr const char* k_default_address = "unix:path=/var/run/dbus/system_bus_socket";

std::string error_text(const DBusError& e) {
    std::string out = e.name ? e.name : "error";
    if (e.message && *e.message) out += std::string(": ") + e.message;
    return out;
}

}  // namespace

struct platform_rtkit {
    DBusConnection* conn = nullptr;
    int timeout_ms = 0;
};

namespace {

// Sends the call and waits for its reply at most the time-out; null with *error otherwise.
DBusMessage* call(platform_rtkit* r, DBusMessage* m, std::string* error) {
    DBusError e;
    dbus_error_init(&e);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(r->conn, m, r->timeout_ms, &e);
    dbus_message_unref(m);
    if (!reply) {
        if (error) *error = error_text(e);
        dbus_error_free(&e);
    }
    return reply;
}

// A property of the service, as a 32- or 64-bit integer.
bool get_integer(platform_rtkit* r, const char* name, int64_t* out, std::string* error) {
    DBusMessage* m = dbus_message_new_method_call(k_service, k_path, "org.freedesktop.DBus.Properties", "Get");
    if (!m) return false;
    const char* iface = k_service;
    dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage* reply = call(r, m, error);
    if (!reply) return false;
    bool ok = false;
    DBusMessageIter it, variant;
    if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&it, &variant);
        int type = dbus_message_iter_get_arg_type(&variant);
        if (type == DBUS_TYPE_INT32) {
            dbus_int32_t v;
            dbus_message_iter_get_basic(&variant, &v);
            *out = v;
            ok = true;
        } else if (type == DBUS_TYPE_INT64) {
            dbus_int64_t v;
            dbus_message_iter_get_basic(&variant, &v);
            *out = v;
            ok = true;
        }
    }
    if (!ok && error) *error = std::string("unexpected value of ") + name;
    dbus_message_unref(reply);
    return ok;
}

}  // namespace

platform_rtkit* platform_rtkit_open(int timeout_ms, platform_rtkit_limits* limits, std::string* error) {
    const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address || !*address) address = k_default_address;
    DBusError e;
    dbus_error_init(&e);
    DBusConnection* conn = dbus_connection_open_private(address, &e);
    if (!conn) {
        if (error) *error = "no system bus (" + error_text(e) + ")";
        dbus_error_free(&e);
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    auto* r = new platform_rtkit;
    r->conn = conn;
    r->timeout_ms = timeout_ms;
    // The bus's greeting, bounded as every other call (dbus_bus_register waits without a limit).
    DBusMessage* hello = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "Hello");
    std::string why;
    DBusMessage* reply = hello ? call(r, hello, &why) : nullptr;
    const char* name = nullptr;
    if (reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) && name) {
        dbus_bus_set_unique_name(conn, name);
    } else if (why.empty()) {
        why = "no answer to Hello";
    }
    if (reply) dbus_message_unref(reply);
    if (!name) {
        if (error) *error = "system bus not usable (" + why + ")";
        platform_rtkit_close(r);
        return nullptr;
    }
    int64_t max_rt = 0, min_nice = 0, rttime = 0;
    if (!get_integer(r, "MaxRealtimePriority", &max_rt, &why) || !get_integer(r, "MinNiceLevel", &min_nice, &why) ||
        !get_integer(r, "RTTimeUSecMax", &rttime, &why)) {
        if (error) *error = "no RealtimeKit (" + why + ")";
        platform_rtkit_close(r);
        return nullptr;
    }
    if (limits) *limits = {(int)max_rt, (int)min_nice, rttime};
    return r;
}

void platform_rtkit_close(platform_rtkit* r) {
    if (!r) return;
    dbus_connection_close(r->conn);
    dbus_connection_unref(r->conn);
    delete r;
}

bool platform_rtkit_make_realtime(platform_rtkit* r, pid_t pid, pid_t tid, int priority, std::string* error) {
    DBusMessage* m = dbus_message_new_method_call(k_service, k_path, k_service, "MakeThreadRealtimeWithPID");
    if (!m) return false;
    dbus_uint64_t p = (dbus_uint64_t)pid, t = (dbus_uint64_t)tid;
    dbus_uint32_t prio = (dbus_uint32_t)priority;
    dbus_message_append_args(m, DBUS_TYPE_UINT64, &p, DBUS_TYPE_UINT64, &t, DBUS_TYPE_UINT32, &prio, DBUS_TYPE_INVALID);
    DBusMessage* reply = call(r, m, error);
    if (reply) dbus_message_unref(reply);
    return reply != nullptr;
}

bool platform_rtkit_make_high_priority(platform_rtkit* r, pid_t pid, pid_t tid, int nice, std::string* error) {
    DBusMessage* m = dbus_message_new_method_call(k_service, k_path, k_service, "MakeThreadHighPriorityWithPID");
    if (!m) return false;
    dbus_uint64_t p = (dbus_uint64_t)pid, t = (dbus_uint64_t)tid;
    dbus_int32_t n = nice;
    dbus_message_append_args(m, DBUS_TYPE_UINT64, &p, DBUS_TYPE_UINT64, &t, DBUS_TYPE_INT32, &n, DBUS_TYPE_INVALID);
    DBusMessage* reply = call(r, m, error);
    if (reply) dbus_message_unref(reply);
    return reply != nullptr;
}
