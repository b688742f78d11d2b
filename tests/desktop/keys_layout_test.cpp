// Device routes send the key the user's layout puts a character on: the test display's layout is
// switched between US and French (AZERTY) with setxkbmap, and key output follows it while it runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/faker.h"
#include "engine/keys.h"
#include "platform/keyboard_layout.h"
#include "tests/support/child_processes.h"
#include "tests/support/faker_route.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_files.h"
// Xlib after the project's headers.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;

struct usage_case {
    uint32_t vk;
    uint8_t us, fr;
};
const usage_case k_cases[] = {
    {0x41, 0x04, 0x14},  // A: on AZERTY the key a US keyboard calls Q
    {0x51, 0x14, 0x04},  // Q
    {0x5A, 0x1D, 0x1A},  // Z
    {0x57, 0x1A, 0x1D},  // W
    {0x4D, 0x10, 0x33},  // M
    {0x31, 0x1E, 0x1E},  // 1: the shifted level of the same key
    {0xBC, 0x36, 0x10},  // comma
    {0xBA, 0x33, 0x36},  // semicolon
    {0x70, 0x3A, 0x3A},  // F1: not moved by layouts
    {0x25, 0x50, 0x50},  // Left
};

void set_layout(const char* layout) {
    int status = -1;
    run_command(std::string("setxkbmap ") + layout + " 2>&1", &status);
    ASSERT_EQ(status, 0) << "setxkbmap " << layout;
}

// Waits, bounded, until key output reads the layout, by one of its keys.
bool wait_for_usage(uint32_t vk, uint8_t usage) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (keys_vk_to_hid_usage(vk) != usage) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct KeysLayout : ::testing::Test {
    void SetUp() override {
        set_layout("us");
        keys_init();
        ASSERT_GE(keyboard_layout_generation(), 1u) << "the layout is not followed";
    }
    void TearDown() override {
        keys_deinit();
        set_layout("us");
    }
};

TEST_F(KeysLayout, DeviceKeysFollowTheLayout) {
    for (const usage_case& c : k_cases) EXPECT_EQ(keys_vk_to_hid_usage(c.vk), c.us) << std::hex << c.vk;

    set_layout("fr");
    ASSERT_TRUE(wait_for_usage(0x41, 0x14)) << "the French layout was not seen";
    for (const usage_case& c : k_cases) EXPECT_EQ(keys_vk_to_hid_usage(c.vk), c.fr) << std::hex << c.vk;
    EXPECT_EQ(keys_vk_to_scan_code(0x41), 0x10u);

    set_layout("us");
    ASSERT_TRUE(wait_for_usage(0x41, 0x04)) << "the change back was not seen";
    for (const usage_case& c : k_cases) EXPECT_EQ(keys_vk_to_hid_usage(c.vk), c.us) << std::hex << c.vk;
}

// Through the FakerInput route (a fake node): CTRL-A on AZERTY goes out as Ctrl and the key that
// types 'a' there.
TEST_F(KeysLayout, FakerReportCarriesTheLayoutsKey) {
    faker_route route;
    ASSERT_TRUE(route.ok());

    set_layout("fr");
    ASSERT_TRUE(wait_for_usage(0x41, 0x14));
    std::vector<uint32_t> codes = {0x11, 0x41};
    keys_chord chord{codes.data(), codes.size(), 0, "CTRL-A"};
    testing::internal::CaptureStdout();
    keys_send_chord_down(&chord);
    keys_send_chord_up(&chord);
    testing::internal::GetCapturedStdout();

    std::vector<uint8_t> bytes = read_file_bytes(route.node());
    ASSERT_EQ(bytes.size(), 2u * 65);
    EXPECT_EQ(bytes[3], 0x01);  // left Ctrl
    EXPECT_EQ(bytes[5], 0x14);
    EXPECT_EQ(bytes[65 + 5], 0x00);
}

// A toolkit that grabs the server and then sets an X error handler (GDK does both at its start)
// while a keyboard-map change is being read: nothing may hold Xlib's process-wide lock while it
// waits for the grabbed server, or the handler waits for ever and the whole display stays frozen.
TEST(KeyboardLayout, AMapChangeReadWhileAnotherConnectionHoldsTheServerFreezesNothing) {
    ASSERT_EQ(threads_of_this_process(), 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(30);
        if (!keyboard_layout_init()) _exit(3);
        Display* grabber = XOpenDisplay(nullptr);
        if (!grabber) _exit(3);
        XGrabServer(grabber);
        // An unchanged map, set again: every client is told of a keyboard-map change.
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(grabber, &min, &max);
        KeySym* map = XGetKeyboardMapping(grabber, (KeyCode)min, max - min + 1, &per);
        XChangeKeyboardMapping(grabber, min, per, map, max - min + 1);
        XFree(map);
        XSync(grabber, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the change is being read
        XErrorHandler old = XSetErrorHandler(nullptr);
        XSetErrorHandler(old);
        XUngrabServer(grabber);
        XSync(grabber, False);
        keyboard_layout_deinit();
        _exit(0);
    }
    int status = 0;
    ASSERT_TRUE(reap_child_within(pid, 10000, &status)) << "frozen: the grabbing connection could not set its error handler within 10 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
