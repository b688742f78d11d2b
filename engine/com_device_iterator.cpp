/*
 * Lists the serial ports of USB devices as records holding a hardware id, a product name and a
 * device node. collect frees the previous result and asks sysfs_list_usb for the devices.
 * process_device then adds one record per port of each device to the list held in the iterator,
 * which collect hands to the caller and forgets. Every string in a record is its own heap copy,
 * freed by com_device_list_free.
 */
#include "engine/com_device_iterator.h"

#include <cerrno>
#include <string>
#include <vector>

#include "core/sxprintf.h"
#include "core/xmalloc.h"
#include "foundation/w_log.h"
#include "platform/sysfs_devices.h"

namespace {

void append(com_device_list* list, const com_device& d) {
    list->items = (com_device*)xarray_resize(list->items, list->count, list->count + 1, sizeof(com_device));
    list->items[list->count++] = d;
}

// member_index counts every device walked, skipped ones included. For vendor 0x1209, product
// 0xE1E1 and revision 0x0100 the id becomes "USB\VID_1209&PID_E1E1&REV_0100", with the revision
// written at the end of the first text.
void process_device(com_device_iterator* it, const sysfs_usb_device& d) {
    it->member_index++;
    if (!d.has_ids) {
        w_log_printf(W_LOG_POS_FMT "ERR: hardware_id NULL\n", W_LOG_POS);
        return;
    }
    if (d.error) {
        w_log_printf(W_LOG_POS_FMT "ERR: opendir failed, code %lu\n", W_LOG_POS, (unsigned long)d.error);
        return;
    }
    char hardware_id[1024];
    int len = sxprintf(hardware_id, sizeof hardware_id, "USB\\VID_%04X&PID_%04X", d.vendor, d.product);
    if (d.has_revision) sxprintf_at(hardware_id, sizeof hardware_id, (size_t)len, "&REV_%04X", d.revision);
    for (const std::string& port : d.ports) {
        com_device rec{};
        rec.hardware_id = xstrdup(hardware_id);
        rec.device_desc = d.has_product_name ? xstrdup(d.product_name.c_str()) : nullptr;
        if (d.has_product_name) {
            // For "/dev/ttyACM0" this takes "ttyACM0". With no slash, find_last_of gives npos,
            // npos + 1 is 0, and the whole port is kept.
            std::string name = port.substr(port.find_last_of('/') + 1);
            std::string friendly = d.product_name + " (" + name + ")";
            rec.friendly_name = xstrdup(friendly.c_str());
        }
        rec.port = xstrdup(port.c_str());
        // The list is made at the first record, so a walk that finds no port leaves it null and
        // collect returns null.
        if (!it->list) it->list = (com_device_list*)xcalloc(1, sizeof(com_device_list));
        append(it->list, rec);
    }
}

}  // namespace

com_device_iterator* com_device_iterator_create(const char* sysfs_root, const char* dev_dir) {
    com_device_iterator* it = (com_device_iterator*)xcalloc(1, sizeof(com_device_iterator));
    it->sysfs_root = xstrdup(sysfs_root);
    it->dev_dir = xstrdup(dev_dir);
    return it;
}

void com_device_iterator_destroy(com_device_iterator* it) {
    if (!it) return;
    com_device_list_free(it->list);
    xfree(it->sysfs_root);
    xfree(it->dev_dir);
    xfree(it);
}

com_device_list* com_device_iterator_collect(com_device_iterator* it) {
    com_device_list_free(it->list);
    it->list = nullptr;
    it->member_index = 0;

    std::vector<sysfs_usb_device> devices;
    int err = sysfs_list_usb(it->sysfs_root, it->dev_dir, &devices);
    // No USB bus folder at all (a virtual machine, a container): no device, and nothing wrong.
    if (err && err != ENOENT) {
        w_log_printf(W_LOG_POS_FMT "ERR: opendir failed, code %lu\n", W_LOG_POS, (unsigned long)err);
        return nullptr;
    }
    for (const sysfs_usb_device& d : devices) process_device(it, d);
    w_log_printf(W_LOG_POS_FMT "count %lu\n", W_LOG_POS, (unsigned long)it->member_index);
    com_device_list* list = it->list;
    it->list = nullptr;
    return list;
}

void com_device_list_free(com_device_list* list) {
    if (!list) return;
    for (size_t i = 0; i < list->count; i++) {
        xfree(list->items[i].hardware_id);
        xfree(list->items[i].device_desc);
        xfree(list->items[i].friendly_name);
        xfree(list->items[i].port);
    }
    xfree(list->items);
    xfree(list);
}
