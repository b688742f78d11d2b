// The capture-device list for the settings window's device choice, and the default capture
// endpoint.
#pragma once
#include <cstdint>
#include <vector>

struct devices_list_entry {
    char* name;     // heap: friendly name, or "GUID <id>" when it has none
    char* uuid;     // heap: endpoint id
    int32_t index;  // 0 for the first entry ("NONE"), else position in the enumeration + 1
};

// Entry 0 is always {"NONE", "NONE", 0}; null on any failure (never a partial list).
std::vector<devices_list_entry>* devices_list_get(void);
void devices_list_free(std::vector<devices_list_entry>* list);  // null is ignored
// Heap copy (xfree) of the default capture endpoint's id, or null.
char* devices_get_default_id(void);
