// Child processes: what a child inherits, the end of a child seen through its descriptor, and a
// child that dies with the thread that started it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/wakeup.h"
#include "tests/support/temp_files.h"

namespace {

// True when the child's descriptor reports its end within timeout_ms.
bool ended_within(const platform_child& c, int timeout_ms) {
    pollfd p = {c.pidfd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

platform_child spawn_shell(const char* script, const char* arg = "", const int* fds = nullptr, size_t nfds = 0,
                           const char* dir = nullptr, bool die_with_parent = false) {
    const char* argv[] = {"/bin/sh", "-c", script, arg, nullptr};
    platform_child_spec spec = {"/bin/sh", argv, dir, fds, nfds, die_with_parent, 0};
    platform_child c = {};
    EXPECT_EQ(platform_child_spawn(&spec, &c), 0);
    return c;
}

TEST(ChildProcess, MissingProgramFailsAtSpawn) {
    const char* argv[] = {"/nonexistent/program", nullptr};
    platform_child_spec spec = {"/nonexistent/program", argv, nullptr, nullptr, 0, false, 0};
    platform_child c = {};
    EXPECT_EQ(platform_child_spawn(&spec, &c), ENOENT);
    EXPECT_EQ(c.pid, 0);
    EXPECT_EQ(c.pidfd, -1);
}

TEST(ChildProcess, GetsThePassedDescriptorsAndNoOther) {
    temp_dir dir("morvane-child-");
    int err = 0;
    int wake = platform_wakeup_create(&err);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);  // not closed on exec: must still not leak into the child
    // Passed in the "wrong" order on purpose: the pipe's read end becomes 3, the wake-up 4.
    const int pass[2] = {pipe_fds[0], wake};
    std::string out = (dir.path / "out").string();
    // (The shell itself keeps descriptors from 10 up while it redirects.)
    platform_child c = spawn_shell("pwd > \"$0\"; for f in 3 4 5 6 7 8 9; do readlink /proc/$$/fd/$f 2>/dev/null || echo none; done >> \"$0\"",
                                   out.c_str(), pass, 2, dir.path.c_str());
    ASSERT_TRUE(ended_within(c, 5000));
    int code = -1;
    EXPECT_TRUE(platform_child_try_reap(&c, &code));
    EXPECT_EQ(code, 0);
    std::string text = read_file(out);
    std::string want_head = dir.path.string() + "\npipe:";
    EXPECT_EQ(text.substr(0, want_head.size()), want_head) << text;
    std::string want_tail = "anon_inode:[eventfd]\nnone\nnone\nnone\nnone\nnone\n";
    ASSERT_GE(text.size(), want_tail.size());
    EXPECT_EQ(text.substr(text.size() - want_tail.size()), want_tail) << text;
    EXPECT_LT(pipe_fds[1], 10);  // so that the check above covers it
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    platform_wakeup_close(wake);
}

TEST(ChildProcess, EndIsSeenAndReapedOnce) {
    platform_child c = spawn_shell("exec sleep 30");
    int code = -1;
    EXPECT_FALSE(platform_child_try_reap(&c, &code));
    EXPECT_FALSE(ended_within(c, 50));
    EXPECT_EQ(platform_child_signal(&c, SIGTERM), 0);
    ASSERT_TRUE(ended_within(c, 5000));
    EXPECT_TRUE(platform_child_try_reap(&c, &code));
    EXPECT_EQ(code, 128 + SIGTERM);
    EXPECT_EQ(c.pid, 0);

    c = spawn_shell("exit 7");
    ASSERT_TRUE(ended_within(c, 5000));
    EXPECT_TRUE(platform_child_try_reap(&c, &code));
    EXPECT_EQ(code, 7);

    c = spawn_shell("sleep 30");
    pid_t pid = c.pid;
    platform_child_kill_and_reap(&c);
    EXPECT_EQ(c.pid, 0);
    EXPECT_NE(kill(pid, 0), 0);  // gone and reaped
}

TEST(ChildProcess, DiesWithTheThreadThatStartedIt) {
    platform_child c = {};
    std::thread([&] { c = spawn_shell("sleep 30", "", nullptr, 0, nullptr, true); }).join();
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(ended_within(c, 5000));
    int code = -1;
    EXPECT_TRUE(platform_child_try_reap(&c, &code));
    EXPECT_EQ(code, 128 + SIGKILL);
}

}  // namespace
