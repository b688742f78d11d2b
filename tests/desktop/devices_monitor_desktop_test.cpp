// The device-change monitor on the test display: X input devices added and removed (a master
// device pair made and dropped with xinput) reach the main loop as user events, and the device
// list follows them.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/devices_monitor.h"
#include "tests/support/run_command.h"

namespace {

std::mutex g_mutex;
size_t g_pushed = 0;

int record_push(uint32_t type) {
    EXPECT_EQ(type, 0x8002u);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pushed++;
    return 1;
}

// Waits (bounded) for more pushes than `before`.
bool pushed_after(size_t before) {
    for (int i = 0; i < 500; i++) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_pushed > before) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

size_t pushes() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_pushed;
}

bool named_device_present(const char* name) {
    // The list is read by the monitor thread after it has seen the change.
    for (int i = 0; i < 500; i++) {
        std::vector<uint64_t> ids;
        devices_monitor_take_devices(&ids);
        for (uint64_t id : ids) {
            keys_raw_device_desc d = {};
            if (devices_monitor_describe_device(id, &d) && std::string(d.name) == name) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(DevicesMonitorDesktop, InputDevicesAddedAndRemoved) {
    devices_monitor_config config = {0x8002, nullptr, 0, record_push};
    devices_monitor_spawn(&config);
    EXPECT_TRUE(named_device_present("Xvfb keyboard"));

    size_t before = pushes();
    int status = -1;
    run_command("xinput create-master morvane-test", &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(pushed_after(before));
    EXPECT_TRUE(named_device_present("morvane-test XTEST keyboard"));

    devices_monitor_change_taken();  // as the main loop does
    before = pushes();
    run_command("xinput remove-master 'morvane-test pointer'", &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(pushed_after(before));
    devices_monitor_kill();
}

}  // namespace
