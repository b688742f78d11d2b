// The autostart folder with scripts that record their arguments, working folder and standard
// output: which files run and how, the log lines and the count in the statistics, the options
// that change it, the root-only rule, and the children's end with the program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/autostart.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "platform/child_registry.h"
#include "tests/support/child_processes.h"
#include "tests/support/global_args.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

namespace {

// Shell syntax in the address must reach the programs as one plain argument.
constexpr const char* k_addr = "tcp://127.0.0.1:4555 ;$(echo injected)'\"";

// A script that writes "<argument count>:<its arguments>|<working folder>|<standard output>" to
// <out>/<file>.rec
// and its pid to <out>/<file>.pid, then waits to be ended.
std::string recorder(const fs::path& out, const std::string& file) {
    return "#!/bin/sh\necho \"$#:$*|$(pwd)|$(readlink /proc/$$/fd/1)\" > '" + (out / (file + ".rec")).string() +
           "'\necho $$ > '" + (out / (file + ".pid")).string() + "'\nexec sleep 60\n";
}

struct autostart_fixture : testing::Test {
    temp_dir program_dir{"autostart_prog_"};
    temp_dir out{"autostart_out_"};
    morvane_settings_t* settings = nullptr;
    std::unique_ptr<global_args> args;

    static void SetUpTestSuite() { settings_init_defaults(); }
    void SetUp() override {
        settings = settings_v3_get_defaults();
        settings_v3_set_ipc_addr(settings, k_addr);
        stats_init_at(settings_v3_clone(settings), 0, 0);
        ASSERT_EQ(child_registry_open(), 0);
    }
    void TearDown() override {
        child_registry_close(CHILD_REGISTRY_CLOSE_GRACE_MS);
        autostart_deinit();
        args.reset();
        stats_deinit();
        settings_v3_free(settings);
    }

    fs::path folder(const char* name = "autostart") {
        fs::path p = program_dir.path / name;
        fs::create_directories(p);
        return p;
    }
    void add_script(const fs::path& dir, const std::string& file, bool executable = true) {
        std::ofstream(dir / file) << recorder(out.path, file);
        chmod((dir / file).c_str(), executable ? 0755 : 0644);
    }
    // Starts the module with the options and runs the folder; returns what it logged.
    std::string run(std::vector<std::string> options) {
        args.reset();  // before the next one is made: its end clears the record
        args = std::make_unique<global_args>(std::move(options), (program_dir.path / "morvane").c_str());
        testing::internal::CaptureStdout();
        autostart_init();
        autostart_spawn(settings);
        return testing::internal::GetCapturedStdout();
    }
    std::string record(const std::string& file) { return wait_for_line_file(out.path / (file + ".rec")); }
    uint64_t spawns() {
        morvane_stats_t* s = stats_snapshot();
        uint64_t n = s->autostart_spawns;
        morvane_stats_free(s);
        return n;
    }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST_F(autostart_fixture, runs_exe_files_directly_and_bat_files_through_sh_with_the_address) {
    const fs::path dir = folder();
    for (const char* f : {"rec.exe", "a.b.exe", "HELPER.EXE", "noext", "x.txt"}) add_script(dir, f);
    add_script(dir, "run.bat", false);  // read by the shell: needs no execute permission
    fs::create_directory(dir / "d.exe");

    const std::string log = run({});
    const std::string expected = std::string("1:") + k_addr + "|" + program_dir.path.string() + "|/dev/null\n";
    EXPECT_EQ(record("rec.exe"), expected);
    EXPECT_EQ(record("a.b.exe"), expected);
    EXPECT_EQ(record("run.bat"), expected);  // $1 is the address, nothing more
    for (const char* f : {"HELPER.EXE", "noext", "x.txt"}) {
        EXPECT_FALSE(fs::exists(out.path / (std::string(f) + ".rec"))) << f;
        EXPECT_EQ(log.find(std::string("binary: ") + (dir / f).string()), std::string::npos) << f;
    }
    EXPECT_EQ(log.find("file_name: noext"), std::string::npos);  // no dot: not even looked at
    EXPECT_NE(log.find("ext: .EXE"), std::string::npos);
    EXPECT_NE(log.find("binary: /bin/sh\n"), std::string::npos) << log;
    EXPECT_NE(log.find("args: \"" + (dir / "run.bat").string() + "\" " + k_addr + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("binary: " + (dir / "d.exe").string()), std::string::npos) << log;  // a folder fails
    EXPECT_EQ(count(log, "ok: 1\n"), 3u) << log;
    EXPECT_EQ(count(log, "ok: 0\n"), 1u) << log;
    EXPECT_EQ(spawns(), 3u);
    EXPECT_EQ(child_registry_count(), 3u);

    // Once per run: a later call (after process notices) starts nothing.
    autostart_spawn(settings);
    EXPECT_EQ(child_registry_count(), 3u);

    std::vector<pid_t> pids;
    for (const char* f : {"rec.exe", "a.b.exe", "run.bat"})
        pids.push_back(atoi(wait_for_line_file(out.path / (std::string(f) + ".pid")).c_str()));
    child_registry_close(CHILD_REGISTRY_CLOSE_GRACE_MS);
    for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
    ASSERT_EQ(child_registry_open(), 0);
}

TEST_F(autostart_fixture, options_and_a_missing_folder) {
    add_script(folder(), "rec.exe");
    std::string log = run({"--no-autostart"});
    EXPECT_EQ(log.find("root_dir"), std::string::npos) << log;
    EXPECT_EQ(child_registry_count(), 0u);
    autostart_deinit();

    log = run({"--autostart-dir", (program_dir.path / "missing").string()});
    EXPECT_EQ(log.find("ERR"), std::string::npos) << log;
    EXPECT_EQ(child_registry_count(), 0u);
    autostart_deinit();

    // A relative folder is beside the program; --console keeps the program's standard output.
    add_script(folder("helpers"), "console.exe");
    run({"--autostart-dir", "helpers", "--console"});
    const std::string rec = record("console.exe");
    const std::string head = std::string("1:") + k_addr + "|" + program_dir.path.string() + "|";
    EXPECT_EQ(rec.substr(0, head.size()), head);
    EXPECT_EQ(rec.find("/dev/null"), std::string::npos) << rec;
    EXPECT_EQ(spawns(), 1u);
}

TEST_F(autostart_fixture, as_root_only_what_root_alone_can_change_is_run) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const fs::path dir = folder();
    add_script(dir, "rec.exe");
    add_script(dir, "foreign.exe");
    ASSERT_EQ(chown((dir / "foreign.exe").c_str(), 65534, 65534), 0);
    add_script(dir, "open.bat", false);
    chmod((dir / "open.bat").c_str(), 0666);

    std::string log = run({});
    EXPECT_EQ(record("rec.exe").substr(0, strlen(k_addr) + 2), std::string("1:") + k_addr);
    EXPECT_EQ(child_registry_count(), 1u);
    EXPECT_NE(log.find("WARN: running as root, the program " + (dir / "foreign.exe").string() +
                       " is not run: " + (dir / "foreign.exe").string() + " is not owned by root"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARN: running as root, the script " + (dir / "open.bat").string() + " is not run"),
              std::string::npos)
        << log;
    autostart_deinit();
    child_registry_close(0);
    ASSERT_EQ(child_registry_open(), 0);

    chmod(dir.c_str(), 0777);  // anyone could put a program there
    log = run({});
    EXPECT_EQ(child_registry_count(), 0u);
    EXPECT_NE(log.find("WARN: running as root, the folder " + dir.string() + " is not run: " + dir.string() +
                       " is writable by others than root"),
              std::string::npos)
        << log;
}

TEST_F(autostart_fixture, init_twice_is_fatal) {
    args = std::make_unique<global_args>(std::vector<std::string>{}, (program_dir.path / "morvane").c_str());
    autostart_init();
    EXPECT_EXIT(autostart_init(), testing::ExitedWithCode(1), "ASSERTION FAILED: ! self.is_initialized");
}

TEST(autostart, children_end_when_the_program_is_killed) {
    adopt_orphans();
    settings_init_defaults();
    temp_dir program_dir("autostart_kill_prog_");
    temp_dir helpers("autostart_kill_helpers_");
    temp_dir out("autostart_kill_out_");
    for (const char* f : {"one.exe", "two.bat"}) {
        std::ofstream(helpers.path / f) << recorder(out.path, f);
        chmod((helpers.path / f).c_str(), 0755);
    }
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        global_args g({"--autostart-dir", helpers.path.string()}, (program_dir.path / "morvane").c_str());
        stats_init_at(settings_v3_get_defaults(), 0, 0);
        if (child_registry_open() != 0) _exit(2);
        autostart_init();
        autostart_spawn(nullptr);  // no settings: the default address
        for (;;) pause();
    }
    std::vector<pid_t> children;
    for (const char* f : {"one.exe", "two.bat"}) {
        EXPECT_EQ(wait_for_line_file(out.path / (std::string(f) + ".rec")).substr(0, 23), "1:tcp://127.1.2.3:4000|") << f;
        children.push_back(atoi(wait_for_line_file(out.path / (std::string(f) + ".pid")).c_str()));
        EXPECT_FALSE(process_gone(children.back()));
    }
    kill(program, SIGKILL);
    ASSERT_EQ(waitpid(program, nullptr, 0), program);
    for (pid_t pid : children) EXPECT_TRUE(wait_until([&] { return process_gone(pid); })) << pid;
    reap_adopted();
}
