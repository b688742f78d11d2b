// The serial ports of the present USB devices, with the Windows-style hardware id
// ("USB\VID_1209&PID_E1E1&REV_0100") by which the program recognises its devices.
#pragma once
#include <cstddef>
#include <cstdint>

struct com_device {
    char* hardware_id;    // "USB\VID_vvvv&PID_pppp[&REV_rrrr]", upper-case hexadecimal
    char* device_desc;    // the device's product string; null when it cannot be read
    char* friendly_name;  // "<product> (<port name>)"; null when the product string cannot be read
    char* port;           // device node of the serial port, e.g. "/dev/ttyACM0"
};

struct com_device_list {
    com_device* items;
    size_t count;
};

struct com_device_iterator {
    char* sysfs_root;
    char* dev_dir;
    uint64_t member_index;  // USB devices walked
    com_device_list* list;  // under construction
};

com_device_iterator* com_device_iterator_create(const char* sysfs_root, const char* dev_dir);
void com_device_iterator_destroy(com_device_iterator* it);

// The list, in enumeration order, or null when there is none. The caller frees it with
// com_device_list_free.
com_device_list* com_device_iterator_collect(com_device_iterator* it);
void com_device_list_free(com_device_list* list);
