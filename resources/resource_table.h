// The program's own data files (sounds, images, fonts, icons), compiled into the binary from
// resources/resources.txt and found by numeric id and type name.
#pragma once
#include <cstddef>
#include <cstdint>

struct resource_entry {
    uint16_t id;
    const char* type;     // type name as in the manifest, e.g. "MP3", "PNG", "FONT", "ICON"
    const uint8_t* data;  // followed by one NUL byte not counted in size
    size_t size;
};

// The program's table, generated from resources/resources.txt.
extern const resource_entry morvane_resource_table[];
extern const size_t morvane_resource_table_count;
