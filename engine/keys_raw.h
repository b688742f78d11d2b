// Per-device key state from raw input: for every input device that has sent a key or
// mouse-button transition, which key codes it holds down, and whether the device is physical
// (the user's own) or virtual (synthetic input, FakerInput, the Dorvik device).
//
// A device handle is the XI2 slave device id; the null handle stands for synthetic input (the
// XTEST devices of every XTest client). A device's name comes from a describe function (the
// device-change monitor's device list in the program); the Dorvik device is recognised by
// "VID_1209&PID_E1E1" in its name, FakerInput by its device file.
//
// Threads: the hook thread sets and asks, the main thread drops devices that are gone, the
// settings window lists the held keys. One recursive mutex guards the table.
#pragma once
#include <cstddef>
#include <cstdint>

#include "proto/settings.pb.h"

constexpr size_t KEYS_RAW_MAX_DEVICES = 99;
#define KEYS_RAW_VIRTUAL_NAME "Virtual (XTest)"
#define KEYS_RAW_UNKNOWN_NAME "Unknown"
#define KEYS_RAW_DORVIK_ID "VID_1209&PID_E1E1"

struct keys_raw_device_desc {
    char name[256];  // "<name>" or "<name> [VID_xxxx&PID_xxxx]"
    char node[256];  // the device file ("/dev/input/event3"), "" when none
};
// Fills the description of a device; false when it is not known.
typedef bool (*keys_raw_describe_fn)(uint64_t device, keys_raw_device_desc* out);

// Handed to the iteration callback.
struct keys_raw_key_info {
    uint64_t device;     // 0 = synthetic input
    const char* name;    // owned by the table, valid during the call
    uint8_t is_physical;
    uint8_t reserved0;
    uint16_t key;
    uint32_t reserved1;
    void* user;          // the caller's pointer
};
// Returns false to stop the iteration.
typedef bool (*keys_raw_key_callback)(const keys_raw_key_info* info);

void keys_raw_init(keys_raw_describe_fn describe);
void keys_raw_deinit(void);

// Records a transition and returns the key's previous state on that device. A device's first
// transition creates its entry (all keys up, logged "new device"). The table holds at most 99
// devices: a new device then takes the place of the oldest one that holds no key, or, when every
// device holds a key, its transitions are not recorded (logged; 0 is returned).
uint8_t keys_raw_set_down(uint64_t device, uint32_t vk, uint8_t down);

// 1 when the device has an entry and is physical.
uint8_t keys_raw_is_physical(uint64_t device);

// Marks the key released on every physical device.
void keys_raw_release_all_physical(uint32_t vk);

// Marks every key released on every physical device (raw input restarted or switched off, or
// transitions were lost).
void keys_raw_clear_physical(void);

// True when on one physical device every key of the hotkey is held (keys held on different
// devices do not add up). In a unit of its own (keys_raw_hotkey.cpp), as the hotkey test also
// reads joysticks: the raw-input child, which records keys only, does not load their library.
bool keys_raw_hotkey_down_on_physical(const morvane_hotkey_t* hotkey);

// The key table of one device: KEY_CODE_COUNT bytes, non-zero while the key is down.
typedef bool (*keys_raw_table_test)(const uint8_t* key_states, const void* arg);
// True when test answers true for some physical device's key table (under the table's mutex).
bool keys_raw_any_physical(keys_raw_table_test test, const void* arg);

// The devices present now: every entry of another device is removed (the synthetic-input entry
// stays). A device that comes back later starts with every key up.
void keys_raw_on_devices_changed(const uint64_t* devices, size_t count);

// Calls back for every key held down, device by device in the order they appeared, until the
// callback returns false. The callback runs under the table's mutex.
void keys_raw_for_each_down_key(keys_raw_key_callback callback, void* user);
