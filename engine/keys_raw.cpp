/*
 * Keeps one entry per input device handle, each a byte-per-key table with a count of held keys and
 * a physical flag, in a vector ordered by first appearance. keys_raw_set_down finds the device's
 * entry or creates it through add, which classifies the device and calls make_room to keep the
 * table within its limit; store keeps the held count matching the table. Every query and update
 * after init runs under the one recursive mutex, and every public call asserts that keys_raw_init
 * came first.
 */
#include "engine/keys_raw.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/faker.h"
#include "foundation/cli_args.h"
#include "foundation/hotkey_v3.h"
#include "foundation/w_log.h"

namespace {

struct entry {
    uint64_t device;
    std::string name;
    // Allocated zero-filled by add, so a new device starts with every key up.
    std::unique_ptr<uint8_t[]> keys;  // KEY_CODE_COUNT bytes
    // Kept equal to the number of non-zero bytes in keys by store, so idle devices can be skipped
    // without scanning KEY_CODE_COUNT bytes.
    uint32_t down_count;              // keys held
    // 0 for the synthetic-input handle 0, for a name containing the Dorvik id and for a device
    // whose node is a FakerInput keyboard or mouse node; 1 otherwise, including devices describe
    // does not know.
    uint8_t is_physical;
};

struct keys_raw_state {
    uint8_t is_initialized;
    keys_raw_describe_fn describe;
    std::vector<entry> key_states;  // in the order the devices appeared
    std::recursive_mutex mutex;
};
keys_raw_state self;

bool debug_keys(void) { return cli_args_get()->debug_keys != 0; }

void key_text(uint32_t vk, char* buf, size_t size) {
    morvane_hotkey_t h = MORVANE_HOTKEY_INIT_ZERO;
    hotkey_v3_add(&h, vk);
    hotkey_v3_to_string(buf, size, &h);
}

bool is_faker_node(const char* node) {
    // An empty node (a device without a device file) never matches a FakerInput node.
    if (!node[0]) return false;
    for (const faker_handles* t : {faker_get_keyboard_handles(), faker_get_mouse_handles()}) {
        for (uint64_t i = 0; i < t->count; i++)
            if (strcmp(t->nodes[i], node) == 0) return true;
    }
    return false;
}

entry* find(uint64_t device) {
    for (entry& e : self.key_states)
        if (e.device == device) return &e;
    return nullptr;
}

// Room for one more entry: past the limit the oldest device holding no key goes.
bool make_room(uint64_t device) {
    // Erasing the first qualifying entry removes the oldest, as entries are appended in order of
    // appearance. With 99 entries and the first idle non-synthetic one at index 2, that entry is
    // erased and the new device is appended last.
    if (self.key_states.size() < KEYS_RAW_MAX_DEVICES) return true;
    for (size_t i = 0; i < self.key_states.size(); i++) {
        const entry& e = self.key_states[i];
        // The synthetic-input entry is never evicted, nor is any device holding a key, so its held
        // keys are not silently forgotten.
        if (e.device == 0 || e.down_count > 0) continue;
        w_log_printf(W_LOG_POS_FMT "WARN: device table full --> dropped %p\n", W_LOG_POS, (void*)e.device);
        self.key_states.erase(self.key_states.begin() + (long)i);
        return true;
    }
    w_log_printf(W_LOG_POS_FMT "WARN: device table full --> ignored %p\n", W_LOG_POS, (void*)device);
    return false;
}

entry* add(uint64_t device) {
    if (!make_room(device)) return nullptr;
    entry e;
    e.device = device;
    e.keys.reset(new uint8_t[KEY_CODE_COUNT]());
    e.down_count = 0;
    keys_raw_device_desc desc = {};
    if (device == 0) {
        e.name = KEYS_RAW_VIRTUAL_NAME;
        e.is_physical = 0;
    } else {
        // describe may be null; desc.node is only read when describe reported the device as known.
        bool known = self.describe && self.describe(device, &desc);
        e.name = known && desc.name[0] ? desc.name : KEYS_RAW_UNKNOWN_NAME;
        bool dorvik = e.name.find(KEYS_RAW_DORVIK_ID) != std::string::npos;
        e.is_physical = dorvik || (known && is_faker_node(desc.node)) ? 0 : 1;
    }
    w_log_printf(W_LOG_POS_FMT "new device: handle %p, name %s\n", W_LOG_POS, (void*)device, e.name.c_str());
    self.key_states.push_back(std::move(e));
    // The pointer stays valid only until the vector next grows or loses an entry, so callers use
    // it under the mutex.
    return &self.key_states.back();
}

void store(entry* e, uint32_t vk, uint8_t down) {
    // down is stored as 0 or 1, and the count only moves on a real change: a second press of a
    // held key leaves down_count at 1.
    uint8_t& k = e->keys[vk];
    if (k && !down) e->down_count--;
    if (!k && down) e->down_count++;
    k = down ? 1 : 0;
}

}  // namespace

void keys_raw_init(keys_raw_describe_fn describe) {
    w_assert(!self.is_initialized);
    self.key_states.clear();
    self.describe = describe;
    self.is_initialized = 1;
}

void keys_raw_deinit(void) {
    if (!self.is_initialized) return;
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    self.is_initialized = 0;
    self.key_states.clear();
    self.key_states.shrink_to_fit();
    self.describe = nullptr;
}

uint8_t keys_raw_set_down(uint64_t device, uint32_t vk, uint8_t down) {
    w_assert(self.is_initialized);
    w_assert(vk <= UINT16_MAX);
    uint8_t previous = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(self.mutex);
        entry* e = find(device);
        if (!e) e = add(device);
        // Table full and no idle device to drop: the transition is lost and the key reads as
        // previously up.
        if (!e) return 0;
        previous = e->keys[vk];
        store(e, vk, down);
    }
    // Logged after the lock is released, and only when the state changed, so repeated presses of a
    // held key print nothing.
    if (previous != (down ? 1 : 0) && debug_keys()) {
        char text[128];
        key_text(vk, text, sizeof text);
        w_log_printf(W_LOG_POS_FMT "[%p] %s %s\n", W_LOG_POS, (void*)device, text, down ? "DOWN" : "UP");
    }
    return previous;
}

uint8_t keys_raw_is_physical(uint64_t device) {
    w_assert(self.is_initialized);
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    const entry* e = find(device);
    return e ? e->is_physical : 0;
}

void keys_raw_release_all_physical(uint32_t vk) {
    w_assert(self.is_initialized);
    w_assert(vk <= UINT16_MAX);
    if (debug_keys()) {
        char text[128];
        key_text(vk, text, sizeof text);
        w_log_printf(W_LOG_POS_FMT "%s\n", W_LOG_POS, text);
    }
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    for (entry& e : self.key_states)
        if (e.is_physical) keys_raw_set_down(e.device, vk, 0);
}

void keys_raw_clear_physical(void) {
    w_assert(self.is_initialized);
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    for (entry& e : self.key_states) {
        // Zeroing the whole table at once also resets down_count directly instead of going key by
        // key through store.
        if (!e.is_physical || e.down_count == 0) continue;
        memset(e.keys.get(), 0, KEY_CODE_COUNT);
        e.down_count = 0;
    }
}

bool keys_raw_any_physical(keys_raw_table_test test, const void* arg) {
    w_assert(self.is_initialized);
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    for (const entry& e : self.key_states)
        if (e.is_physical && test(e.keys.get(), arg)) return true;
    return false;
}

void keys_raw_on_devices_changed(const uint64_t* devices, size_t count) {
    w_assert(self.is_initialized);
    w_log_printf(W_LOG_POS_FMT "count %zu\n", W_LOG_POS, count);
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    // i only advances for a kept entry, since erase shifts the next entry into position i.
    for (size_t i = 0; i < self.key_states.size();) {
        const uint64_t device = self.key_states[i].device;
        // Handle 0 is never in the device list yet always stays.
        bool present = device == 0;
        for (size_t j = 0; !present && j < count; j++) present = devices[j] == device;
        if (present) {
            i++;
            continue;
        }
        w_log_printf(W_LOG_POS_FMT "device removed: %p\n", W_LOG_POS, (void*)device);
        self.key_states.erase(self.key_states.begin() + (long)i);
    }
}

void keys_raw_for_each_down_key(keys_raw_key_callback callback, void* user) {
    w_assert(self.is_initialized);
    w_assert(callback != NULL);
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    for (const entry& e : self.key_states) {
        if (e.down_count == 0) continue;
        for (uint32_t k = 0; k < UINT16_MAX; k++) {
            if (!e.keys[k]) continue;
            keys_raw_key_info info = {e.device, e.name.c_str(), e.is_physical, 0, (uint16_t)k, 0, user};
            // Returning false ends the whole iteration, not only the current device's keys.
            if (!callback(&info)) return;
        }
    }
}
