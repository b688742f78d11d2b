// Key output: the HID report, the scan-code and usage maps, and the device routes written to a
// fake FakerInput node (a regular file in a fake sysfs tree).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/dorvik.h"
#include "engine/faker.h"
#include "engine/hid_report.h"
#include "engine/keys.h"
#include "engine/monitor_io.h"
#include "tests/support/temp_files.h"
#include "tests/unit/fake_sysfs.h"

namespace fs = std::filesystem;

namespace {

using namespace fake_sysfs;

std::vector<uint8_t> faker_bytes(uint8_t mods, std::vector<uint8_t> keys) {
    std::vector<uint8_t> b(65, 0);
    b[0] = 0x40, b[1] = 0x09, b[2] = 0x01, b[3] = mods;
    for (size_t i = 0; i < keys.size(); i++) b[5 + i] = keys[i];
    return b;
}

keys_chord chord(const std::vector<uint32_t>& codes, const char* text = "chord") {
    return keys_chord{codes.data(), codes.size(), 0, text};
}

TEST(HidReport, PressAndReleaseKeepSlots) {
    hid_keyboard_report r{};
    EXPECT_TRUE(hid_report_press(&r, 0x11, 0));  // Ctrl: left bit
    EXPECT_EQ(r.modifiers, 0x01);
    EXPECT_FALSE(hid_report_press(&r, 0xA2, 0));  // left Ctrl: same bit, no change
    for (uint8_t u = 4; u < 10; u++) EXPECT_TRUE(hid_report_press(&r, 0x41, u));
    EXPECT_FALSE(hid_report_press(&r, 0x41, 0x20));  // seventh key left out
    EXPECT_FALSE(hid_report_press(&r, 0x41, 0x05));  // already held
    EXPECT_TRUE(hid_report_release(&r, 0x41, 0x06));
    EXPECT_EQ(r.keys[2], 0);
    EXPECT_EQ(r.keys[3], 0x07);                       // no compaction
    EXPECT_TRUE(hid_report_press(&r, 0x41, 0x21));
    EXPECT_EQ(r.keys[2], 0x21);                       // lowest empty slot
    EXPECT_FALSE(hid_report_release(&r, 0x41, 0x20));  // never placed
    EXPECT_FALSE(hid_report_press(&r, 0x41, 0));

    const struct {
        uint32_t vk;
        uint8_t bit;
    } mods[] = {{0x11, 0x01}, {0xA2, 0x01}, {0x10, 0x02}, {0xA0, 0x02}, {0x12, 0x04}, {0xA4, 0x04},
                {0x5B, 0x08}, {0xA3, 0x10}, {0xA1, 0x20}, {0xA5, 0x40}, {0x5C, 0x80}, {0x41, 0x00}};
    for (const auto& m : mods) EXPECT_EQ(hid_report_modifier_bit(m.vk), m.bit) << std::hex << m.vk;

    hid_keyboard_report k{0x22, {1, 2, 3, 4, 5, 6}};
    uint8_t f[65], d[8];
    faker_output_report_build(&k, f);
    dorvik_report_build(&k, d);
    EXPECT_EQ(std::vector<uint8_t>(f, f + 65), faker_bytes(0x22, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(std::vector<uint8_t>(d, d + 8), (std::vector<uint8_t>{0x02, 0x22, 1, 2, 3, 4, 5, 6}));
}

TEST(Keys, ScanCodesAndUsages) {
    const struct {
        uint32_t vk;
        uint32_t scan;
        uint8_t usage;
    } cases[] = {
        {0x41, 0x1E, 0x04},   // A
        {0x31, 0x02, 0x1E},   // 1
        {0x70, 0x3B, 0x3A},   // F1
        {0x87, 0x76, 0x73},   // F24
        {0x0D, 0x1C, 0x28},   // Enter
        {0x20, 0x39, 0x2C},   // Space
        {0x25, 0x14B, 0x50},  // Left arrow: extended, its own usage (not keypad 4)
        {0x26, 0x148, 0x52},  // Up
        {0x24, 0x147, 0x4A},  // Home
        {0x2E, 0x153, 0x4C},  // Delete
        {0x2D, 0x152, 0x49},  // Insert
        {0x22, 0x151, 0x4E},  // Page Down
        {0x64, 0x4B, 0x5C},   // keypad 4
        {0x2C, 0x137, 0x46},  // Print Screen, not keypad *
        {0x6A, 0x37, 0x55},   // keypad *
        {0x6F, 0x135, 0x54},  // keypad /
        {0x13, 0x45, 0x48},   // Pause
        {0x90, 0x145, 0x53},  // Num Lock
        {0x5D, 0x15D, 0x65},  // Application
        {0xA3, 0x11D, 0xE4},  // right Ctrl
        {0xA1, 0x136, 0xE5},  // right Shift
        {0xA5, 0x138, 0xE6},  // right Alt
        {0x5B, 0x15B, 0xE3},  // left Windows
        {0xAD, 0x120, 0x00},  // volume mute: no keyboard usage
        {0x01, 0x00, 0x00},   // left mouse button
        {0x5800, 0x00, 0x00}, // controller key
        {0x10041, 0x00, 0x00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keys_vk_to_scan_code(c.vk), c.scan) << std::hex << c.vk;
        EXPECT_EQ(keys_vk_to_hid_usage(c.vk), c.usage) << std::hex << c.vk;
    }
}

// Which synthetic copy the user's let-go takes up at the window (X keeps one down bit per key):
// only the copy of the very key that went up, as each code goes out on every route. A generic
// modifier code is its left-hand key; the right-hand one, or the other modifier, is another key.
TEST(Keys, ALetGoMatchesOnlyTheKeyItsCopyWentOutAs) {
    const struct {
        uint32_t held, let_go;
        bool same;
    } cases[] = {
        {0x11, 0xA2, true},  {0x11, 0xA3, false}, {0x11, 0x11, true},  {0xA2, 0x11, true},  {0xA3, 0x11, false},
        {0xA2, 0xA3, false}, {0xA3, 0xA3, true},  {0x10, 0xA0, true},  {0x10, 0xA1, false}, {0xA1, 0x10, false},
        {0xA0, 0xA1, false}, {0x12, 0xA4, true},  {0x12, 0xA5, false}, {0xA5, 0x12, false}, {0xA4, 0xA5, false},
        {0x5B, 0x5B, true},  {0x5B, 0x5C, false}, {0x5C, 0x5B, false}, {0x11, 0x10, false}, {0x11, 0x12, false},
        {0x10, 0x12, false}, {0x77, 0x77, true},  {0x77, 0x78, false}, {0x04, 0x04, true},  {0x04, 0x05, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keys_same_key(c.held, c.let_go), c.same) << std::hex << "held 0x" << c.held << ", let go 0x" << c.let_go;
    const struct {
        uint32_t code, key;
    } sent[] = {{0x10, 0xA0}, {0x11, 0xA2}, {0x12, 0xA4}, {0xA1, 0xA1}, {0xA3, 0xA3}, {0xA5, 0xA5}, {0x5C, 0x5C}, {0x77, 0x77}};
    for (const auto& s : sent) EXPECT_EQ(keys_sent_as(s.code), s.key) << std::hex << s.code;
}

struct KeysDevice : ::testing::Test {
    TempTree tree;
    fs::path node;

    void SetUp() override {
        unsetenv("DISPLAY");  // the synthetic route must not reach a real session
        tree.add_hid("0003:FE0F:00FF.0001", "hidraw3", k_faker_id, k_faker_descriptor, {"kbd", "mouse"}, 4,
                     k_faker_name);
        node = tree.dev / "hidraw3";
        faker_init_at(tree.root.c_str(), tree.dev.c_str());
        ASSERT_NE(faker_get_path(), nullptr);
        keys_init();
        keys_input_method_args args{MORVANE_INPUT_METHOD_FAKER, faker_get_path()};
        keys_set_input_method(&args);
    }
    void TearDown() override {
        keys_set_clock(nullptr);
        keys_deinit();
        faker_init_at("/nonexistent", "/nonexistent");
    }
    std::vector<std::vector<uint8_t>> reports() {
        std::vector<uint8_t> all = read_file_bytes(node);
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i + 65 <= all.size(); i += 65) out.emplace_back(all.begin() + i, all.begin() + i + 65);
        EXPECT_EQ(all.size() % 65, 0u);
        return out;
    }
};

TEST_F(KeysDevice, CtrlAWritesOneReportAndRecordsEvents) {
    morvane_hotkey_t hotkey{};
    hotkey.keys_count = 2;
    hotkey.keys[0] = 0x11;
    hotkey.keys[1] = 0x41;
    testing::internal::CaptureStdout();
    keys_send_hotkey_down(&hotkey);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[device_down] key (device): CTRL-A\n"), std::string::npos) << log;
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0], faker_bytes(0x01, {0x04}));
    EXPECT_EQ(keys_is_vk_down(0x11), 1);
    EXPECT_EQ(keys_is_vk_down(0x41), 1);

    std::vector<uint32_t> codes = {0x11, 0x41};
    keys_chord c = chord(codes, "CTRL-A");
    keys_send_chord_down(&c);  // all held already: nothing written, nothing recorded
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_TRUE(keys_consume_own_event(0x11, 1));
    EXPECT_FALSE(keys_consume_own_event(0x11, 1));

    keys_send_chord_up(&c);
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1], faker_bytes(0, {}));
    EXPECT_EQ(keys_is_vk_down(0x41), 0);

    keys_refresh_device();
    ASSERT_EQ(reports().size(), 3u);
    EXPECT_EQ(reports()[2], faker_bytes(0, {}));
}

// The hooks see the echo of a generic modifier code under its left-hand key's code; asked with a
// generic code, either side matches.
TEST_F(KeysDevice, GenericModifiersMatchTheirSidedEcho) {
    const struct {
        uint32_t generic, left, right;
    } mods[] = {{0x10, 0xA0, 0xA1}, {0x11, 0xA2, 0xA3}, {0x12, 0xA4, 0xA5}};
    testing::internal::CaptureStdout();
    for (const auto& m : mods) {
        SCOPED_TRACE(m.generic);
        std::vector<uint32_t> generic = {m.generic}, right = {m.right};
        keys_chord g = chord(generic), r = chord(right);
        keys_send_chord_down(&g);
        EXPECT_EQ(keys_is_vk_down(m.left), 1);
        EXPECT_EQ(keys_is_vk_down(m.generic), 1);
        EXPECT_EQ(keys_is_vk_down(m.right), 0);
        EXPECT_FALSE(keys_consume_own_event(m.right, 1));
        EXPECT_TRUE(keys_consume_own_event(m.left, 1));
        keys_send_chord_up(&g);
        EXPECT_EQ(keys_is_vk_down(m.left), 0);
        EXPECT_TRUE(keys_consume_own_event(m.left, 0));

        keys_send_chord_down(&r);
        EXPECT_EQ(keys_is_vk_down(m.generic), 1);
        EXPECT_EQ(keys_is_vk_down(m.left), 0);
        EXPECT_TRUE(keys_consume_own_event(m.generic, 1));
        keys_send_chord_up(&r);
        EXPECT_EQ(keys_is_vk_down(m.generic), 0);
        EXPECT_TRUE(keys_consume_own_event(m.right, 0));
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(KeysDevice, NavigationAndExtendedKeysUseTheirOwnUsages) {
    std::vector<uint32_t> codes = {0x25, 0x2C, 0x2E};  // Left, Print Screen, Delete
    keys_chord c = chord(codes);
    keys_send_chord_down(&c);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0], faker_bytes(0, {0x50, 0x46, 0x4C}));
}

TEST_F(KeysDevice, SevenKeysAndSlotReuse) {
    std::vector<uint32_t> six = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46};
    std::vector<uint32_t> seventh = {0x47};
    std::vector<uint32_t> b = {0x42};
    keys_chord c6 = chord(six), c7 = chord(seventh), cb = chord(b);
    keys_send_chord_down(&c6);
    keys_send_chord_down(&c7);  // full: not sent, not recorded
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(keys_is_vk_down(0x47), 0);
    keys_send_chord_up(&c7);  // changes nothing
    EXPECT_EQ(reports().size(), 1u);
    keys_send_chord_up(&cb);
    keys_send_chord_down(&c7);
    auto r = reports();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1], faker_bytes(0, {0x04, 0x00, 0x06, 0x07, 0x08, 0x09}));
    EXPECT_EQ(r[2], faker_bytes(0, {0x04, 0x0A, 0x06, 0x07, 0x08, 0x09}));
}

// The tick reads the key state through the monitor's real io: what the device route holds counts
// as down there although no echo reaches the system (no display here), so that the tick releases
// it; so does a chord that found a slot for only some of its keys.
TEST_F(KeysDevice, TheMonitorCountsWhatTheDeviceHoldsAsDown) {
    auto hotkey = [](std::vector<uint32_t> codes) {
        morvane_hotkey_t h{};
        for (uint32_t c : codes) h.keys[h.keys_count++] = c;
        return h;
    };
    monitor_io io = monitor_io_real();
    morvane_hotkey_t f8 = hotkey({0x77}), five = hotkey({0x42, 0x43, 0x44, 0x45, 0x46}), ag = hotkey({0x41, 0x47});
    EXPECT_FALSE(io.is_hotkey_pressed(nullptr, &f8));
    keys_send_hotkey_down(&f8);
    EXPECT_TRUE(io.is_hotkey_pressed(nullptr, &f8));
    keys_send_hotkey_up(&f8);
    EXPECT_FALSE(io.is_hotkey_pressed(nullptr, &f8));

    keys_send_hotkey_down(&five);
    keys_send_hotkey_down(&ag);  // A takes the last slot, G finds none
    EXPECT_EQ(keys_is_vk_down(0x47), 0);
    EXPECT_TRUE(io.is_hotkey_pressed(nullptr, &ag));
    keys_send_hotkey_up(&ag);
    EXPECT_FALSE(io.is_hotkey_pressed(nullptr, &ag));
    EXPECT_EQ(reports().back(), faker_bytes(0, {0x05, 0x06, 0x07, 0x08, 0x09, 0x00}));
}

TEST_F(KeysDevice, ConsumeRemovesEveryMatchingEntry) {
    std::vector<uint32_t> codes = {0x41};
    keys_chord c = chord(codes);
    keys_send_chord_down(&c);
    keys_send_chord_up(&c);
    keys_send_chord_down(&c);
    EXPECT_TRUE(keys_consume_own_event(0x41, 1));  // both presses
    EXPECT_FALSE(keys_consume_own_event(0x41, 1));
    EXPECT_TRUE(keys_consume_own_event(0x41, 0));
    EXPECT_FALSE(keys_consume_own_event(0x41, 0));
}

TEST_F(KeysDevice, SwitchReleasesHeldKeysOnTheOldRoute) {
    std::vector<uint32_t> codes = {0xA0, 0x41};
    keys_chord c = chord(codes);
    keys_send_chord_down(&c);

    // The same route and node again: no release, no reopen, no log line.
    testing::internal::CaptureStdout();
    keys_input_method_args same{MORVANE_INPUT_METHOD_FAKER, faker_get_path()};
    keys_set_input_method(&same);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(reports().size(), 1u);

    keys_input_method_args virt{MORVANE_INPUT_METHOD_VIRTUAL, nullptr};
    keys_set_input_method(&virt);
    auto r = reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], faker_bytes(0, {}));
    EXPECT_EQ(keys_is_vk_down(0x41), 0);
    EXPECT_FALSE(keys_consume_own_event(0x41, 1));
    hid_keyboard_report empty = keys_get_report();
    hid_keyboard_report zero{};
    EXPECT_TRUE(hid_report_equal(&empty, &zero));

    // Back to the device: starts from an empty report.
    keys_set_input_method(&same);
    std::vector<uint32_t> b = {0x42};
    keys_chord cb = chord(b);
    keys_send_chord_down(&cb);
    r = reports();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2], faker_bytes(0, {0x05}));
}

TEST_F(KeysDevice, FailedOpenFallsBackToSyntheticInput) {
    keys_input_method_args virt{MORVANE_INPUT_METHOD_VIRTUAL, nullptr};
    keys_set_input_method(&virt);
    fs::remove(node);  // the node disappears: the open fails
    testing::internal::CaptureStdout();
    keys_input_method_args faker{MORVANE_INPUT_METHOD_FAKER, faker_get_path()};
    keys_set_input_method(&faker);
    std::vector<uint32_t> codes = {0x41};
    keys_chord c = chord(codes, "A");
    keys_send_chord_down(&c);
    keys_refresh_device();  // invalid handle: writes nothing
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[keys_faker_init] failed"), std::string::npos) << log;
    EXPECT_NE(log.find("[keys_send_hotkey_down] key (virtual): A"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(node));
    EXPECT_EQ(keys_is_vk_down(0x41), 0);

    // A chord of joystick parts only goes the synthetic way as an empty send.
    keys_chord joy{nullptr, 0, 1, "JOY"};
    testing::internal::CaptureStdout();
    keys_send_chord_down(&joy);
    keys_chord nothing{nullptr, 0, 0, "<Not Bound>"};
    keys_send_chord_down(&nothing);
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("key (virtual): JOY"), std::string::npos) << log;
    EXPECT_EQ(log.find("Not Bound"), std::string::npos) << log;
}

TEST_F(KeysDevice, DeinitReleasesHeldKeys) {
    std::vector<uint32_t> codes = {0xA0, 0x41};
    keys_chord c = chord(codes);
    keys_send_chord_down(&c);
    testing::internal::CaptureStdout();
    keys_deinit();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[keys_faker_deinit] release all keys and close\n"), std::string::npos) << log;
    auto r = reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], faker_bytes(0x02, {0x04}));
    EXPECT_EQ(r[1], faker_bytes(0, {}));
}

uint64_t g_fake_now_ms = 0;
uint64_t fake_clock(void) { return g_fake_now_ms; }

// Transitions nobody claims (the echo never came) must not pile up: stale ones go after 5 s,
// and the record keeps at most the newest 1024.
TEST_F(KeysDevice, SentEventsAreBounded) {
    keys_set_clock(fake_clock);
    std::vector<uint32_t> a = {0x41}, b = {0x42}, c = {0x43}, d = {0x44};
    keys_chord ca = chord(a), cb = chord(b), cc = chord(c), cd = chord(d);
    testing::internal::CaptureStdout();
    g_fake_now_ms = 1000;
    keys_send_chord_down(&ca);
    g_fake_now_ms = 5999;
    keys_send_chord_down(&cb);  // A's entry is not stale yet
    EXPECT_TRUE(keys_consume_own_event(0x41, 1));
    keys_send_chord_up(&ca);
    keys_send_chord_down(&ca);  // {B,1} {A,0} {A,1} at 5999
    g_fake_now_ms = 10999;
    keys_send_chord_up(&cb);  // drops every entry of 5999
    EXPECT_FALSE(keys_consume_own_event(0x41, 1));
    EXPECT_FALSE(keys_consume_own_event(0x41, 0));
    EXPECT_FALSE(keys_consume_own_event(0x42, 1));
    g_fake_now_ms = 20000;  // nothing added since: a claim does not match a stale entry either
    EXPECT_FALSE(keys_consume_own_event(0x42, 0));

    keys_send_chord_down(&cc);
    for (int i = 0; i < 600; i++) {
        keys_send_chord_down(&cd);
        keys_send_chord_up(&cd);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(keys_consume_own_event(0x43, 1));  // the oldest entry went beyond the limit
    EXPECT_TRUE(keys_consume_own_event(0x44, 1));
    EXPECT_TRUE(keys_consume_own_event(0x44, 0));
    keys_set_clock(nullptr);
}

TEST_F(KeysDevice, LogLinesOfTheDeviceRoute) {
    std::vector<uint32_t> codes = {0x41};
    keys_chord c = chord(codes, "A");
    testing::internal::CaptureStdout();
    keys_send_chord_down(&c);
    keys_send_chord_up(&c);
    keys_input_method_args virt{MORVANE_INPUT_METHOD_VIRTUAL, nullptr};
    keys_set_input_method(&virt);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[device_down] key (device): A\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[device_up] key (device): A\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[keys_faker_deinit] release all keys and close\n"), std::string::npos) << log;
}

}  // namespace
