// The registry of children that end with the program: how a child is started (own process
// group, working folder, quiet or inherited standard files, passed descriptors), start
// failures, exit codes, ending one child or all, and the end of every child when the program
// is killed or the thread that asked for it has ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/child_registry.h"
#include "tests/support/child_processes.h"
#include "tests/support/temp_files.h"

namespace {

// Each test starts with the registry open and TearDown closes it with the standard grace period,
// so a test that closes the registry itself must open it again before it returns, or TearDown has
// nothing to close.
struct child_registry_started : testing::Test {
    temp_dir dir{"child_registry_"};
    void SetUp() override { ASSERT_EQ(child_registry_open(), 0); }
    void TearDown() override { child_registry_close(CHILD_REGISTRY_CLOSE_GRACE_MS); }

    // Runs a shell script as a child (argv: sh -c script).
    int spawn_script(const std::string& script, child_registry_child* out, bool quiet = false,
                     const char* working_dir = nullptr, const int* fds = nullptr, size_t fds_count = 0) {
        // The argument vector ends with a null pointer; script.c_str() points into the caller's
        // string, which outlives the spawn call.
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        // The spec fields go in this order: program, argument vector, working folder, descriptors
        // to pass, their count, and whether standard output is quiet.
        child_registry_spec spec{"/bin/sh", argv, working_dir, fds, fds_count, quiet};
        return child_registry_spawn(&spec, out);
    }
    std::string file(const char* name) const { return (dir.path / name).string(); }
};

// atoi reads the leading digits and stops at the newline; empty text gives 0, which the callers
// reject with ASSERT_GT.
pid_t read_pid(const std::string& text) { return (pid_t)atoi(text.c_str()); }

}  // namespace

TEST_F(child_registry_started, child_gets_its_own_group_folder_standard_files_and_passed_descriptors) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Opened without O_CLOEXEC, so only the registry's own descriptor handling keeps it out of the
    // child; the script tests /proc/$$/fd/<this number>.
    const int parents_file = open("/dev/null", O_RDONLY);  // inheritable, must not reach the child
    ASSERT_GE(parents_file, 0);
    const std::string out = file("out");
    const std::string fd = std::to_string(parents_file);
    // The child writes "passed" to descriptor 3, where the single passed descriptor lands, then
    // one line: its pid, the fifth field of /proc/$$/stat (its process group), its working folder,
    // the target of its standard output, and whether the parent's file is open; pid equal to group
    // means the child leads its own group.
    const std::string script = "echo passed >&3; echo $$ $(cut -d' ' -f5 /proc/$$/stat) $(pwd) "
                               "$(readlink /proc/$$/fd/1) $([ -e /proc/$$/fd/" + fd +
                               " ] && echo leaked || echo closed) > '" + out + "'";
    child_registry_child child{};
    ASSERT_EQ(spawn_script(script, &child, true, dir.path.c_str(), &pipe_fds[1], 1), 0);
    // The parent's copies are closed after the spawn; the child holds its own copies.
    close(pipe_fds[1]);
    close(parents_file);
    const std::string text = wait_for_line_file(out);
    char buf[32] = {};
    // 7 is the length of "passed\n", read back through the pipe's read end.
    EXPECT_EQ(read(pipe_fds[0], buf, sizeof buf - 1), 7);
    EXPECT_STREQ(buf, "passed\n");
    close(pipe_fds[0]);
    EXPECT_EQ(text, std::to_string(child.pid) + " " + std::to_string(child.pid) + " " + dir.path.string() +
                        " /dev/null closed\n");

    // Not quiet: the program's own standard output.
    char link[256] = {};
    // readlink writes no terminator; the zeroed buffer and the size minus one keep the text
    // terminated.
    ASSERT_GT(readlink("/proc/self/fd/1", link, sizeof link - 1), 0);
    // Without quiet, the child's standard output must point where this test's own standard output
    // points.
    ASSERT_EQ(spawn_script("echo $(readlink /proc/$$/fd/1) > '" + out + "'.2", &child), 0);
    EXPECT_EQ(wait_for_line_file(out + ".2"), std::string(link) + "\n");
}

// A program that does not exist gives ENOENT and a folder given as the program gives EACCES; in
// both cases c.id stays 0.
TEST_F(child_registry_started, start_failures_give_the_error_and_register_nothing) {
    const char* argv[] = {"x", nullptr};
    child_registry_child c{};
    struct {
        const char* program;
        int expected;
    } cases[] = {{"/nonexistent/program", ENOENT}, {"/tmp", EACCES}};
    for (auto& k : cases) {
        child_registry_spec spec{k.program, argv, nullptr, nullptr, 0, true};
        EXPECT_EQ(child_registry_spawn(&spec, &c), k.expected) << k.program;
        EXPECT_EQ(c.id, 0u);
    }
    // A missing working folder also fails with ENOENT, and after all three failures no child is
    // registered.
    child_registry_spec missing_dir{"/bin/true", argv, "/nonexistent/dir", nullptr, 0, true};
    EXPECT_EQ(child_registry_spawn(&missing_dir, &c), ENOENT);
    EXPECT_EQ(child_registry_count(), 0u);

    // Once the registry is closed, a spawn fails with ENOTCONN; opening twice gives EALREADY, and
    // the registry is left open for TearDown.
    child_registry_close(0);
    child_registry_spec ok{"/bin/true", argv, nullptr, nullptr, 0, true};
    EXPECT_EQ(child_registry_spawn(&ok, &c), ENOTCONN);
    ASSERT_EQ(child_registry_open(), 0);
    EXPECT_EQ(child_registry_open(), EALREADY);
}

TEST_F(child_registry_started, exit_codes_and_ending_one_child) {
    child_registry_child quick{}, slow{};
    ASSERT_EQ(spawn_script("exit 7", &quick), 0);
    ASSERT_EQ(spawn_script("exec sleep 60", &slow), 0);
    int code = 0;
    // has_ended reports the exit code once the child has ended; wait_until polls it because the
    // end is not immediate.
    EXPECT_TRUE(wait_until([&] { return child_registry_has_ended(quick.id, &code); }));
    EXPECT_EQ(code, 7);
    EXPECT_FALSE(child_registry_has_ended(slow.id, nullptr));
    // With a timeout of 0, poll returns 0 at once while the child's descriptor is not yet
    // readable.
    pollfd p{child_registry_pidfd(slow.id), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);  // not readable while it runs

    // The shell exec'd sleep, so SIGTERM ends sleep itself and the code is 128 plus the signal
    // number.
    child_registry_end(slow.id, CHILD_REGISTRY_CLOSE_GRACE_MS, &code);
    EXPECT_EQ(code, 128 + SIGTERM);
    EXPECT_TRUE(process_gone(slow.pid));
    // Ending removes slow from the registry; quick has ended on its own but stays registered.
    EXPECT_EQ(child_registry_count(), 1u);  // the ended quick one stays until the close
    EXPECT_TRUE(child_registry_has_ended(slow.id, &code));
    // An id the registry no longer knows counts as ended, with code -1.
    EXPECT_EQ(code, -1);  // forgotten
    // Ending a child that has already ended, with no grace, still reports its code 7 and removes
    // it.
    child_registry_end(quick.id, 0, &code);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(child_registry_count(), 0u);
}

// The first child ignores SIGTERM, so only a kill after the 200 ms grace ends it; the second
// starts a background sleep, which must end too.
TEST_F(child_registry_started, close_ends_children_that_ignore_sigterm_and_what_they_started) {
    const std::string pids = file("pids");
    child_registry_child stubborn{}, parent{};
    ASSERT_EQ(spawn_script("trap '' TERM; echo $$ > '" + pids + "'.1; while :; do sleep 1; done", &stubborn), 0);
    ASSERT_EQ(spawn_script("sleep 60 & echo $! > '" + pids + "'.2; wait", &parent), 0);
    const pid_t grandchild = read_pid(wait_for_line_file(pids + ".2"));
    ASSERT_GT(grandchild, 0);
    // Waiting for the pid file means the trap is set before close sends SIGTERM.
    ASSERT_FALSE(wait_for_line_file(pids + ".1").empty());

    const auto t0 = std::chrono::steady_clock::now();
    child_registry_close(200);
    const auto took = std::chrono::steady_clock::now() - t0;
    // 200 ms of grace and the kill that follows must take well under 2 s together.
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(process_gone(stubborn.pid));
    EXPECT_TRUE(process_gone(parent.pid));
    // The grandchild is not this process's child, so its end is awaited by polling rather than by
    // reaping.
    EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }));
    EXPECT_FALSE(child_registry_is_open());
    ASSERT_EQ(child_registry_open(), 0);  // for TearDown
}

TEST_F(child_registry_started, child_outlives_the_thread_that_asked_for_it) {
    child_registry_child child{};
    std::thread asker([&] { ASSERT_EQ(spawn_script("exec sleep 60", &child), 0); });
    asker.join();
    // 100 ms gives any signal tied to the asking thread's end time to arrive.
    usleep(100 * 1000);  // a death signal tied to that thread would have arrived by now
    EXPECT_FALSE(child_registry_has_ended(child.id, nullptr));
}

TEST(child_registry, children_end_when_the_program_is_killed) {
    adopt_orphans();
    temp_dir dir("child_registry_kill_");
    const std::string pid_file = (dir.path / "pid").string();
    // The forked process plays the program; exit codes 2 and 3 mark a failed open or spawn.
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // The "program": opens the registry, starts a child, then waits to be killed.
        if (child_registry_open() != 0) _exit(2);
        const std::string script = "echo $$ > '" + pid_file + "'; exec sleep 60";
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        child_registry_spec spec{"/bin/sh", argv, nullptr, nullptr, 0, true};
        child_registry_child c{};
        if (child_registry_spawn(&spec, &c) != 0) _exit(3);
        for (;;) pause();
    }
    const pid_t child = read_pid(wait_for_line_file(pid_file));
    ASSERT_GT(child, 0);
    EXPECT_FALSE(process_gone(child));
    // SIGKILL cannot be caught, so no code of the registry runs in the program; the child must
    // still end.
    kill(program, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(wait_until([&] { return process_gone(child); }));
    reap_adopted();
}

// As a fatal check does: exit() with the registry's thread still running.
void exit_with_a_child_registered() {
    // exit(1) runs the exit handlers while the registry and its child are still live.
    if (child_registry_open() != 0) _exit(2);
    const char* argv[] = {"/bin/sleep", "60", nullptr};
    child_registry_spec spec{"/bin/sleep", argv, nullptr, nullptr, 0, true};
    child_registry_child c{};
    if (child_registry_spawn(&spec, &c) != 0) _exit(3);
    exit(1);
}

TEST(child_registry, program_exiting_with_the_registry_open_exits_cleanly) {
    // EXPECT_EXIT runs the function in a separate process and passes only if it exits with code 1
    // rather than hanging or crashing.
    EXPECT_EXIT(exit_with_a_child_registered(), testing::ExitedWithCode(1), "");
}
