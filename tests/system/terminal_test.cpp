// `make run` as a user meets it in a terminal window: the run script (what `make run` starts after
// the build) as the foreground job of an interactive shell in a pseudo-terminal, on a machine
// without a display or a sound server (the script brings up its virtual desktop). The test types
// Ctrl+C, closes the window, asks for a restart, starts a second run beside the first, and reads
// what the window shows. Every test runs on a loopback of its own (a network namespace), so that
// the default IPC address is free for a real first run and no other program's is in the way.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "foundation/settings_v3.h"
#include "tests/support/own_network.h"
#include "tests/support/program.h"
#include "tests/support/terminal.h"

using namespace program;

namespace {

constexpr int END_WAIT_MS = 30000;

class make_run_terminal : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool own = own_loopback();
        if (!own) GTEST_SKIP() << "no network namespace of its own can be made here (needs root, or unshare(2) refused)";
    }

    // What `make run` runs after the build, as the Makefile has it.
    static std::string run_line(const installed& p, const std::string& args = "") {
        return "cd '" + std::string(MORVANE_SOURCE_DIR) + "' && bash scripts/run.sh " + args;
    }
    // No display, no sound server, no session bus (a remote shell): the script starts its own.
    static std::vector<std::string> run_env(const installed& p) {
        return {"-DISPLAY", "-XAUTHORITY", "-WAYLAND_DISPLAY", "-DBUS_SESSION_BUS_ADDRESS",
                "PULSE_SERVER=unix:/nonexistent/native", "MORVANE_PROGRAM=" + p.exe.string()};
    }
};

// The main program's process (not its helpers) among those of the installation.
pid_t program_pid(const installed& p) {
    for (pid_t pid : processes_in(p.dir.path)) {
        std::string c = command_line_of(pid);
        if (c.find("--ric") == std::string::npos && c.find("--key-guardian") == std::string::npos) return pid;
    }
    return 0;
}

// The display the script's virtual desktop runs on, as it said (":N"), "" when it said none.
std::string desktop_display(const std::string& shown) {
    std::smatch m;
    static const std::regex said("started a virtual desktop on (:[0-9]+)");
    return std::regex_search(shown, m, said) ? m[1].str() : "";
}

bool all_gone(const std::set<pid_t>& pids, int wait_ms) {
    return wait_for([&] {
        for (pid_t pid : pids) {
            proc_stat st;
            if (read_proc_stat(pid, &st)) return false;
        }
        return true;
    }, wait_ms);
}

std::string names_of(const std::set<pid_t>& pids) {
    std::string out;
    for (pid_t pid : pids) {
        proc_stat st;
        if (read_proc_stat(pid, &st)) out += std::to_string(pid) + " " + command_line_of(pid) + "\n";
    }
    return out;
}

// The program greeted a client: it runs.
void expect_running(const installed& p, terminal& t) {
    ipc_peer peer;
    ASSERT_TRUE(peer.connect(p.ipc_addr, 60000)) << t.shown;
    morvane_ipc_message_t msg;
    ASSERT_TRUE(peer.next(&msg, 60000)) << t.shown << p.log();
    EXPECT_EQ(msg.which_message, MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG);
    ipc_message_release(&msg);
    ASSERT_TRUE(p.wait_log("started (IPC endpoint")) << p.log();
    // What the script said of its desktop.
    EXPECT_TRUE(t.wait_for_text("(Xvfb, openbox)", 10000)) << t.shown;
}

// The program's log ends as an orderly end does, which came before its desktop went away.
void expect_orderly_end_in_log(const installed& p) {
    const std::string log = p.log();
    EXPECT_TRUE(std::regex_search(log, std::regex("signal [0-9]+: quit"))) << log;
    EXPECT_EQ(log.find("connection to the X server"), std::string::npos) << "its desktop went first\n" << log;
    EXPECT_EQ(log.find("raw input process crashed"), std::string::npos) << log;
    EXPECT_EQ(log.find("ASSERTION FAILED"), std::string::npos) << log;
    EXPECT_NE(log.find("[shut_down] got terminate signal"), std::string::npos) << "no shutdown\n" << log;
}

// Ctrl+C in the window: `make run` ends with code 0 and nothing it started is left.
void end_with_ctrl_c(const installed& p, terminal& t) {
    const std::set<pid_t> started = descendants_of(t.shell);
    t.type_interrupt();
    ASSERT_TRUE(t.wait_end(END_WAIT_MS)) << t.shown << p.log();
    EXPECT_EQ(t.ended_with, 0) << t.shown;
    EXPECT_TRUE(all_gone(started, 10000)) << "left:\n" << names_of(started);
}

// Nothing alarming shows in the window when nothing went wrong.
void expect_nothing_alarming(const std::string& shown) {
    for (const char* alarming : {"ASSERTION", "Error", "ERR", "WARNING", "CRITICAL", "migrated from", "Unable to get",
                                 "lost", "crashed", "Segmentation", "Aborted", "Killed"})
        EXPECT_EQ(shown.find(alarming), std::string::npos) << "\"" << alarming << "\" in:\n" << shown;
}

}  // namespace

// Ctrl+C in the terminal of `make run`, three times in a row, the first one a first run (no
// settings file yet): the program ends in order (its raw-input helper is not ended under it and
// restarted, its virtual desktop is stopped only after it), the script ends with code 0, nothing
// is left, the launches are saved. The window shows where the program runs, where its log and
// settings are and how to stop it, says at the end that the settings were saved, and shows
// nothing alarming.
TEST_F(make_run_terminal, ctrl_c_ends_the_program_in_order_and_the_window_shows_what_a_user_needs) {
    installed p(MORVANE_PROGRAM, SETTINGS_V3_DEFAULT_IPC_ADDR);  // this loopback's own
    fs::remove(p.settings_path());
    for (uint64_t round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        terminal t(run_line(p), run_env(p));
        expect_running(p, t);
        ASSERT_TRUE(t.wait_for_text("Ctrl+C", 10000)) << t.shown;
        end_with_ctrl_c(p, t);
        expect_orderly_end_in_log(p);
        settings_ptr saved = read_settings(p.settings_path());
        ASSERT_TRUE(saved) << t.shown;
        EXPECT_EQ(saved->stats.launch_count, round + 1);

        expect_nothing_alarming(t.shown);
        const std::string display = desktop_display(t.shown);
        EXPECT_NE(display, "") << t.shown;
        const size_t start = t.shown.find("runs on display " + display);
        EXPECT_NE(start, std::string::npos) << t.shown;
        EXPECT_NE(t.shown.find("log: " + p.log_path().string()), std::string::npos) << t.shown;
        EXPECT_NE(t.shown.find("settings: " + p.settings_path().string()), std::string::npos) << t.shown;
        if (round == 0) {
            EXPECT_NE(t.shown.find("defaults"), std::string::npos) << "no word of a new file\n" << t.shown;
        }
        const size_t end = t.shown.find("saved");
        EXPECT_TRUE(end != std::string::npos && end > start) << "no word of the save at the end\n" << t.shown;
        if (HasFailure()) return;
    }
}

// The terminal window is closed while the program runs (its shell sends SIGHUP to the job): the
// program ends in order before its virtual desktop goes, with a settings change it applied and
// the launch saved, and nothing is left.
TEST_F(make_run_terminal, closing_the_window_ends_the_program_in_order_and_saves) {
    installed p(MORVANE_PROGRAM);
    terminal t(run_line(p), run_env(p));
    expect_running(p, t);
    {
        ipc_peer peer;
        ASSERT_TRUE(peer.connect(p.ipc_addr));
        morvane_ipc_message_t hello = MORVANE_IPC_MESSAGE_INIT_ZERO;
        hello.which_message = MORVANE_IPC_MESSAGE_CLIENT_HELLO_TAG;
        hello.message.client_hello.ipc_version = IPC_VERSION;
        hello.message.client_hello.ipc_tag = const_cast<char*>("terminal test");
        peer.send(hello);
        morvane_ipc_message_t msg;  // the settings of the full state a new client gets
        ASSERT_TRUE(next_of(peer, MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG, &msg));
        settings_ptr s(settings_v3_clone(&msg.message.settings_changed.settings));
        ipc_message_release(&msg);
        settings_v3_get_current_profile(s.get())->settings.threshold = 0.31;
        ASSERT_TRUE(update_settings(peer, s.get())) << p.log();
    }
    const std::set<pid_t> started = descendants_of(t.shell);
    t.close_window();
    EXPECT_TRUE(all_gone(started, END_WAIT_MS)) << "left:\n" << names_of(started) << p.log();
    expect_orderly_end_in_log(p);
    settings_ptr saved = read_settings(p.settings_path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->stats.launch_count, 1u);
    EXPECT_EQ(settings_v3_get_current_profile(saved.get())->settings.threshold, 0.31);
}

// A restart asked for by a client (as the window's "Restart as Admin" and the restart after an
// update ask for it) under `make run`'s virtual desktop: the new run comes up on the same desktop
// as the job of the same terminal, `make run` goes on until it has ended, and Ctrl+C then ends it
// in order with nothing left.
TEST_F(make_run_terminal, a_restart_runs_on_in_the_same_terminal_and_desktop) {
    installed p(MORVANE_PROGRAM);
    terminal t(run_line(p), run_env(p));
    expect_running(p, t);
    const std::string display = desktop_display(t.shown);
    ASSERT_NE(display, "") << t.shown;
    {
        ipc_peer peer;
        ASSERT_TRUE(peer.connect(p.ipc_addr));
        peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_RESTART_TAG);
        ASSERT_TRUE(p.wait_log("restarted at the request of", 60000)) << t.shown << p.log();
    }
    expect_running(p, t);
    const pid_t pid = program_pid(p);
    ASSERT_GT(pid, 0);
    proc_stat st;
    ASSERT_TRUE(read_proc_stat(pid, &st));
    EXPECT_EQ(st.tty, t.device()) << "the new run is not in the terminal";
    EXPECT_EQ(st.pgrp, t.foreground_group()) << "the new run is not the terminal's job (Ctrl+C would miss it)";
    const std::string environ_text = read_file("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_NE(environ_text.find(std::string("DISPLAY=") + display + '\0'), std::string::npos);
    EXPECT_EQ(t.shown.find("[ended with"), std::string::npos) << "make run ended while the program runs\n" << t.shown;

    end_with_ctrl_c(p, t);
    expect_orderly_end_in_log(p);
    EXPECT_EQ(read_settings(p.settings_path())->stats.launch_count, 2u);
    EXPECT_EQ(t.shown.find("cannot connect"), std::string::npos) << t.shown;
}

// A second `make run` while the first one runs: it says that Morvane already runs and where (its
// display, its pid, its IPC address), starts no second virtual desktop, and ends; the first one
// runs on.
TEST_F(make_run_terminal, a_second_run_says_where_the_first_one_runs_and_starts_no_desktop) {
    installed p(MORVANE_PROGRAM);
    terminal first(run_line(p), run_env(p));
    expect_running(p, first);
    const std::string display = desktop_display(first.shown);
    ASSERT_NE(display, "") << first.shown;
    const pid_t pid = program_pid(p);
    ASSERT_GT(pid, 0);
    {
        terminal second(run_line(p), run_env(p));
        ASSERT_TRUE(second.wait_end(END_WAIT_MS)) << second.shown;
        EXPECT_EQ(second.ended_with, 0) << second.shown;
        EXPECT_NE(second.shown.find("already runs"), std::string::npos) << second.shown;
        EXPECT_NE(second.shown.find(display), std::string::npos) << second.shown;
        EXPECT_NE(second.shown.find(std::to_string(pid)), std::string::npos) << second.shown;
        EXPECT_NE(second.shown.find(p.ipc_addr), std::string::npos) << second.shown;
        EXPECT_EQ(second.shown.find("virtual desktop"), std::string::npos) << second.shown;
        EXPECT_EQ(second.shown.find("PulseAudio"), std::string::npos) << second.shown;
    }
    EXPECT_EQ(program_pid(p), pid) << "the first run did not go on";
    end_with_ctrl_c(p, first);
}
