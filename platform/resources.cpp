#include "platform/resources.h"

#include <cstring>

const resource_entry* platform_resource_find_in(const resource_entry* table, size_t count, uint16_t id,
                                                const char* type) {
    if (!table || !type) return nullptr;
    for (size_t i = 0; i < count; i++) {
        if (table[i].id == id && table[i].type && strcmp(table[i].type, type) == 0) return &table[i];
    }
    return nullptr;
}

const resource_entry* platform_resource_find(uint16_t id, const char* type) {
    return platform_resource_find_in(morvane_resource_table, morvane_resource_table_count, id, type);
}
