#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/cli_args.h"
#include "foundation/crashpad_impl.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> reports_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
}

// Sends the child's standard output to a file, so that the set-up lines can be checked.
void stdout_to(const fs::path& file) {
    fflush(stdout);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
}

// The address comes from memory at run time, so the compiler cannot see the null write. The
// write must fault for real: the undefined-behaviour checks of a sanitizer build stay out.
volatile uintptr_t g_bad_address = 0;

[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void crash_by_null_write() {
    *(volatile int*)g_bad_address = 42;
}

// The main program's start in dir with "--crashpad" last, then a crash.
void start_and_crash(const fs::path& dir) {
    stdout_to(dir / "stdout.txt");
    const std::string program = (dir / "morvane").string();
    const char* argv[] = {"morvane", "--no-crashpad", "--crashpad"};
    cli_args_init_at(3, argv, program.c_str());
    if (crashpad_impl_get_pipe_a() != nullptr) _exit(3);
    if (!crashpad_impl_start()) _exit(4);
    if (crashpad_impl_get_pipe_a() == nullptr || dir / "crashpad" != crashpad_impl_get_pipe_a()) _exit(5);
    crash_by_null_write();
    _exit(6);
}

// The same with "--no-crashpad" last.
void start_off_and_crash(const fs::path& dir) {
    const std::string program = (dir / "morvane").string();
    const char* argv[] = {"morvane", "--crashpad", "--no-crashpad"};
    cli_args_init_at(3, argv, program.c_str());
    if (crashpad_impl_start()) _exit(3);
    if (crashpad_impl_get_pipe_a() != nullptr) _exit(4);
    crash_by_null_write();
    _exit(5);
}

}  // namespace

// The program's own start: "crashpad" in the program directory, unless "--no-crashpad".
TEST(CrashpadImplDeathTest, CrashingProgramLeavesReport) {
    temp_dir tmp("morvane_crash_");
    EXPECT_EXIT(start_and_crash(tmp.path), testing::KilledBySignal(SIGSEGV), "");

    const auto reports = reports_in(tmp.path / "crashpad");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].filename().string().rfind("crash-", 0), 0u);
    EXPECT_EQ(reports[0].extension(), ".txt");
    const std::string report = read_file(reports[0]);
    EXPECT_NE(report.find("product: Morvane\n"), std::string::npos) << report;
    EXPECT_NE(report.find("version: " MORVANE_VERSION_STRING "\n"), std::string::npos);
    EXPECT_NE(report.find("signal: 11 (SIGSEGV)\n"), std::string::npos);
    EXPECT_NE(report.find("address: 0x0\n"), std::string::npos);
    EXPECT_NE(report.find("time: 20"), std::string::npos);
    EXPECT_NE(report.find("backtrace of the faulting thread:\n"), std::string::npos);
    EXPECT_NE(report.find("crashpad_impl_test("), std::string::npos);  // frames in this program
    EXPECT_NE(report.find("memory map:\n"), std::string::npos);

    const std::string out = read_file(tmp.path / "stdout.txt");
    EXPECT_NE(out.find("] [crashpad_impl] ok 1\n"), std::string::npos) << out;
}

TEST(CrashpadImplDeathTest, NoCrashpadLeavesNothing) {
#ifdef MORVANE_SANITIZE
    GTEST_SKIP() << "under the sanitizers their own fault handler takes a crash no handler of ours takes";
#endif
    temp_dir tmp("morvane_crash_");
    EXPECT_EXIT(start_off_and_crash(tmp.path), testing::KilledBySignal(SIGSEGV), "");
    EXPECT_FALSE(fs::exists(tmp.path / "crashpad"));
}

// A child attached through "--cip" reports there; the backtrace is that of the thread that
// faulted, here an abort on a named worker thread.
TEST(CrashpadImplDeathTest, AttachedChildReportsFaultingThread) {
    temp_dir tmp("morvane_crash_");
    const fs::path folder = tmp.path / "crashpad";
    fs::create_directory(folder);
    EXPECT_EXIT(
        {
            if (!crashpad_impl_attach(folder.c_str())) _exit(3);
            std::thread worker([] {
                pthread_setname_np(pthread_self(), "crasher");
                abort();
            });
            worker.join();
            _exit(4);
        },
        testing::KilledBySignal(SIGABRT), "");
    const auto reports = reports_in(folder);
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = read_file(reports[0]);
    EXPECT_NE(report.find("signal: 6 (SIGABRT)\n"), std::string::npos) << report;
    EXPECT_NE(report.find(" (crasher)\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("address:"), std::string::npos);
}

// Threads that fault at the same time: one report, the process ends with the signal and does
// not hang (an alarm would end it with SIGALRM instead).
TEST(CrashpadImplDeathTest, ThreadsFaultingTogether) {
    temp_dir tmp("morvane_crash_");
    const fs::path folder = tmp.path / "crashpad";
    fs::create_directory(folder);
    EXPECT_EXIT(
        {
            alarm(30);
            if (!crashpad_impl_attach(folder.c_str())) _exit(3);
            std::atomic<int> go{0};
            std::vector<std::thread> workers;
            for (int i = 0; i < 8; i++) {
                workers.emplace_back([&go] {
                    while (go.load() == 0) {
                    }
                    crash_by_null_write();
                });
            }
            go.store(1);
            for (std::thread& t : workers) t.join();
            _exit(4);
        },
        testing::KilledBySignal(SIGSEGV), "");
    const auto reports = reports_in(folder);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(read_file(reports[0]).find("signal: 11 (SIGSEGV)\n"), std::string::npos);
}

TEST(CrashpadImpl, FolderThatCannotBeMade) {
    temp_dir tmp("morvane_crash_");
    const fs::path blocker = tmp.path / "file";
    std::ofstream(blocker) << "x";
    testing::internal::CaptureStdout();
    const bool ok = crashpad_impl((blocker / "crashpad").c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("] [crashpad_impl] ERR: database NULL\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("ok "), std::string::npos);
    EXPECT_EQ(crashpad_impl_get_pipe_a(), nullptr);
}
