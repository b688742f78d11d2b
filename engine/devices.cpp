/*
 * Keeps one sound-server connection in g_conn, guarded by g_mu, and answers the device queries
 * from it. conn_locked opens it on demand. read_conn makes only the first query after a new
 * connection wait for it, then runs the query under the lock. devices_deinit closes the connection
 * while keeping the change count rising.
 */
#include "engine/devices.h"

#include <mutex>
#include <string>

#include "core/sxprintf.h"
#include "core/xmalloc.h"
#include "engine/meter.h"
#include "foundation/w_log.h"
#include "platform/audio_capture.h"

namespace {

// A server that answers at all does so within milliseconds.
constexpr uint32_t kFirstWaitMs = 500;

std::mutex g_mu;
plat_audio_conn* g_conn = nullptr;
bool g_waited = false;  // the first wait for the connection is done
uint64_t g_changes_before = 0;  // counted by connections closed before g_conn, so the count never repeats

// The connection, started when needed; g_mu held.
plat_audio_conn* conn_locked() {
    // A new connection has not been waited for yet, so g_waited starts over with it.
    if (!g_conn) {
        g_conn = plat_audio_open("Morvane devices", PLAT_AUDIO_RECONNECT);
        g_waited = false;
    }
    return g_conn;
}

// Reads the connection's copy under g_mu; the very first read waits for the connection first,
// without g_mu, so that nobody else waits with it.
template <typename Read>
int read_conn(Read read) {
    // Only the caller that finds g_waited false gets first and waits, outside g_mu, so other
    // callers still read at once. The read then looks up the connection again under the lock, and
    // -1 stands for no connection.
    plat_audio_conn* first = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        plat_audio_conn* conn = conn_locked();
        if (!g_waited) first = conn;
        g_waited = true;
    }
    if (first) plat_audio_wait_ready(first, kFirstWaitMs);
    std::lock_guard<std::mutex> lock(g_mu);
    plat_audio_conn* conn = conn_locked();
    return conn ? read(conn) : -1;
}

}  // namespace

void devices_init(void) {
    std::lock_guard<std::mutex> lock(g_mu);
    conn_locked();
}

void devices_deinit(void) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_conn) return;
    // The + 1 moves the count even for a connection that saw no change. With 3 changes and
    // g_changes_before 0 it becomes 4, so a new connection starting at 0 still reports 4, not the
    // 3 callers last saw.
    g_changes_before += plat_audio_changes(g_conn) + 1;
    plat_audio_disconnect(g_conn);
    g_conn = nullptr;
}

std::vector<devices_list_entry>* devices_list_get(void) {
    std::vector<plat_capture_endpoint> endpoints;
    if (read_conn([&](plat_audio_conn* conn) { return plat_audio_list_capture_endpoints(conn, &endpoints); }) != 0)
        return nullptr;

    auto* list = new std::vector<devices_list_entry>;
    list->push_back({xstrdup("NONE"), xstrdup("NONE"), 0});
    for (size_t i = 0; i < endpoints.size(); i++) {
        const plat_capture_endpoint& ep = endpoints[i];
        char* name;
        // Names of fewer than two characters are replaced by "GUID <id>".
        if (ep.name.size() < 2) {
            char guid[2048];
            sxprintf(guid, sizeof guid, "GUID %s", ep.id.c_str());
            name = xstrdup(guid);
        } else {
            name = xstrdup(ep.name.c_str());
        }
        list->push_back({name, xstrdup(ep.id.c_str()), (int32_t)i + 1});
        w_log_printf(W_LOG_POS_FMT "device[%d].name: %s\n", W_LOG_POS, (int)i, list->back().name);
        w_log_printf(W_LOG_POS_FMT "device[%d].uuid: %s\n", W_LOG_POS, (int)i, list->back().uuid);
    }
    return list;
}

void devices_list_free(std::vector<devices_list_entry>* list) {
    if (!list) return;
    for (devices_list_entry& e : *list) {
        xfree(e.name);
        xfree(e.uuid);
    }
    delete list;
}

char* devices_get_default_id(void) {
    std::string id;
    if (read_conn([&](plat_audio_conn* conn) { return plat_audio_default_capture_id(conn, &id); }) != 0)
        return nullptr;
    return xstrdup(id.c_str());
}

bool devices_has_endpoint(const char* name_or_uuid) {
    if (!name_or_uuid) return false;
    std::vector<plat_capture_endpoint> endpoints;
    if (read_conn([&](plat_audio_conn* conn) { return plat_audio_list_capture_endpoints(conn, &endpoints); }) != 0)
        return false;
    return meter_find_endpoint(endpoints, name_or_uuid) >= 0;
}

uint64_t devices_change_count(void) {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_changes_before + plat_audio_changes(conn_locked());
}
