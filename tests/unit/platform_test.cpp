/*
 * Platform layer tests on POSIX. They cover message boxes that print "title: text" to standard
 * error when no box can be shown, the UTC clock, monotonic ticks and sleep, the program's own path
 * and working directory, and lookups in the program's resource table. Child processes are spawned,
 * waited for with a timeout and ended. The process image is replaced in place, and the new program
 * reports through a shell and /proc which descriptors are open, its working directory, and its
 * blocked and ignored signals.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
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
#include "tests/support/temp_files.h"

// Each case makes a box impossible in one way: CI set, the opt-out variable set, or no DISPLAY.
// Variables are set or unset case by case, so no earlier case leaks into the next.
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
    // Within 2 s of time(), which reads the same UTC clock.
    EXPECT_NEAR((double)utc.tv_sec, (double)time(nullptr), 2.0);
    uint64_t a = platform_ticks_ms();
    platform_sleep_ms(20);
    uint64_t b = platform_ticks_ms();
    // At least 19 ms, one below the sleep, so rounding to whole milliseconds at both reads cannot
    // fail it.
    EXPECT_GE(b - a, 19u);
}

TEST(PlatformSelf, PathAndCurrentDirectory) {
    char* self = platform_self_path_alloc();
    ASSERT_NE(self, nullptr);
    // The part after the last slash is this test binary's name.
    EXPECT_EQ(std::string(self).substr(std::string(self).rfind('/') + 1), "platform_test");
    xfree(self);
    char* cwd = platform_current_dir_alloc();
    ASSERT_NE(cwd, nullptr);
    char buf[4096];
    EXPECT_STREQ(cwd, getcwd(buf, sizeof buf));
    xfree(cwd);
}

TEST(PlatformProcess, ChildGetsNoInheritedFiles) {
    // Opened without O_CLOEXEC. sh's test exits 1 when /proc/self/fd/N is absent, so exit code 1
    // means the child does not have it.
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

// A 50 ms wait times out while sleep runs. Once ended, the wait reports 128 + 15, the shell
// convention for death by signal 15 (SIGTERM), and clears pid. A missing program or working folder
// gives ENOENT.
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

// A program replaced in place (the restart): the same process id and the same parent waiting for
// it, the working folder given, standard output kept, every other descriptor closed, the signal
// mask cleared but an ignored hang-up left ignored (nohup's).
TEST(PlatformProcess, ExecKeepsTheProcessAndClosesItsFiles) {
    temp_dir dir("morvane-exec-");
    const std::string out = (dir.path / "out.txt").string();
    // The forked child sets up the conditions and calls exec; the parent waits for whatever runs
    // in that process.
    pid_t child = fork();
    if (child == 0) {
        int keep = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(keep, 1);
        int stray = open("/dev/null", O_RDONLY);  // inheritable on purpose
        signal(SIGHUP, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        // Prints its pid and working folder, "stray open" if the inherited descriptor survived,
        // and the SigBlk and SigIgn lines of /proc/self/status.
        const std::string script = "echo pid $$; pwd; test -e /proc/self/fd/" + std::to_string(stray) +
                                   " && echo stray open; grep -E '^(SigBlk|SigIgn)' /proc/self/status";
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        int rc = platform_process_exec("/bin/sh", argv, "/tmp");
        // Reached only if exec returned; exiting 1 makes the parent's exit check fail.
        printf("exec failed %d\n", rc);
        _exit(1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);  // this process waits for the new program
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(out);
    const std::string said = read_file(out);
    // The same pid as the forked child shows exec kept the process, and /tmp is the folder passed
    // to exec.
    EXPECT_NE(said.find("pid " + std::to_string(child) + "\n/tmp\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("stray open"), std::string::npos) << said;
    // Sixteen zero hex digits: no signal blocked, although SIGTERM was blocked before exec.
    EXPECT_NE(said.find("SigBlk:\t0000000000000000"), std::string::npos) << said;
    const size_t ignored = said.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << said;
    // SigIgn is a hex mask in which bit n-1 stands for signal n; the offset 8 skips "SigIgn:\t".
    EXPECT_TRUE(std::stoull(said.substr(ignored + 8, 16), nullptr, 16) & (1ull << (SIGHUP - 1))) << said;

    const char* argv[] = {"/no/such/program", nullptr};
    EXPECT_EQ(platform_process_exec("/no/such/program", argv, nullptr), ENOENT);  // and this process goes on
}

TEST(PlatformResources, ProgramTableLookup) {
    // The program's table may be empty; a lookup of an id that is not there finds nothing.
    EXPECT_EQ(platform_resource_find(65535, "NONE"), nullptr);
    for (size_t i = 0; i < morvane_resource_table_count; i++) {
        const resource_entry& e = morvane_resource_table[i];
        // Each entry looked up by its own id and type returns that very entry, so no earlier entry
        // shares its id and type.
        EXPECT_EQ(platform_resource_find(e.id, e.type), &e);
    }
}
