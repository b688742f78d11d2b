#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/xmalloc.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/self_path.h"
#include "platform/sleep.h"

TEST(PlatformMessageBox, NeverBlocksWithoutSomeoneToAnswer) {
    struct {
        const char* ci;
        const char* no_box;
        const char* display;
    } cases[] = {{"1", nullptr, ":0"}, {nullptr, "1", ":0"}, {nullptr, nullptr, nullptr}};
    for (auto& c : cases) {
        auto set = [](const char* name, const char* value) {
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        };
        set("CI", c.ci);
        set("MORVANE_NO_MESSAGE_BOX", c.no_box);
        set("DISPLAY", c.display);
        EXPECT_FALSE(platform_message_box_available());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(platform_message_box("Error", "something broke", PLATFORM_MESSAGE_BOX_ERROR));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: something broke\n");
    }
}

TEST(PlatformClock, TicksAreMonotonicAndSleepWaits) {
    timespec utc{};
    ASSERT_TRUE(platform_clock_utc(&utc));
    EXPECT_NEAR((double)utc.tv_sec, (double)time(nullptr), 2.0);
    uint64_t a = platform_ticks_ms();
    platform_sleep_ms(20);
    uint64_t b = platform_ticks_ms();
    EXPECT_GE(b - a, 19u);
}

TEST(PlatformSelf, PathAndCurrentDirectory) {
    char* self = platform_self_path_alloc();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(std::string(self).substr(std::string(self).rfind('/') + 1), "platform_test");
    xfree(self);
    char* cwd = platform_current_dir_alloc();
    ASSERT_NE(cwd, nullptr);
    char buf[4096];
    EXPECT_STREQ(cwd, getcwd(buf, sizeof buf));
    xfree(cwd);
}

TEST(PlatformProcess, ChildGetsNoInheritedFiles) {
    int fd = open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(fd, 3);
    std::string check = "test -e /proc/self/fd/" + std::to_string(fd);
    const char* argv[] = {"/bin/sh", "-c", check.c_str(), nullptr};
    platform_process child{};
    ASSERT_EQ(platform_process_spawn("/bin/sh", argv, nullptr, &child), 0);
    int code = -1;
    ASSERT_TRUE(platform_process_wait(&child, 10000, &code));
    EXPECT_EQ(code, 1);  // the descriptor is not open in the child
    close(fd);
}

TEST(PlatformProcess, WaitTimesOutThenEndsTheChild) {
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    platform_process child{};
    ASSERT_EQ(platform_process_spawn("/bin/sleep", argv, nullptr, &child), 0);
    int code = -1;
    EXPECT_FALSE(platform_process_wait(&child, 50, &code));
    EXPECT_EQ(platform_process_signal_end(&child, false), 0);
    ASSERT_TRUE(platform_process_wait(&child, 10000, &code));
    EXPECT_EQ(code, 128 + 15);
    EXPECT_EQ(child.pid, 0);
    EXPECT_EQ(platform_process_spawn("/no/such/program", nullptr, nullptr, &child), ENOENT);
    EXPECT_EQ(platform_process_spawn("/bin/true", nullptr, "/no/such/dir", &child), ENOENT);
}

TEST(PlatformResources, ProgramTableLookup) {
    // The program's table may be empty; a lookup of an id that is not there finds nothing.
    EXPECT_EQ(platform_resource_find(65535, "NONE"), nullptr);
    for (size_t i = 0; i < morvane_resource_table_count; i++) {
        const resource_entry& e = morvane_resource_table[i];
        EXPECT_EQ(platform_resource_find(e.id, e.type), &e);
    }
}
