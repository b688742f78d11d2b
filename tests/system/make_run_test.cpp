// `make run`: it builds the programs it starts and nothing else (no test, no benchmark), and on
// a machine without a display or sound server the run script (what it starts after the build)
// brings up a virtual desktop, says so, runs the program in the foreground, and on SIGTERM stops
// the program in order and everything it started.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/program.h"
#include "tests/support/run_command.h"
#include "tests/support/terminal.h"

using namespace program;

namespace {

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// What a goal of the Makefile would build in a fresh build directory, as the targets' folders
// ("app/CMakeFiles/Morvane.dir"), from the commands it would run (`make -n`). The build
// directory is configured by the goal's own configure command, with Ninja as the generator (the
// targets and their dependencies are CMake's, the same for every generator; Ninja can list every
// command a target needs without running any). *commands receives the goal's command lines.
struct make_dry_run {
    temp_dir build{"morvane-make-run-"};
    bool configured = false;

    std::set<std::string> targets_built(const std::string& goal, std::vector<std::string>* commands) {
        std::set<std::string> out;
        int status = 0;
        std::string dry = run_command("cd '" + std::string(MORVANE_SOURCE_DIR) +
                                          "' && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -n " +
                                          goal + " BUILD_DIR='" + build.path.string() + "' 2>&1",
                                      &status);
        EXPECT_EQ(status, 0) << dry;
        std::istringstream lines(dry);
        std::string line;
        std::string listed;
        while (std::getline(lines, line)) {
            commands->push_back(line);
            if (line.rfind("cmake ", 0) != 0) continue;
            if (line.find(" --build ") == std::string::npos) {
                if (configured) continue;
                std::string said = run_command("cd '" + std::string(MORVANE_SOURCE_DIR) +
                                                   "' && { CMAKE_GENERATOR=Ninja " + line + "; } 2>&1",
                                               &status);
                EXPECT_EQ(status, 0) << line << "\n" << said;
                configured = status == 0;
                continue;
            }
            EXPECT_TRUE(configured) << "built before it was configured: " << line;
            listed += run_command(line + " -- -t commands 2>&1", &status);
            EXPECT_EQ(status, 0) << line << "\n" << listed;
        }
        // Paths in the commands are relative to the build directory, or absolute in it.
        std::string prefix = build.path.string() + "/";
        for (size_t at; (at = listed.find(prefix)) != std::string::npos;) listed.erase(at, prefix.size());
        std::regex folder(R"(([A-Za-z0-9_/]*)CMakeFiles/([A-Za-z0-9_.+-]+)\.dir)");
        for (std::sregex_iterator it(listed.begin(), listed.end(), folder), end; it != end; ++it)
            out.insert(it->str());
        return out;
    }
};

// The targets of `built` defined in one of the project's folders (e.g. "tests/").
std::vector<std::string> defined_in(const std::set<std::string>& built, const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& t : built)
        if (t.rfind(folder, 0) == 0) out.push_back(t);
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += i + "\n";
    return out;
}

}  // namespace

// A first `make run` on a new machine builds the program, its helper and the overlay (with the
// libraries and generated sources they need), then starts the program; the tests and benchmarks
// are `make test`'s to build.
TEST(make_run, builds_only_the_programs_it_starts) {
    make_dry_run dry;
    std::vector<std::string> run_commands, test_commands;
    std::set<std::string> run_built = dry.targets_built("run", &run_commands);
    std::set<std::string> test_built = dry.targets_built("test", &test_commands);
    ASSERT_TRUE(dry.configured) << joined(run_commands);

    for (const char* program : {"app/CMakeFiles/Morvane.dir", "app/CMakeFiles/Morvane_Helper.dir",
                                "overlay/CMakeFiles/Morvane_Overlay.dir"})
        EXPECT_TRUE(run_built.count(program)) << program << " not built by make run:\n" << joined(run_commands);
    for (const char* folder : {"tests/", "bench/", "fuzz/"})
        EXPECT_EQ(joined(defined_in(run_built, folder)), "") << "make run builds targets of " << folder;
    ASSERT_FALSE(run_commands.empty());
    EXPECT_NE(run_commands.back().find("scripts/run.sh"), std::string::npos) << joined(run_commands);
    EXPECT_EQ(joined(run_commands).find("ctest"), std::string::npos) << joined(run_commands);

    // The same question about `make test` names the tests and benchmarks: the check sees them.
    EXPECT_NE(joined(defined_in(test_built, "tests/")), "") << joined(test_commands);
    EXPECT_NE(joined(defined_in(test_built, "bench/")), "") << joined(test_commands);
    EXPECT_TRUE(test_built.count("app/CMakeFiles/Morvane.dir")) << joined(test_commands);
}

TEST(make_run, starts_a_virtual_desktop_when_none_is_reachable_and_stops_it) {
    installed p(MORVANE_PROGRAM);
    // A settings file of its own, named relative to the program's folder: the script names it.
    fs::path settings = p.dir.path / "mine.settings.bin";
    fs::rename(p.settings_path(), settings);
    fs::path output = p.dir.path / "run-output.txt";
    std::string script = std::string(MORVANE_SOURCE_DIR) + "/scripts/run.sh";
    std::string program_var = "MORVANE_PROGRAM=" + p.exe.string();
    const char* argv[] = {"/usr/bin/env", "-u", "DISPLAY", "-u", "XAUTHORITY", "PULSE_SERVER=unix:/nonexistent/native",
                          program_var.c_str(), "bash", script.c_str(), "--settings-file", "mine.settings.bin", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    ipc_peer peer;
    ASSERT_TRUE(peer.connect(p.ipc_addr, 60000)) << read_file(output);
    morvane_ipc_message_t msg;
    ASSERT_TRUE(peer.next(&msg, 60000)) << read_file(output);
    EXPECT_EQ(msg.which_message, MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG);
    ipc_message_release(&msg);
    std::string said = read_file(output);
    EXPECT_NE(said.find("no X display reachable: started a virtual desktop"), std::string::npos) << said;
    EXPECT_NE(said.find("no PulseAudio server reachable"), std::string::npos) << said;
    EXPECT_NE(said.find("settings: " + settings.string() + ";"), std::string::npos) << said;
    EXPECT_TRUE(p.wait_log("started"));

    std::set<pid_t> started = descendants_of(pid);
    EXPECT_GE(started.size(), 4u);  // the program, Xvfb, openbox, PulseAudio
    kill(pid, SIGTERM);
    int status = 0;
    bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << read_file(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(output);
    EXPECT_TRUE(wait_for([&] {
        for (pid_t s : started)
            if (alive(s)) return false;
        return true;
    }, 10000));
    EXPECT_FALSE(fs::exists(p.settings_path()));
    settings_ptr saved = read_settings(settings);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->stats.launch_count, 1u);
}
