// The program started by hand in a terminal window (the foreground job of an interactive shell in
// a pseudo-terminal) on the test desktop, as a user starts it: Ctrl+C, Ctrl+\ and closing the
// window each end it in order. The signals the terminal sends to its job reach the program alone:
// its helper processes (the raw-input child, the key guardian) are in process groups of their
// own and are ended by the program, never started again while it ends.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/support/dbus_session.h"
#include "tests/support/program.h"
#include "tests/support/terminal.h"

using namespace program;

namespace {

enum class how { ctrl_c, ctrl_backslash, closed_window };

struct end_case {
    how way;
    const char* name;
    int signal;  // what the program gets
};

}  // namespace

TEST(program_in_a_terminal, every_way_a_terminal_ends_it_is_an_orderly_end) {
    dbus_session bus;  // as a desktop session has one
    for (const end_case& c : {end_case{how::ctrl_c, "Ctrl+C", SIGINT}, end_case{how::ctrl_backslash, "Ctrl+\\", SIGQUIT},
                              end_case{how::closed_window, "the window closed", SIGHUP}}) {
        SCOPED_TRACE(c.name);
        installed p(MORVANE_PROGRAM);
        terminal t("cd '" + p.dir.path.string() + "' && ./Morvane --minimized", {});
        ipc_peer peer;
        ASSERT_TRUE(peer.connect(p.ipc_addr)) << t.shown;
        morvane_ipc_message_t msg;
        ASSERT_TRUE(peer.next(&msg)) << t.shown << p.log();
        ipc_message_release(&msg);
        EXPECT_TRUE(t.wait_for_text("stop it with Ctrl+C", 5000)) << t.shown;
        ASSERT_TRUE(p.wait_log("[start] spawned")) << p.log();

        // The job is the program alone; its helpers keep apart.
        const pid_t job = t.foreground_group();
        size_t helpers = 0;
        for (pid_t pid : processes_in(p.dir.path)) {
            proc_stat st;
            if (!read_proc_stat(pid, &st)) continue;
            const std::string line = command_line_of(pid);
            if (line.find("--ric") == std::string::npos && line.find("--key-guardian") == std::string::npos) {
                EXPECT_EQ(st.pgrp, job) << line;
                continue;
            }
            helpers++;
            EXPECT_NE(st.pgrp, job) << "a helper in the terminal's job: " << line;
        }
        EXPECT_EQ(helpers, 2u);

        if (c.way == how::ctrl_c) t.type_interrupt();
        if (c.way == how::ctrl_backslash) t.type_quit();
        if (c.way == how::closed_window) {
            t.close_window();
        } else {
            ASSERT_TRUE(t.wait_end(WAIT_MS)) << t.shown << p.log();
            EXPECT_EQ(t.ended_with, 0) << t.shown;
            EXPECT_NE(t.shown.find(std::string("Morvane ended (") + (c.signal == SIGINT ? "SIGINT" : "SIGQUIT") +
                                   "); its settings and statistics were saved"),
                      std::string::npos)
                << t.shown;
            for (const char* alarming : {"ASSERTION", "Error", "ERR", "WARNING", "crashed", "Quit", "core dumped"})
                EXPECT_EQ(t.shown.find(alarming), std::string::npos) << "\"" << alarming << "\" in:\n" << t.shown;
        }
        EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); })) << "a process of it was left";
        const std::string log = p.log();
        EXPECT_NE(log.find("signal " + std::to_string(c.signal) + ": quit"), std::string::npos) << log;
        EXPECT_EQ(log.find("raw input process"), std::string::npos) << log;
        EXPECT_EQ(occurrences(log, "] [start] spawned"), 1u) << log;
        settings_ptr saved = read_settings(p.settings_path());
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->stats.launch_count, 1u);
        if (HasFailure()) return;
    }
}
