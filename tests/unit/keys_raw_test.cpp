// Per-device key state: entries made on a device's first transition, physical and virtual
// devices, chords held on one device, devices that go away, releases on every physical device,
// and the limit of the table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/faker.h"
#include "engine/keys_raw.h"
#include "foundation/cli_args.h"
#include "tests/support/hotkeys.h"
#include "tests/unit/fake_sysfs.h"

namespace {

using namespace fake_sysfs;

// Descriptions handed to keys_raw through describe, keyed by device handle. SetUp clears the map,
// so every test starts with no named devices.
std::map<uint64_t, keys_raw_device_desc> g_devices;

// Lookup given to keys_raw_init. It returns false for handles never named, which keys_raw then
// shows as KEYS_RAW_UNKNOWN_NAME and counts as physical (device 15 below).
bool describe(uint64_t device, keys_raw_device_desc* out) {
    auto it = g_devices.find(device);
    if (it == g_devices.end()) return false;
    *out = it->second;
    return true;
}

// The struct is zeroed and strncpy copies at most size - 1 bytes, so an over-long name or node is
// cut short but its last byte stays 0.
void name_device(uint64_t device, const std::string& name, const std::string& node = "") {
    keys_raw_device_desc d = {};
    strncpy(d.name, name.c_str(), sizeof d.name - 1);
    strncpy(d.node, node.c_str(), sizeof d.node - 1);
    g_devices[device] = d;
}

// The search restarts one past each match, so overlapping matches count too.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

struct Held {
    uint64_t device;
    std::string name;
    uint8_t physical;
    uint16_t key;
    bool operator==(const Held& o) const {
        return device == o.device && name == o.name && physical == o.physical && key == o.key;
    }
};

// The C callback reaches the vector through the user pointer. It returns false once stop_after
// entries are in, which ends the walk; the default SIZE_MAX never does.
std::vector<Held> held_keys(size_t stop_after = SIZE_MAX) {
    struct ctx {
        std::vector<Held> out;
        size_t stop_after;
    } c{{}, stop_after};
    keys_raw_for_each_down_key(
        [](const keys_raw_key_info* i) {
            auto* c = static_cast<ctx*>(i->user);
            c->out.push_back({i->device, i->name, i->is_physical, i->key});
            return c->out.size() < c->stop_after;
        },
        &c);
    return c.out;
}

// SetUp builds a fake HID device in a temp tree and points faker at it; the FakerInput devices of
// the virtual/physical test use event nodes under that tree. faker's stdout is captured and
// dropped. TearDown points faker at nonexistent paths so no later test sees this tree.
struct KeysRaw : ::testing::Test {
    TempTree tree;
    void SetUp() override {
        const char* argv[] = {"Morvane"};
        cli_args_init_at(1, argv, "/opt/morvane/Morvane");
        tree.add_hid("0003:FE0F:00FF.0001", "hidraw3", k_faker_id, k_faker_descriptor, {"kbd", "mouse"}, 4, k_faker_name);
        testing::internal::CaptureStdout();
        faker_init_at(tree.root.c_str(), tree.dev.c_str());
        testing::internal::GetCapturedStdout();
        g_devices.clear();
        keys_raw_init(describe);
    }
    void TearDown() override {
        keys_raw_deinit();
        faker_init_at("/nonexistent", "/nonexistent");
        cli_args_deinit();
    }
    std::string faker_node(int n) { return (tree.dev / "input" / ("event" + std::to_string(n))).string(); }
};

TEST_F(KeysRaw, FirstTransitionMakesTheEntryAndPreviousStateIsReturned) {
    name_device(7, "Xvfb keyboard");
    testing::internal::CaptureStdout();
    EXPECT_EQ(keys_raw_set_down(7, VK_A, 0), 0);  // a release never seen down still makes the entry
    EXPECT_EQ(keys_raw_set_down(7, VK_A, 1), 0);
    EXPECT_EQ(keys_raw_set_down(7, VK_A, 1), 1);
    EXPECT_EQ(keys_raw_set_down(7, VK_A, 0), 1);
    EXPECT_EQ(keys_raw_set_down(7, VK_A, 0), 0);
    // A different key on the same handle makes no second entry: "new device" must appear exactly
    // once across all six calls.
    EXPECT_EQ(keys_raw_set_down(7, 0xFFFF, 1), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(log, "new device"), 1u) << log;
    EXPECT_NE(log.find("new device: handle 0x7, name Xvfb keyboard"), std::string::npos) << log;
    EXPECT_EQ(count(log, "DOWN"), 0u);  // only with --debug-keys
}

// cli_args is re-initialised with --debug-keys. A repeated press changes nothing, so three calls
// log one DOWN and one UP.
TEST_F(KeysRaw, DebugKeysLogsChangesOnly) {
    const char* argv[] = {"Morvane", "--debug-keys"};
    cli_args_init_at(2, argv, "/opt/morvane/Morvane");
    testing::internal::CaptureStdout();
    keys_raw_set_down(7, VK_A, 1);
    keys_raw_set_down(7, VK_A, 1);
    keys_raw_set_down(7, VK_A, 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(log, "[0x7] A DOWN"), 1u) << log;
    EXPECT_EQ(count(log, "[0x7] A UP"), 1u) << log;
}

// Handle 0 is synthetic input. A name holding KEYS_RAW_DORVIK_ID is virtual, while its lowercase
// variant is physical. keys_raw_is_physical gives 0 for a handle without an entry, which is why it
// is checked before each device's first key.
TEST_F(KeysRaw, VirtualAndPhysicalDevices) {
    name_device(10, "Dorvik Key " KEYS_RAW_DORVIK_ID);
    name_device(11, "Dorvik Key [VID_1209&PID_e1e1]");  // the match is case-sensitive
    name_device(12, "FakerInput keyboard", faker_node(4));
    name_device(13, "FakerInput mouse", faker_node(5));
    name_device(14, "Logitech USB Keyboard [VID_046D&PID_C31C]", "/dev/input/event2");
    const struct {
        uint64_t device;
        uint8_t physical;
        const char* name;
    } cases[] = {
        {0, 0, KEYS_RAW_VIRTUAL_NAME},
        {10, 0, "Dorvik Key " KEYS_RAW_DORVIK_ID},
        {11, 1, "Dorvik Key [VID_1209&PID_e1e1]"},
        {12, 0, "FakerInput keyboard"},
        {13, 0, "FakerInput mouse"},
        {14, 1, "Logitech USB Keyboard [VID_046D&PID_C31C]"},
        {15, 1, KEYS_RAW_UNKNOWN_NAME},  // no description
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keys_raw_is_physical(c.device), 0) << c.device;  // no entry yet
        testing::internal::CaptureStdout();
        keys_raw_set_down(c.device, VK_F1, 1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(keys_raw_is_physical(c.device), c.physical) << c.device;
    }
    std::vector<Held> want;
    for (const auto& c : cases) want.push_back({c.device, c.name, c.physical, (uint16_t)VK_F1});
    // The walk reports the devices in the order the cases created them, each with the name and
    // physical flag of its entry.
    EXPECT_EQ(held_keys(), want);
    EXPECT_EQ(held_keys(2).size(), 2u);  // the callback stops the walk
}

// Ctrl on device 1 and A on device 2 are down together, yet no single physical device holds both
// keys. Only when device 2 also holds Ctrl does the chord count.
TEST_F(KeysRaw, ChordCountsOnlyWhenHeldOnOneDevice) {
    morvane_hotkey_t ctrl_a = make({VK_LCTRL, VK_A});
    testing::internal::CaptureStdout();
    keys_raw_set_down(1, VK_LCTRL, 1);
    keys_raw_set_down(2, VK_A, 1);
    EXPECT_FALSE(keys_raw_hotkey_down_on_physical(&ctrl_a));
    keys_raw_set_down(0, VK_LCTRL, 1);  // synthetic input never counts
    keys_raw_set_down(0, VK_A, 1);
    EXPECT_FALSE(keys_raw_hotkey_down_on_physical(&ctrl_a));
    keys_raw_set_down(2, VK_LCTRL, 1);
    EXPECT_TRUE(keys_raw_hotkey_down_on_physical(&ctrl_a));
    testing::internal::GetCapturedStdout();
}

// Releasing A reaches devices 1 and 2 but not synthetic device 0, and device 2's F1 stays down.
// keys_raw_clear_physical then lifts every key on physical devices, leaving only device 0's A.
TEST_F(KeysRaw, ReleasesOnEveryPhysicalDevice) {
    testing::internal::CaptureStdout();
    keys_raw_set_down(0, VK_A, 1);
    keys_raw_set_down(1, VK_A, 1);
    keys_raw_set_down(2, VK_A, 1);
    keys_raw_set_down(2, VK_F1, 1);
    keys_raw_release_all_physical(VK_A);
    EXPECT_EQ(held_keys(), (std::vector<Held>{{0, KEYS_RAW_VIRTUAL_NAME, 0, (uint16_t)VK_A},
                                              {2, KEYS_RAW_UNKNOWN_NAME, 1, (uint16_t)VK_F1}}));
    keys_raw_set_down(1, VK_A, 1);
    keys_raw_clear_physical();
    EXPECT_EQ(held_keys(), (std::vector<Held>{{0, KEYS_RAW_VIRTUAL_NAME, 0, (uint16_t)VK_A}}));
    EXPECT_EQ(keys_raw_set_down(2, VK_F1, 1), 0);  // the entry stays, its keys are up
    testing::internal::GetCapturedStdout();
}

// Handles 3 and 5 are missing from the present list, so they are dropped and logged. Handle 4
// stays, and handle 0 stays although not listed. Handle 9 is listed but had no entry, and none is
// made for it.
TEST_F(KeysRaw, DevicesGoneAreForgottenAndComeBackWithKeysUp) {
    testing::internal::CaptureStdout();
    for (uint64_t d : {0, 3, 4, 5}) keys_raw_set_down(d, VK_A, 1);
    const uint64_t present[] = {4, 9};
    keys_raw_on_devices_changed(present, 2);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("count 2"), std::string::npos);
    EXPECT_NE(log.find("device removed: 0x3"), std::string::npos);
    EXPECT_NE(log.find("device removed: 0x5"), std::string::npos);
    EXPECT_EQ(held_keys(), (std::vector<Held>{{0, KEYS_RAW_VIRTUAL_NAME, 0, (uint16_t)VK_A},
                                              {4, KEYS_RAW_UNKNOWN_NAME, 1, (uint16_t)VK_A}}));

    testing::internal::CaptureStdout();
    keys_raw_on_devices_changed(nullptr, 0);  // every device but synthetic input goes
    EXPECT_EQ(keys_raw_is_physical(4), 0);
    EXPECT_EQ(keys_raw_set_down(3, VK_A, 1), 0);  // back: a new entry, all keys up
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(log, "new device: handle 0x3"), 1u) << log;
    // What remains is synthetic device 0's A and device 3's fresh A.
    EXPECT_EQ(held_keys().size(), 2u);
}

// Handles 0 to KEYS_RAW_MAX_DEVICES - 1 fill the table; device 2's only call is a release, so its
// entry holds nothing. Handle 500 takes that entry. Handle 501 (0x1f5 in the log) finds every
// entry holding a key and is not recorded. After device 1 lets go of A, MAX - 1 held keys remain.
TEST_F(KeysRaw, FullTableDropsTheOldestIdleDeviceOrRefusesTheNew) {
    testing::internal::CaptureStdout();
    keys_raw_set_down(0, VK_A, 1);
    for (uint64_t d = 1; d < KEYS_RAW_MAX_DEVICES; d++) keys_raw_set_down(d, VK_A, d != 2);  // 2 holds nothing
    EXPECT_EQ(keys_raw_set_down(500, VK_F1, 1), 0);  // takes the place of device 2
    EXPECT_EQ(keys_raw_is_physical(2), 0);
    EXPECT_EQ(keys_raw_is_physical(500), 1);
    EXPECT_EQ(keys_raw_set_down(501, VK_F1, 1), 0);  // every device holds a key: not recorded
    EXPECT_EQ(keys_raw_is_physical(501), 0);
    EXPECT_EQ(keys_raw_set_down(1, VK_A, 0), 1);     // the devices in the table still count
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("device table full --> dropped 0x2"), std::string::npos) << log;
    EXPECT_NE(log.find("device table full --> ignored 0x1f5"), std::string::npos) << log;
    EXPECT_EQ(held_keys().size(), KEYS_RAW_MAX_DEVICES - 1);
}

}  // namespace
