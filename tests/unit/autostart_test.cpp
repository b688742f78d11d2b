// The autostart folder with scripts that record their arguments, working folder and standard
// output: which files run and how, the log lines and the count in the statistics, the options
// that change it, the root-only rule, and the children's end with the program.
#include <gtest/gtest.h>

#include <grp.h>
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
    // Because of exec, the pid written to the .pid file belongs to the sleeping process itself, so
    // ending or checking that pid reaches the started program. readlink on fd 1 records where
    // standard output goes, for example /dev/null.
    return "#!/bin/sh\necho \"$#:$*|$(pwd)|$(readlink /proc/$$/fd/1)\" > '" + (out / (file + ".rec")).string() +
           "'\necho $$ > '" + (out / (file + ".pid")).string() + "'\nexec sleep 60\n";
}

// Each test gets its own program and output folders. The settings carry k_addr, so every record
// shows how the address reached the started program.
struct autostart_fixture : testing::Test {
    temp_dir program_dir{"autostart_prog_"};
    temp_dir out{"autostart_out_"};
    morvane_settings_t* settings = nullptr;
    std::unique_ptr<global_args> args;

    // The defaults are set up once for the suite, before SetUp takes them with
    // settings_v3_get_defaults.
    static void SetUpTestSuite() { settings_init_defaults(); }
    void SetUp() override {
        settings = settings_v3_get_defaults();
        settings_v3_set_ipc_addr(settings, k_addr);
        // The stats get a clone, so TearDown can free settings itself independently of them.
        stats_init_at(settings_v3_clone(settings), 0, 0);
        // Started children are counted by child_registry_count, so the registry must be open
        // before any run.
        ASSERT_EQ(child_registry_open(), 0);
    }
    void TearDown() override {
        // Closing the registry with its grace period ends every child still running before the
        // module and its options are taken down.
        child_registry_close(CHILD_REGISTRY_CLOSE_GRACE_MS);
        autostart_deinit();
        args.reset();
        stats_deinit();
        settings_v3_free(settings);
    }

    // Folders are made under the program's folder, so a relative --autostart-dir such as "helpers"
    // resolves beside the program.
    fs::path folder(const char* name = "autostart") {
        fs::path p = program_dir.path / name;
        fs::create_directories(p);
        return p;
    }
    // A .bat file is written with mode 0644 to show that it runs through the shell without execute
    // permission.
    void add_script(const fs::path& dir, const std::string& file, bool executable = true) {
        std::ofstream(dir / file) << recorder(out.path, file);
        chmod((dir / file).c_str(), executable ? 0755 : 0644);
    }
    // Starts the module with the options and runs the folder; returns what it logged.
    std::string run(std::vector<std::string> options) {
        args.reset();  // before the next one is made: its end clears the record
        args = std::make_unique<global_args>(std::move(options), (program_dir.path / "morvane").c_str());
        // Standard output is captured across both init and spawn, so the returned text holds every
        // log line the module printed.
        testing::internal::CaptureStdout();
        autostart_init();
        autostart_spawn(settings);
        return testing::internal::GetCapturedStdout();
    }
    std::string record(const std::string& file) { return wait_for_line_file(out.path / (file + ".rec")); }
    // The snapshot is the caller's to free. Only the autostart_spawns count is kept from it.
    uint64_t spawns() {
        morvane_stats_t* s = stats_snapshot();
        uint64_t n = s->autostart_spawns;
        morvane_stats_free(s);
        return n;
    }
};

// The record a started file wrote, "" when none came.
std::string record_of(const fs::path& out, const std::string& file) { return wait_for_line_file(out / (file + ".rec")); }

// The search restarts one character past each hit, so overlapping occurrences count too. For
// example, "ok: 1\nok: 1\n" counted for "ok: 1\n" gives 2.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

// Lower-case .exe files run directly and .bat files run through /bin/sh. Upper-case .EXE, no
// extension and .txt are not run, and a folder named d.exe is tried but fails.
TEST_F(autostart_fixture, runs_exe_files_directly_and_bat_files_through_sh_with_the_address) {
    const fs::path dir = folder();
    for (const char* f : {"rec.exe", "a.b.exe", "HELPER.EXE", "noext", "x.txt"}) add_script(dir, f);
    add_script(dir, "run.bat", false);  // read by the shell: needs no execute permission
    fs::create_directory(dir / "d.exe");

    const std::string log = run({});
    // "1:" shows that the whole address, spaces, quotes and $( ) included, arrives as a single
    // argument. The working folder is the program's folder, and without --console standard output
    // is /dev/null.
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
    // Three starts succeed (rec.exe, a.b.exe and run.bat) and only d.exe fails. The spawn
    // statistic and the registry count agree with the three successes.
    EXPECT_EQ(count(log, "ok: 1\n"), 3u) << log;
    EXPECT_EQ(count(log, "ok: 0\n"), 1u) << log;
    EXPECT_EQ(spawns(), 3u);
    EXPECT_EQ(child_registry_count(), 3u);

    // Once per run: a later call (after process notices) starts nothing.
    autostart_spawn(settings);
    // The second autostart_spawn call leaves the count at 3, because the folder is run only once
    // per run.
    EXPECT_EQ(child_registry_count(), 3u);

    std::vector<pid_t> pids;
    for (const char* f : {"rec.exe", "a.b.exe", "run.bat"})
        pids.push_back(atoi(wait_for_line_file(out.path / (std::string(f) + ".pid")).c_str()));
    // Closing the registry must end all three scripts. It is reopened afterwards so that TearDown
    // has an open registry to close.
    child_registry_close(CHILD_REGISTRY_CLOSE_GRACE_MS);
    for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
    ASSERT_EQ(child_registry_open(), 0);
}

TEST_F(autostart_fixture, options_and_a_missing_folder) {
    add_script(folder(), "rec.exe");
    // With --no-autostart, not even the root_dir line is logged, and nothing is started.
    std::string log = run({"--no-autostart"});
    EXPECT_EQ(log.find("root_dir"), std::string::npos) << log;
    EXPECT_EQ(child_registry_count(), 0u);
    // autostart_deinit between runs is required, since a second autostart_init without it exits
    // the process (see init_twice_is_fatal).
    autostart_deinit();

    // A missing folder logs no ERR line.
    log = run({"--autostart-dir", (program_dir.path / "missing").string()});
    EXPECT_EQ(log.find("ERR"), std::string::npos) << log;
    EXPECT_EQ(child_registry_count(), 0u);
    autostart_deinit();

    // A relative folder is beside the program; --console keeps the program's standard output.
    add_script(folder("helpers"), "console.exe");
    // "helpers" is relative, so it resolves under program_dir. --console means standard output is
    // no longer /dev/null.
    run({"--autostart-dir", "helpers", "--console"});
    const std::string rec = record("console.exe");
    const std::string head = std::string("1:") + k_addr + "|" + program_dir.path.string() + "|";
    EXPECT_EQ(rec.substr(0, head.size()), head);
    EXPECT_EQ(rec.find("/dev/null"), std::string::npos) << rec;
    // The count of 1 comes from console.exe alone, which confirms that the two earlier runs
    // started nothing.
    EXPECT_EQ(spawns(), 1u);
}

TEST_F(autostart_fixture, as_root_only_what_root_alone_can_change_is_run) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const fs::path dir = folder();
    add_script(dir, "rec.exe");
    add_script(dir, "foreign.exe");
    // foreign.exe is handed to uid 65534, so root no longer owns it and a root run must skip it.
    ASSERT_EQ(chown((dir / "foreign.exe").c_str(), 65534, 65534), 0);
    add_script(dir, "open.bat", false);
    // A world-writable script is skipped under root, even though root owns it.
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
    // The grace period of 0 ends rec.exe at once. Reopening gives the second run an empty
    // registry.
    autostart_deinit();
    child_registry_close(0);
    ASSERT_EQ(child_registry_open(), 0);

    // The folder becomes world-writable, so under root nothing in it runs, including the rec.exe
    // that ran before.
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
    // EXPECT_EXIT runs the second init in a child process. That child must exit with code 1 and
    // print the assertion.
    EXPECT_EXIT(autostart_init(), testing::ExitedWithCode(1), "ASSERTION FAILED: ! self.is_initialized");
}

// The program runs in a forked child, so it can be SIGKILLed with no clean-up of its own. Its
// started scripts must end anyway.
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
        // The forked child never returns into gtest. A registry that fails to open ends it with
        // code 2.
        if (child_registry_open() != 0) _exit(2);
        autostart_init();
        // With no settings, each record must begin with the address checked at the next step.
        autostart_spawn(nullptr);  // no settings: the default address
        for (;;) pause();
    }
    std::vector<pid_t> children;
    for (const char* f : {"one.exe", "two.bat"}) {
        // 23 is the length of the expected prefix: the argument count, the address and the
        // separator before the working folder.
        EXPECT_EQ(wait_for_line_file(out.path / (std::string(f) + ".rec")).substr(0, 23), "1:tcp://127.1.2.3:4000|") << f;
        children.push_back(atoi(wait_for_line_file(out.path / (std::string(f) + ".pid")).c_str()));
        EXPECT_FALSE(process_gone(children.back()));
    }
    kill(program, SIGKILL);
    ASSERT_EQ(waitpid(program, nullptr, 0), program);
    // Each script must go away on its own after the kill, within wait_until's wait.
    for (pid_t pid : children) EXPECT_TRUE(wait_until([&] { return process_gone(pid); })) << pid;
    reap_adopted();
}

namespace {

// k_nobody is the user the runner acts as. k_stranger owns files and links that neither that user
// nor root owns.
constexpr uid_t k_nobody = 65534;
constexpr uid_t k_stranger = 4321;

// Runs the autostart folder `dir` in a child process as the user `uid` (the test runs as root)
// and returns what it logged once the programs were started; the child and its programs end
// with kill_runner.
struct runner {
    pid_t pid = -1;
    std::string log;
    runner(const fs::path& program_dir, const fs::path& dir, const fs::path& log_file, uid_t uid) {
        // The old log is removed first, so a "spawned" line from an earlier runner cannot end the
        // wait early.
        fs::remove(log_file);
        pid = fork();
        if (pid == 0) {
            FILE* f = fopen(log_file.c_str(), "w");
            // The child's standard output goes to the log file, so the parent can read the
            // module's log lines from there.
            if (!f || dup2(fileno(f), 1) < 0) _exit(2);
            // Supplementary groups and the gid are dropped before the uid. Once the uid is no
            // longer root, the process may not change its groups.
            if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
            global_args g({"--autostart-dir", dir.string()}, (program_dir / "morvane").c_str());
            stats_init_at(settings_v3_get_defaults(), 0, 0);
            if (child_registry_open() != 0) _exit(4);
            autostart_init();
            autostart_spawn(nullptr);
            // This marker is printed only after autostart_spawn has returned, so the parent reads
            // a complete log.
            printf("spawned\n");
            fflush(stdout);
            for (;;) pause();
        }
        // The wait also ends if the child died, for example with exit code 2, 3 or 4 from a failed
        // setup step. The log then holds whatever was written up to that point.
        EXPECT_TRUE(wait_until([&] {
            log = read_file(log_file);
            return log.find("spawned\n") != std::string::npos || process_gone(pid);
        }));
    }
    ~runner() {
        // SIGKILL ends the runner. Its programs then end as
        // children_end_when_the_program_is_killed shows.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

}  // namespace

TEST(autostart, an_ordinary_user_runs_only_files_that_user_or_root_alone_can_change) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    adopt_orphans();
    settings_init_defaults();
    temp_dir program_dir("autostart_user_prog_");
    temp_dir out("autostart_user_out_");
    temp_dir elsewhere("autostart_user_else_");
    // Folders on the way to the autostart folder are checked too, so the root-owned folders get
    // 0755: writable by root alone.
    chmod(program_dir.path.c_str(), 0755);
    chmod(elsewhere.path.c_str(), 0755);
    // The scripts run as k_nobody, so they must be able to write their records into out.
    ASSERT_EQ(chown(out.path.c_str(), k_nobody, k_nobody), 0);
    const fs::path dir = program_dir.path / "helpers";
    fs::create_directory(dir);
    ASSERT_EQ(chown(dir.c_str(), k_nobody, k_nobody), 0);

    // why is the text after dir + "/" in the warning line of a file that is skipped.
    struct file {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool runs;
        const char* why;  // the end of the log line of a file that is skipped
    } files[] = {
        {"own.exe", k_nobody, 0755, true, ""},
        {"root.exe", 0, 0755, true, ""},
        {"own.bat", k_nobody, 0644, true, ""},
        {"stranger.exe", k_stranger, 0755, false, "stranger.exe is not owned by you or root"},
        {"group.exe", k_nobody, 0775, false, "group.exe is writable by others than its owner"},
        {"world.bat", k_nobody, 0646, false, "world.bat is writable by others than its owner"},
    };
    for (const file& f : files) {
        std::ofstream(dir / f.name) << recorder(out.path, f.name);
        ASSERT_EQ(chown((dir / f.name).c_str(), f.owner, f.owner), 0);
        chmod((dir / f.name).c_str(), f.mode);
    }
    // Links count by what they lead to.
    std::ofstream(elsewhere.path / "foreign") << recorder(out.path, "foreign");
    // foreign's target belongs to k_stranger, while roots' target stays root's at 0755. The links
    // themselves are k_nobody's (lchown changes only the link).
    chown((elsewhere.path / "foreign").c_str(), k_stranger, k_stranger);
    chmod((elsewhere.path / "foreign").c_str(), 0755);
    std::ofstream(elsewhere.path / "roots") << recorder(out.path, "roots.exe");
    chmod((elsewhere.path / "roots").c_str(), 0755);
    fs::create_symlink(elsewhere.path / "foreign", dir / "foreign.exe");
    fs::create_symlink(elsewhere.path / "roots", dir / "roots.exe");
    lchown((dir / "foreign.exe").c_str(), k_nobody, k_nobody);
    lchown((dir / "roots.exe").c_str(), k_nobody, k_nobody);

    {
        runner r(program_dir.path, dir, out.path / "log", k_nobody);
        for (const char* f : {"own.exe", "root.exe", "own.bat", "roots.exe"})
            EXPECT_EQ(record_of(out.path, f).substr(0, 2), "1:") << f << r.log;
        for (const file& f : files) {
            if (f.runs) continue;
            // A skipped file must produce no binary line, only its warning.
            EXPECT_EQ(r.log.find("binary: " + (dir / f.name).string()), std::string::npos) << f.name << r.log;
            EXPECT_NE(r.log.find("WARN: the " + std::string(strstr(f.name, ".bat") ? "script " : "program ") +
                                 (dir / f.name).string() + " is not run: " + dir.string() + "/" + f.why),
                      std::string::npos)
                << f.name << r.log;
        }
        // The warning for foreign.exe names the target file, not the link, as the file that failed
        // the check.
        EXPECT_NE(r.log.find("WARN: the program " + (dir / "foreign.exe").string() + " is not run: " +
                             (elsewhere.path / "foreign").string() + " is not owned by you or root"),
                  std::string::npos)
            << r.log;
        // A link is run as the file that was checked.
        EXPECT_NE(r.log.find("binary: " + (elsewhere.path / "roots").string() + "\n"), std::string::npos) << r.log;
        // The four successful starts are own.exe, root.exe, own.bat and roots.exe.
        EXPECT_EQ(count(r.log, "ok: 1\n"), 4u) << r.log;
    }

    // A folder on the way that others can change: nothing runs, the folder is named.
    struct folder_case {
        fs::path path;
        uid_t owner;
        mode_t mode;
        std::string why;
    } folders[] = {
        {dir, k_nobody, 0775, dir.string() + " is writable by others than its owner"},
        {program_dir.path, k_stranger, 0755, program_dir.path.string() + " is not owned by you or root"},
    };
    // Each case changes one folder on the way, then restores its owner and mode from the stat
    // taken before. This keeps the next case independent. "& 07777" keeps the permission, setuid
    // and sticky bits and drops the file type.
    for (const folder_case& c : folders) {
        struct stat before;
        ASSERT_EQ(stat(c.path.c_str(), &before), 0);
        chown(c.path.c_str(), c.owner, c.owner);
        chmod(c.path.c_str(), c.mode);
        runner r(program_dir.path, dir, out.path / "log", k_nobody);
        EXPECT_EQ(r.log.find("binary:"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("WARN: the folder " + dir.string() + " is not run: " + c.why), std::string::npos) << r.log;
        chown(c.path.c_str(), before.st_uid, before.st_gid);
        chmod(c.path.c_str(), before.st_mode & 07777);
    }
    reap_adopted();
}

// In a folder that everyone may write to (sticky, as /tmp), another user can plant a link to a
// program that passes every check (root's, or the user's own): the link is that user's to
// replace at any time, so it is skipped and named; the user's own links and root's still run.
// The same for a link on the way to the folder.
TEST(autostart, a_link_another_user_planted_in_a_folder_everyone_writes_is_not_run) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    adopt_orphans();
    settings_init_defaults();
    temp_dir program_dir("autostart_links_prog_");
    temp_dir out("autostart_links_out_");
    temp_dir elsewhere("autostart_links_else_");
    chmod(program_dir.path.c_str(), 0755);
    chmod(elsewhere.path.c_str(), 0755);
    ASSERT_EQ(chown(out.path.c_str(), k_nobody, k_nobody), 0);
    const fs::path shared = program_dir.path / "shared";
    fs::create_directory(shared);
    // The folder is world-writable with the sticky bit (01777), so any user could place a link in
    // it.
    chmod(shared.c_str(), 01777);

    struct link_case {
        const char* name;
        uid_t owner;  // of the link; every target is root's
        bool runs;
    } links[] = {
        {"planted.exe", k_stranger, false},
        {"planted.bat", k_stranger, false},
        {"own.exe", k_nobody, true},
        {"roots.exe", 0, true},
    };
    // Each target is written by this root process with mode 0755, so it passes every check. Only
    // the owner of the link differs from case to case.
    for (const link_case& l : links) {
        const fs::path target = elsewhere.path / (std::string(l.name) + ".target");
        std::ofstream(target) << recorder(out.path, l.name);
        chmod(target.c_str(), 0755);
        fs::create_symlink(target, shared / l.name);
        ASSERT_EQ(lchown((shared / l.name).c_str(), l.owner, l.owner), 0);
    }
    {
        runner r(program_dir.path, shared, out.path / "log", k_nobody);
        for (const link_case& l : links) {
            SCOPED_TRACE(l.name);
            const std::string target = (elsewhere.path / (std::string(l.name) + ".target")).string();
            // A link that runs logs its target path as the binary. The target's presence in the
            // log therefore shows whether it started.
            const bool started = r.log.find(target) != std::string::npos;
            EXPECT_EQ(started, l.runs) << r.log;
            if (l.runs) continue;
            EXPECT_NE(r.log.find("WARN: the " + std::string(strstr(l.name, ".bat") ? "script " : "program ") +
                                 (shared / l.name).string() + " is not run: " + (shared / l.name).string() +
                                 " is a link of another user (uid " + std::to_string(k_stranger) +
                                 ") in a folder others can write to\n"),
                      std::string::npos)
                << r.log;
        }
        // Only own.exe and roots.exe start.
        EXPECT_EQ(count(r.log, "ok: 1\n"), 2u) << r.log;
    }

    // The folder reached through such a link: nothing in it runs.
    const fs::path helpers = program_dir.path / "helpers";
    fs::create_directory(helpers);
    ASSERT_EQ(chown(helpers.c_str(), k_nobody, k_nobody), 0);
    std::ofstream(helpers / "rec.exe") << recorder(out.path, "rec.exe");
    chmod((helpers / "rec.exe").c_str(), 0755);
    // The folder link belongs to k_stranger, although helpers itself is k_nobody's.
    fs::create_directory_symlink(helpers, shared / "to-helpers");
    ASSERT_EQ(lchown((shared / "to-helpers").c_str(), k_stranger, k_stranger), 0);
    {
        runner r(program_dir.path, shared / "to-helpers", out.path / "log", k_nobody);
        EXPECT_EQ(r.log.find("binary:"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("WARN: the folder " + (shared / "to-helpers").string() + " is not run: " +
                             (shared / "to-helpers").string() + " is a link of another user"),
                  std::string::npos)
            << r.log;
    }
    // The user's own link to it leads there.
    ASSERT_EQ(lchown((shared / "to-helpers").c_str(), k_nobody, k_nobody), 0);
    {
        // The same link, now owned by k_nobody, leads to helpers, and rec.exe is logged as a
        // binary.
        runner r(program_dir.path, shared / "to-helpers", out.path / "log", k_nobody);
        EXPECT_NE(r.log.find("binary: " + (helpers / "rec.exe").string() + "\n"), std::string::npos) << r.log;
    }
    reap_adopted();
}
