#include "engine/devices.h"

#include <string>

#include "core/sxprintf.h"
#include "core/xmalloc.h"
#include "foundation/w_log.h"
#include "platform/audio_capture.h"

std::vector<devices_list_entry>* devices_list_get(void) {
    plat_audio_conn* conn = plat_audio_connect("Morvane devices", nullptr);
    if (!conn) return nullptr;
    std::vector<plat_capture_endpoint> endpoints;
    int err = plat_audio_list_capture_endpoints(conn, &endpoints);
    plat_audio_disconnect(conn);
    if (err) return nullptr;

    auto* list = new std::vector<devices_list_entry>;
    list->push_back({xstrdup("NONE"), xstrdup("NONE"), 0});
    for (size_t i = 0; i < endpoints.size(); i++) {
        const plat_capture_endpoint& ep = endpoints[i];
        char* name;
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
    plat_audio_conn* conn = plat_audio_connect("Morvane devices", nullptr);
    if (!conn) return nullptr;
    std::string id;
    int err = plat_audio_default_capture_id(conn, &id);
    plat_audio_disconnect(conn);
    if (err) return nullptr;
    return xstrdup(id.c_str());
}
