/*
 * Walks a sysfs tree to list HID raw nodes, input event nodes and USB devices with their serial
 * ports, and parses HID report descriptors for their top-level application collections. Small
 * helpers read and trim attribute files, parse hexadecimal, list folders and sort names so that
 * numeric suffixes order by value. Each listing function clears its output, returns the errno when
 * its class or bus folder cannot be listed, and otherwise pushes one record per entry. Failures on
 * a single entry are kept in that record (error fields, has_ flags, empty strings) and do not stop
 * the listing.
 */
#include "platform/sysfs_devices.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The whole content of a (small) file; false when it cannot be opened.
bool read_file(const fs::path& path, std::string* out) {
    // Binary mode keeps every byte as it is, which report_descriptor needs.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// A text attribute, without its trailing line breaks and blanks.
bool read_text(const fs::path& path, std::string* out) {
    if (!read_file(path, out)) return false;
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r' || out->back() == ' ')) out->pop_back();
    return true;
}

// Accepts only text that strtoul consumes completely; a trailing character, an empty string or an
// overflow (ERANGE) gives false and leaves *value untouched.
bool parse_hex(const std::string& text, unsigned long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoul sets errno only on failure, so it must be cleared before the call to be read
    // afterwards.
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, 16);
    if (errno != 0 || end == text.c_str() || *end != 0) return false;
    *value = v;
    return true;
}

bool read_hex16(const fs::path& path, uint16_t* value) {
    std::string text;
    unsigned long v = 0;
    // Values above 16 bits are rejected rather than truncated: "10000" fails instead of becoming
    // 0.
    if (!read_text(path, &text) || !parse_hex(text, &v) || v > 0xFFFF) return false;
    *value = (uint16_t)v;
    return true;
}

// Names of a folder's entries, or the errno of opening it.
int list_names(const fs::path& dir, std::vector<std::string>* names) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A failure never comes back as 0, so callers can test the result for nonzero.
    if (ec) return ec.value() ? ec.value() : ENOENT;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error in the middle of the walk keeps the names gathered so far and still returns 0.
        if (ec) break;
        names->push_back(it->path().filename().string());
    }
    return 0;
}

// "hidraw2" before "hidraw10".
bool natural_less(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        size_t pa = a.find_first_of("0123456789"), pb = b.find_first_of("0123456789");
        // Length decides only when both names have their first digit at the same place after an
        // equal prefix. For "hidraw2" against "hidraw10", both digits start at 6 and both prefixes
        // are "hidraw", so 7 < 8 puts hidraw2 first.
        if (pa == pb && pa != std::string::npos && a.compare(0, pa, b, 0, pb) == 0) return a.size() < b.size();
    }
    return a < b;
}

std::string canonical_or_empty(const fs::path& path, int* error) {
    std::error_code ec;
    // Class entries are symbolic links into the device tree, and canonical resolves them to the
    // real folder.
    fs::path p = fs::canonical(path, ec);
    if (ec) {
        if (error) *error = ec.value() ? ec.value() : ENOENT;
        return std::string();
    }
    if (error) *error = 0;
    return p.string();
}

// Value of KEY=... in a uevent file.
bool uevent_value(const std::string& uevent, const char* key, std::string* value) {
    std::istringstream in(uevent);
    std::string line;
    std::string prefix = std::string(key) + "=";
    while (std::getline(in, line)) {
        // The first line beginning with KEY= wins; a key that is only a prefix of another, such as
        // HID against HID_ID, does not match because the "=" is part of the prefix.
        if (line.compare(0, prefix.size(), prefix) == 0) {
            *value = line.substr(prefix.size());
            return true;
        }
    }
    return false;
}

// The words of a capabilities bitmap as sysfs prints it: hexadecimal words, most significant
// first, each the width of a long.
std::vector<std::string> bitmap_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

bool bitmap_has_bit(const std::vector<std::string>& words, unsigned bit) {
    const unsigned bits_per_word = sizeof(long) * 8;
    size_t index = bit / bits_per_word;
    if (index >= words.size()) return false;
    unsigned long v = 0;
    // Words are printed most significant first, so the word index counts from the end. With a
    // 64-bit long, bit 70 is bit 6 of the second-to-last word.
    if (!parse_hex(words[words.size() - 1 - index], &v)) return false;
    return (v >> (bit % bits_per_word)) & 1u;
}

bool bitmap_has_any_below(const std::vector<std::string>& words, unsigned first, unsigned end) {
    // Each bit reparses its word; the range is small enough for this.
    for (unsigned b = first; b < end; b++)
        if (bitmap_has_bit(words, b)) return true;
    return false;
}

// Serial ports below a USB interface folder: <iface>/tty/<name> (ACM) and
// <iface>/<ttyXXX>/tty/<name> (USB serial converters).
void collect_ports(const fs::path& iface, const char* dev, std::vector<std::string>* ports) {
    std::vector<std::string> names;
    // CDC ACM interfaces have their ports directly in <iface>/tty.
    if (list_names(iface / "tty", &names) == 0) {
        std::sort(names.begin(), names.end(), natural_less);
        for (const std::string& n : names) ports->push_back(std::string(dev) + "/" + n);
    }
    std::vector<std::string> children;
    if (list_names(iface, &children) != 0) return;
    std::sort(children.begin(), children.end(), natural_less);
    for (const std::string& c : children) {
        // Converter children such as "ttyUSB0" start with "tty" but are not the "tty" folder that
        // was already handled above.
        if (c.compare(0, 3, "tty") != 0 || c == "tty") continue;
        std::vector<std::string> inner;
        if (list_names(iface / c / "tty", &inner) == 0) {
            std::sort(inner.begin(), inner.end(), natural_less);
            for (const std::string& n : inner) ports->push_back(std::string(dev) + "/" + n);
        }
    }
}

}  // namespace

// Tracks the global Usage Page (with Push and Pop) and the first local Usage since the last main
// item. Each Application collection (Collection with value 1) opened at depth 0 with a usage
// yields one entry.
std::vector<hid_collection> hid_report_descriptor_collections(const uint8_t* data, size_t size) {
    std::vector<hid_collection> out;
    std::vector<uint32_t> page_stack;
    uint32_t page = 0;
    bool have_usage = false;
    uint32_t usage = 0;
    bool usage_has_page = false;
    int depth = 0;
    size_t i = 0;
    while (i < size) {
        uint8_t prefix = data[i];
        if (prefix == 0xFE) {  // long item: size byte, tag byte, data
            if (i + 1 >= size) break;
            // Skips the three header bytes and the data. A truncated long item pushes i past size,
            // which ends the loop.
            i += 3 + (size_t)data[i + 1];
            continue;
        }
        size_t len = prefix & 3;
        // Size code 3 means four data bytes: 0x05 is Usage Page with one byte, and 0x07 is Usage
        // Page with four.
        if (len == 3) len = 4;
        // A truncated item ends the parse, keeping the collections already found.
        if (i + 1 + len > size) break;
        uint32_t value = 0;
        // Item data is little-endian.
        for (size_t k = 0; k < len; k++) value |= (uint32_t)data[i + 1 + k] << (8 * k);
        unsigned type = (prefix >> 2) & 3;
        unsigned tag = prefix >> 4;
        if (type == 1) {  // global
            // Tag 0 is Usage Page, 0xA is Push and 0xB is Pop; a Pop on an empty stack is ignored.
            if (tag == 0x0) page = value;
            else if (tag == 0xA) page_stack.push_back(page);
            else if (tag == 0xB && !page_stack.empty()) {
                page = page_stack.back();
                page_stack.pop_back();
            }
        } else if (type == 2) {  // local
            // Only the first Usage before a main item is kept; later ones are ignored.
            if (tag == 0x0 && !have_usage) {
                have_usage = true;
                usage = value;
                // A four-byte usage carries its own page in its upper 16 bits, which overrides the
                // current Usage Page.
                usage_has_page = len == 4;
            }
        } else if (type == 0) {  // main
            if (tag == 0xA) {
                if (depth == 0 && value == 0x01 && have_usage) {
                    // For 05 01 09 06 A1 01, the page is 1 and the usage is 6, giving {1, 6}.
                    uint16_t p = usage_has_page ? (uint16_t)(usage >> 16) : (uint16_t)page;
                    out.push_back(hid_collection{p, (uint16_t)(usage & 0xFFFF)});
                }
                depth++;
            } else if (tag == 0xC) {
                // A stray End Collection cannot drive the depth below zero.
                if (depth > 0) depth--;
            }
            // Local items apply only to the next main item, so every main item clears the usage.
            have_usage = false;
        }
        i += 1 + len;
    }
    return out;
}

int sysfs_list_hidraw(const char* root, const char* dev, std::vector<sysfs_hidraw_device>* out) {
    out->clear();
    fs::path cls = fs::path(root) / "class" / "hidraw";
    std::vector<std::string> names;
    int err = list_names(cls, &names);
    if (err) return err;
    std::sort(names.begin(), names.end(), natural_less);
    for (const std::string& name : names) {
        sysfs_hidraw_device d{};
        d.name = name;
        d.node = std::string(dev) + "/" + name;
        // Resolution failure leaves hid_dir empty and the errno in d.error; the record is still
        // pushed.
        d.hid_dir = canonical_or_empty(cls / name / "device", &d.error);
        if (!d.hid_dir.empty()) {
            std::string uevent, id;
            if (read_text(fs::path(d.hid_dir) / "uevent", &uevent)) {
                unsigned bus = 0, vendor = 0, product = 0;
                // HID_ID reads as "bus:vendor:product" in hexadecimal. For example,
                // "0003:0000046D:0000C52B" gives bus 3, vendor 0x46D and product 0xC52B; any field
                // wider than 16 bits leaves has_ids false.
                if (uevent_value(uevent, "HID_ID", &id) &&
                    sscanf(id.c_str(), "%x:%x:%x", &bus, &vendor, &product) == 3 && bus <= 0xFFFF &&
                    vendor <= 0xFFFF && product <= 0xFFFF) {
                    d.has_ids = true;
                    d.bus = (uint16_t)bus;
                    d.vendor = (uint16_t)vendor;
                    d.product = (uint16_t)product;
                }
                uevent_value(uevent, "HID_NAME", &d.hid_name);
            }
            std::string desc;
            // An unreadable descriptor leaves collections empty.
            if (read_file(fs::path(d.hid_dir) / "report_descriptor", &desc))
                d.collections = hid_report_descriptor_collections(reinterpret_cast<const uint8_t*>(desc.data()),
                                                                  desc.size());
        }
        out->push_back(std::move(d));
    }
    return 0;
}

int sysfs_list_input(const char* root, const char* dev, std::vector<sysfs_input_device>* out) {
    out->clear();
    fs::path cls = fs::path(root) / "class" / "input";
    std::vector<std::string> names;
    int err = list_names(cls, &names);
    if (err) return err;
    // Only eventN entries are kept; other entries of the class folder are dropped.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.compare(0, 5, "event") != 0; }),
                names.end());
    std::sort(names.begin(), names.end(), natural_less);
    for (const std::string& name : names) {
        sysfs_input_device d{};
        d.name = name;
        d.node = std::string(dev) + "/input/" + name;
        fs::path input_dir = cls / name / "device";  // the inputN folder
        read_text(input_dir / "name", &d.title);
        // The parent device may fail to resolve, leaving hid_dir empty, with no error recorded.
        d.hid_dir = canonical_or_empty(input_dir / "device", nullptr);
        std::string key, rel;
        read_text(input_dir / "capabilities" / "key", &key);
        read_text(input_dir / "capabilities" / "rel", &rel);
        // An unreadable capability file gives no words, so both flags come out false.
        d.mouse = bitmap_has_bit(bitmap_words(rel), 0);                   // REL_X
        // Bit 0 (KEY_RESERVED) is skipped, and codes from 0x100 on are buttons, so a mouse with
        // only buttons is not a keyboard.
        d.keyboard = bitmap_has_any_below(bitmap_words(key), 1, 0x100);  // keys below the button range
        out->push_back(std::move(d));
    }
    return 0;
}

int sysfs_list_usb(const char* root, const char* dev, std::vector<sysfs_usb_device>* out) {
    out->clear();
    fs::path bus = fs::path(root) / "bus" / "usb" / "devices";
    std::vector<std::string> names;
    int err = list_names(bus, &names);
    if (err) return err;
    // Interfaces are named "<device>:<configuration>.<interface>".
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.find(':') != std::string::npos; }),
                names.end());
    // A plain sort is used here, not natural_less.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        sysfs_usb_device d{};
        d.name = name;
        fs::path dir = bus / name;
        // The && short-circuits, so product is not read when the vendor fails.
        d.has_ids = read_hex16(dir / "idVendor", &d.vendor) && read_hex16(dir / "idProduct", &d.product);
        d.has_revision = read_hex16(dir / "bcdDevice", &d.revision);
        d.has_product_name = read_text(dir / "product", &d.product_name);
        d.has_manufacturer = read_text(dir / "manufacturer", &d.manufacturer);
        std::vector<std::string> children;
        // On failure children stays empty and the device is kept without ports.
        d.error = list_names(dir, &children);
        std::sort(children.begin(), children.end(), natural_less);
        for (const std::string& c : children) {
            // Only this device's interfaces, such as "1-1.2:1.0", match; a child device like
            // "1-1.2.1" lacks the colon and is skipped.
            if (c.compare(0, name.size() + 1, name + ":") == 0) collect_ports(dir / c, dev, &d.ports);
        }
        out->push_back(std::move(d));
    }
    return 0;
}

bool sysfs_input_ids(const char* root, const char* event_name, uint16_t* vendor, uint16_t* product) {
    // A name with '/' is refused so that the path cannot leave <root>/class/input.
    if (!root || !event_name || !event_name[0] || strchr(event_name, '/')) return false;
    fs::path id = fs::path(root) / "class" / "input" / event_name / "device" / "id";
    return read_hex16(id / "vendor", vendor) && read_hex16(id / "product", product);
}
