// `make run` on a machine without a display or sound server: the run script (what `make run`
// starts after the build) brings up a virtual desktop, says so, runs the program in the
// foreground, and on SIGTERM stops the program in order and everything it started.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>

#include "tests/support/program.h"

using namespace program;

namespace {

// Every process below `root`, read from /proc.
std::set<pid_t> descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        size_t close_paren = line.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state;
        int ppid = 0;
        if (sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) continue;
        children.emplace((pid_t)ppid, (pid_t)std::stoi(name));
    }
    std::set<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        auto [b, e] = children.equal_range(p);
        for (auto it = b; it != e; ++it)
            if (out.insert(it->second).second) todo.push_back(it->second);
    }
    return out;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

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

    std::set<pid_t> started = descendants(pid);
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
