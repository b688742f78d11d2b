// Looking up the data files compiled into the program (resources/resources.txt).
#pragma once
#include <cstddef>
#include <cstdint>

#include "resources/resource_table.h"

// The resource with this id and type name (exact, case-sensitive), or null when there is none.
const resource_entry* platform_resource_find(uint16_t id, const char* type);

// The same lookup in any table.
const resource_entry* platform_resource_find_in(const resource_entry* table, size_t count, uint16_t id,
                                                const char* type);
