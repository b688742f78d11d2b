// Device discovery through sysfs: HID raw nodes, input devices and USB serial ports. Every
// function takes the sysfs root ("/sys") and the device folder ("/dev") so that tests can hand
// in a fake tree. Nothing here logs; failures are returned as errno values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A top-level (application) collection of a HID report descriptor.
struct hid_collection {
    uint16_t usage_page;
    uint16_t usage;
};

// Application collections of a HID report descriptor, in order.
std::vector<hid_collection> hid_report_descriptor_collections(const uint8_t* data, size_t size);

struct sysfs_hidraw_device {
    std::string name;      // "hidraw0"
    std::string node;      // <dev>/hidraw0
    std::string hid_dir;   // canonical sysfs folder of the HID device; empty when it could not be resolved
    int error;             // errno of resolving hid_dir, 0 when resolved
    bool has_ids;          // HID_ID of the device's uevent was read
    uint16_t bus;
    uint16_t vendor;
    uint16_t product;
    std::string hid_name;  // HID_NAME of the uevent
    std::vector<hid_collection> collections;  // from the report descriptor (empty when unreadable)
};

// HID raw nodes of <root>/class/hidraw, sorted by name. Returns 0, or the errno of reading the
// class folder.
int sysfs_list_hidraw(const char* root, const char* dev, std::vector<sysfs_hidraw_device>* out);

struct sysfs_input_device {
    std::string name;     // "event3"
    std::string node;     // <dev>/input/event3
    std::string title;    // the input device's name
    std::string hid_dir;  // canonical sysfs folder of the device the input device belongs to
    bool keyboard;        // reports keyboard keys
    bool mouse;           // reports relative X motion
};

// Event nodes of <root>/class/input, sorted by number. Returns 0, or the errno of reading the
// class folder.
int sysfs_list_input(const char* root, const char* dev, std::vector<sysfs_input_device>* out);

struct sysfs_usb_device {
    std::string name;  // "1-1.2"
    int error;         // errno of opening the device folder; 0 when it was walked
    bool has_ids;      // idVendor and idProduct were read
    uint16_t vendor;
    uint16_t product;
    bool has_revision;
    uint16_t revision;         // bcdDevice
    bool has_product_name;
    std::string product_name;  // the "product" string
    bool has_manufacturer;
    std::string manufacturer;
    std::vector<std::string> ports;  // serial device nodes of its interfaces: <dev>/ttyACM0, ...
};

// USB devices of <root>/bus/usb/devices (interfaces and root hubs' interfaces excluded), sorted
// by name, with the tty nodes of their interfaces. Returns 0, or the errno of reading the folder.
int sysfs_list_usb(const char* root, const char* dev, std::vector<sysfs_usb_device>* out);

// Vendor and product of the input device behind an event node ("event3"), from
// <root>/class/input/event3/device/id. False when they cannot be read.
bool sysfs_input_ids(const char* root, const char* event_name, uint16_t* vendor, uint16_t* product);
