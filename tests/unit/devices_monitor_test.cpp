// The device-change monitor: which device events reach the main loop, the thread driven by a
// stand-in event source, and the X device list that names the devices of the raw key state.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/devices_monitor.h"
#include "platform/sysfs_devices.h"
#include "tests/unit/fake_sysfs.h"

namespace {

// Builds an event from the udev source with the three texts copied in; the zeroed struct leaves
// the X fields zero, and each text has to fit its field with its terminator.
devices_monitor_event udev(const char* action, const char* subsystem, const char* devnode) {
    devices_monitor_event e = {};
    e.source = DEVICES_MONITOR_UDEV;
    strcpy(e.action, action);
    strcpy(e.subsystem, subsystem);
    strcpy(e.devnode, devnode);
    return e;
}

// Builds an event from the X source for one device id and a changes mask; the udev texts stay
// empty.
devices_monitor_event xi2(int32_t device, uint32_t changes) {
    devices_monitor_event e = {};
    e.source = DEVICES_MONITOR_XI2;
    e.xi_device = device;
    e.xi_changes = changes;
    return e;
}

// Each row gives an event, whether devices_monitor_translate reports it to the main loop, and text
// its log must contain. A tty add with a node is reported, a usb add with no node is not, change
// and bind are not, and each of the four X changes is.
TEST(DevicesMonitor, ArrivalsAndRemovalsReachTheMainLoop) {
    const struct {
        devices_monitor_event event;
        bool pushed;
        const char* log;
    } cases[] = {
        {udev("add", "tty", "/dev/ttyACM0"), true, "uevent: add\n"},
        {udev("remove", "hidraw", "/dev/hidraw3"), true, "  devnode: /dev/hidraw3\n"},
        {udev("add", "usb", ""), false, "  subsystem: usb\n"},  // an interface: its node comes on its own
        {udev("change", "input", "/dev/input/event3"), false, "uevent: change\n"},
        {udev("bind", "usb", ""), false, "uevent: bind\n"},
        {xi2(9, XI2_DEVICE_ADDED), true, "XI_HierarchyChanged: device added\n"},
        {xi2(9, XI2_DEVICE_REMOVED), true, "  deviceid: 9\n"},
        {xi2(9, XI2_DEVICE_ENABLED), true, "device enabled"},
        {xi2(9, XI2_DEVICE_DISABLED), true, "device disabled"},
    };
    // Capturing stdout around each call ties the log to that one event; the expected text is added
    // to the message of a failed check.
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(devices_monitor_translate(&c.event), c.pushed) << c.log;
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

// A source fed by the test: one byte in a pipe per queued event.
struct FakeSource {
    // The monitor watches the read end [0]; feed writes one byte to [1] per event, so the read end
    // is readable exactly while events wait.
    int pipe_fds[2] = {-1, -1};
    // Guards the queue, which feed fills on the test thread while next empties it on the monitor
    // thread.
    std::mutex mutex;
    std::deque<devices_monitor_event> queue;
    FakeSource() { EXPECT_EQ(pipe(pipe_fds), 0); }
    ~FakeSource() {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
    // The event is queued before its byte is written, so when the monitor sees the descriptor
    // ready the event is already there to take.
    void feed(const devices_monitor_event& e) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(e);
        }
        ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
    }
    // The callback handed to the monitor with ctx pointing at this source. It gives false on an
    // empty queue or a failed read; otherwise it takes one byte and one event under the same lock,
    // so bytes and events stay paired.
    static bool next(void* ctx, devices_monitor_event* out) {
        auto* self = static_cast<FakeSource*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->queue.empty()) return false;
        char byte;
        if (read(self->pipe_fds[0], &byte, 1) != 1) return false;
        *out = self->queue.front();
        self->queue.pop_front();
        return true;
    }
};

// Every type the monitor thread pushes, guarded because the thread writes while the test reads.
std::mutex g_pushed_mutex;
std::vector<uint32_t> g_pushed;

// The push callback: records the type and returns 1 in every case.
int record_push(uint32_t type) {
    std::lock_guard<std::mutex> lock(g_pushed_mutex);
    g_pushed.push_back(type);
    return 1;
}

// Polls up to 500 times, 10 ms apart (about 5 s), for at least n pushes, then returns a copy; on
// timeout it returns what is there so the size check fails instead of hanging.
std::vector<uint32_t> pushed_when(size_t n) {
    for (int i = 0; i < 500; i++) {
        {
            std::lock_guard<std::mutex> lock(g_pushed_mutex);
            if (g_pushed.size() >= n) return g_pushed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(g_pushed_mutex);
    return g_pushed;
}

bool queue_empty(FakeSource& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.queue.empty();
}

// One device brings several notices (here three, on both sources, waiting before the thread
// starts): one user event tells of them all until the main loop takes it; a change after that
// pushes the next one.
TEST(DevicesMonitor, ThreadPushesOneUserEventUntilTheMainLoopTakesItUntilKilled) {
    // Two sources, so a single push has to cover events from both.
    FakeSource a, b;
    devices_monitor_source sources[2] = {{&a, a.pipe_fds[0], FakeSource::next}, {&b, b.pipe_fds[0], FakeSource::next}};
    // 0x8001 is the type the thread hands to record_push, as the first check expects.
    devices_monitor_config config = {0x8001, sources, 2, record_push};
    g_pushed.clear();
    testing::internal::CaptureStdout();
    // All four events wait before the thread starts; two of them, the tty add and the X add, are
    // kinds translate reports, yet only one push may follow.
    a.feed(udev("add", "input", "/dev/input/event9"));
    a.feed(udev("add", "usb", ""));
    a.feed(udev("add", "tty", "/dev/ttyACM0"));
    b.feed(xi2(11, XI2_DEVICE_ADDED));
    devices_monitor_spawn(&config);
    EXPECT_EQ(pushed_when(1), (std::vector<uint32_t>{0x8001}));
    // Waiting until both queues drain puts the kill after every event was taken, so the single
    // push comes from holding off, not from timing.
    for (int i = 0; i < 500 && !(queue_empty(a) && queue_empty(b)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    devices_monitor_kill();  // the thread ends once it has handled what it took
    {
        std::lock_guard<std::mutex> lock(g_pushed_mutex);
        // devices_monitor_change_taken was never called, so no later event could push again.
        EXPECT_EQ(g_pushed.size(), 1u);
    }
    std::string log = testing::internal::GetCapturedStdout();
    for (const char* line : {"started\n", "uevent: add\n", "devnode: /dev/ttyACM0\n", "deviceid: 11\n",
                             "got terminate signal\n", "exiting\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;

    // A second run with the same config after the kill shows the monitor can be spawned again.
    g_pushed.clear();
    testing::internal::CaptureStdout();
    devices_monitor_spawn(&config);
    a.feed(udev("remove", "input", "/dev/input/event9"));
    EXPECT_EQ(pushed_when(1).size(), 1u);
    // Marking the push as taken lets the next change, the X removal, push a second time.
    devices_monitor_change_taken();
    b.feed(xi2(11, XI2_DEVICE_REMOVED));
    EXPECT_EQ(pushed_when(2).size(), 2u);
    // With nothing queued the thread is idle, and the kill still has to return within 333 ms.
    auto start = std::chrono::steady_clock::now();
    devices_monitor_kill();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(333));
    // Ends the capture and drops this run's log.
    testing::internal::GetCapturedStdout();
}

// Every device built here counts as a keyboard; without ids its vendor and product stay zero and
// its node empty.
xi2_device device(int32_t id, const char* name, bool has_ids = false, uint16_t vendor = 0, uint16_t product = 0,
                  const char* node = "") {
    xi2_device d = {};
    d.id = id;
    d.name = name;
    d.keyboard = true;
    d.has_ids = has_ids;
    d.vendor = vendor;
    d.product = product;
    d.node = node;
    return d;
}

TEST(DevicesMonitor, DeviceListNamesDevicesAndForgetsTheOnesThatWent) {
    devices_monitor_set_devices({device(7, "Xvfb keyboard"),
                                 device(9, "USB Keyboard", true, 0x046D, 0xC31C, "/dev/input/event3"),
                                 device(12, "Dorvik", true, 0x1209, 0xE1E1, "/dev/input/event5")},
                                {9});
    keys_raw_device_desc d = {};
    // A device without ids keeps its name unchanged and has an empty node.
    ASSERT_TRUE(devices_monitor_describe_device(7, &d));
    EXPECT_STREQ(d.name, "Xvfb keyboard");
    EXPECT_STREQ(d.node, "");
    ASSERT_TRUE(devices_monitor_describe_device(9, &d));
    // With ids the name gets vendor and product as four uppercase hex digits: 0x046D and 0xC31C
    // give " [VID_046D&PID_C31C]".
    EXPECT_STREQ(d.name, "USB Keyboard [VID_046D&PID_C31C]");
    EXPECT_STREQ(d.node, "/dev/input/event3");
    ASSERT_TRUE(devices_monitor_describe_device(12, &d));
    EXPECT_STREQ(d.name, "Dorvik [VID_1209&PID_E1E1]");
    // Id 8 was never listed, so there is nothing to describe.
    EXPECT_FALSE(devices_monitor_describe_device(8, &d));

    // Device 9 went away and came back (a reused id) since the last look: left out once, so that
    // its key state starts afresh.
    std::vector<uint64_t> present;
    // The first take leaves out 9, listed as gone and back; the second take has it again, in the
    // order the devices were given.
    devices_monitor_take_devices(&present);
    EXPECT_EQ(present, (std::vector<uint64_t>{7, 12}));
    devices_monitor_take_devices(&present);
    EXPECT_EQ(present, (std::vector<uint64_t>{7, 9, 12}));
    // An empty list leaves no devices behind for later tests.
    devices_monitor_set_devices({}, {});
}

TEST(DevicesMonitor, InputDeviceIdsFromSysfs) {
    fake_sysfs::TempTree t;
    // first_event 3 with one "kbd" input makes class/input/event3 point at that input folder,
    // whose device/id files are written next.
    t.add_hid("0003:046D:C31C.0001", "hidraw0", "0003:0000046D:0000C31C", fake_sysfs::k_keyboard_descriptor, {"kbd"}, 3);
    std::filesystem::path id = t.root / "class" / "input" / "event3" / "device" / "id";
    fake_sysfs::write_file(id / "vendor", "046d\n");
    fake_sysfs::write_file(id / "product", "c31c\n");
    uint16_t vendor = 0, product = 0;
    // vendor and product are read as hex text: "046d\n" becomes 0x046D and "c31c\n" 0xC31C.
    ASSERT_TRUE(sysfs_input_ids(t.root.c_str(), "event3", &vendor, &product));
    EXPECT_EQ(vendor, 0x046D);
    EXPECT_EQ(product, 0xC31C);
    // event4 is not in the tree, and an empty name and "../event3" are refused as well.
    for (const char* bad : {"event4", "", "../event3"}) EXPECT_FALSE(sysfs_input_ids(t.root.c_str(), bad, &vendor, &product)) << bad;
}

}  // namespace
