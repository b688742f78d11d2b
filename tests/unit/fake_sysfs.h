// A fake sysfs tree (HID devices with hidraw and input nodes, USB devices with serial ports)
// and a device folder in a temporary directory, for the device discovery tests.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_files.h"

namespace fake_sysfs {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

struct TempTree {
    fs::path dir, root, dev;
    TempTree() {
        dir = make_temp_dir("morvane-devices-");
        if (dir.empty()) std::abort();  // nowhere to build the tree: stop before writing elsewhere
        root = dir / "sys";
        dev = dir / "dev";
        fs::create_directories(dev / "input");
    }
    ~TempTree() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A HID device folder with a hidraw node and input devices ("kbd", "mouse").
    void add_hid(const std::string& hid, const std::string& node, const std::string& hid_id,
                 const std::vector<uint8_t>& descriptor, const std::vector<std::string>& inputs, int first_event,
                 const std::string& hid_name = "Test device") {
        fs::path hdir = root / "devices" / "virtual" / "misc" / "uhid" / hid;
        write_file(hdir / "uevent", "DRIVER=hid-generic\nHID_ID=" + hid_id + "\nHID_NAME=" + hid_name + "\n");
        write_file(hdir / "report_descriptor", std::string(descriptor.begin(), descriptor.end()));
        fs::create_directories(hdir / "hidraw" / node);
        fs::create_symlink(hdir, hdir / "hidraw" / node / "device");
        fs::create_directories(root / "class" / "hidraw");
        fs::create_symlink(hdir / "hidraw" / node, root / "class" / "hidraw" / node);
        write_file(dev / node, "");
        int n = first_event;
        for (const std::string& kind : inputs) {
            std::string event = "event" + std::to_string(n);
            fs::path idir = hdir / "input" / ("input" + std::to_string(n++));
            write_file(idir / "name", "Test " + kind);
            write_file(idir / "capabilities" / "key", kind == "kbd" ? "fffffffffffffffe" : "1f0000 0 0 0 0");
            write_file(idir / "capabilities" / "rel", kind == "mouse" ? "143" : "0");
            fs::create_symlink(hdir, idir / "device");
            fs::create_directories(idir / event);
            fs::create_symlink(idir, idir / event / "device");
            fs::create_directories(root / "class" / "input");
            fs::create_symlink(idir / event, root / "class" / "input" / event);
        }
    }

    // A USB device with optional ids and serial ports of the ACM kind ("tty/<name>") or the
    // converter kind ("<name>/tty/<name>").
    void add_usb(const std::string& name, const char* vid, const char* pid, const char* rev, const char* product,
                 const std::vector<std::string>& acm, const std::vector<std::string>& converter = {}) {
        fs::path d = root / "devices" / "pci0000:00" / "usb1" / name;
        fs::create_directories(d);
        if (vid) write_file(d / "idVendor", std::string(vid) + "\n");
        if (pid) write_file(d / "idProduct", std::string(pid) + "\n");
        if (rev) write_file(d / "bcdDevice", std::string(rev) + "\n");
        if (product) write_file(d / "product", std::string(product) + "\n");
        fs::path iface = d / (name + ":1.0");
        fs::create_directories(iface);
        for (const std::string& t : acm) fs::create_directories(iface / "tty" / t);
        for (const std::string& t : converter) fs::create_directories(iface / t / "tty" / t);
        fs::create_directories(root / "bus" / "usb" / "devices");
        fs::create_symlink(d, root / "bus" / "usb" / "devices" / name);
        fs::create_symlink(iface, root / "bus" / "usb" / "devices" / (name + ":1.0"));
    }
};

// Keyboard, mouse and the vendor collection with report id 0x40.
inline const std::vector<uint8_t> k_faker_descriptor = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x75, 0x08, 0x95, 0x06, 0x81, 0x00, 0xC0,
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x85, 0x02, 0xC0, 0xC0,
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x40, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0,
};
inline const std::vector<uint8_t> k_keyboard_descriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};
inline const char* k_faker_id = "0003:0000FE0F:000000FF";
inline const char* k_faker_name = "FakerInput Virtual HID";

// The FakerInput virtual keyboard's HID device in the tree, its node hidraw3.
inline void add_faker(TempTree& tree) {
    tree.add_hid("0003:FE0F:00FF.0001", "hidraw3", k_faker_id, k_faker_descriptor, {"kbd", "mouse"}, 4, k_faker_name);
}

}  // namespace fake_sysfs
