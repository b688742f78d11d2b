// The pure pieces of the main program's start and stop: the installer tag from an installer's
// file name, the shutdown's budget, the restart's command, the fail-safe, and the quit signals.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/installer_tag.h"
#include "app/restart.h"
#include "app/shutdown_failsafe.h"
#include "app/update_checker.h"
#include "core/xmalloc.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "foundation/util.h"
#include "platform/quit_signals.h"
#include "tests/support/child_processes.h"
#include "tests/support/https_server.h"
#include "tests/support/settings_records.h"
#include "tests/support/temp_files.h"

TEST(installer_tag, from_installer_name) {
    struct tag_case {
        const char* name;
        bool found;
        const char* tag;
    } const cases[] = {
        {"Morvane.setup.web.exe", true, "web"},
        {"Morvane.setup.a.b.exe", true, "a.b"},
        {"Morvane.setup..exe", true, ""},
        {"Morvane.exe", false, ""},
        {"Morvane.setup.exe", false, ""},  // three parts: no tag between
        {"morvane.setup.web.exe", false, ""},
        {"Morvane.Setup.web.exe", false, ""},
        {"Morvane.setup.web.EXE", false, ""},
        {"Other.setup.web.exe", false, ""},
        {"", false, ""},
    };
    for (const tag_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tag = "untouched";
        EXPECT_EQ(installer_tag_from_installer_name(c.name, &tag), c.found);
        EXPECT_EQ(tag, c.found ? c.tag : "untouched");
    }
    std::string tag;
    EXPECT_FALSE(installer_tag_from_installer_name(nullptr, &tag));
}

TEST(shutdown_budget, waits_fit_in_the_budget) {
    struct budget_case {
        const char* what;
        uint32_t budget_ms;
        uint64_t elapsed_ms;
        uint32_t wanted_ms;
        uint32_t reserve_ms;
        uint32_t expected_ms;
    } const cases[] = {
        {"no fail-safe: the whole wait", 0, 9000, 6000, 1000, 6000},
        {"plenty left: the whole wait", 5000, 0, 1000, 1000, 1000},
        {"cut to what is left before the reserve", 5000, 1500, 5500, 1000, 2500},
        {"nothing left once the reserve is reached", 5000, 4000, 5500, 1000, 0},
        {"nothing left past the budget", 5000, 7000, 5500, 1000, 0},
    };
    for (const budget_case& c : cases) {
        SCOPED_TRACE(c.what);
        shutdown_budget b = {100000, c.budget_ms};
        EXPECT_EQ(shutdown_budget_wait_ms(&b, 100000 + c.elapsed_ms, c.wanted_ms, c.reserve_ms), c.expected_ms);
    }
    // A clock that reads before the start counts as no time used.
    shutdown_budget b = {100000, 5000};
    EXPECT_EQ(shutdown_budget_wait_ms(&b, 99000, 3000, 1000), 3000u);
}

TEST(shutdown_failsafe, ends_a_hung_shutdown_with_exit_code_1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            deinit_failsafe_start(50);
            for (;;) pause();  // a shutdown that never finishes
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(restart, command) {
    using argv = std::vector<std::string>;
    const argv program = {"/opt/m/Morvane", "--settings-file", "/home/u/m.bin"};
    restart_environment with_pkexec = {"/usr/bin/pkexec", ":0", "/home/u/.Xauthority"};
    restart_environment without_pkexec = {nullptr, ":0", nullptr};
    restart_environment headless = {"/usr/bin/pkexec", nullptr, nullptr};
    struct restart_case {
        const char* what;
        argv in;
        bool as_admin;
        restart_environment env;
        argv out;
        bool elevated;
    } const cases[] = {
        {"not elevated: the program itself", program, false, with_pkexec, program, false},
        {"elevated: pkexec, env with the session's display, the program",
         program,
         true,
         with_pkexec,
         {"/usr/bin/pkexec", "/usr/bin/env", "DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority", "/opt/m/Morvane",
          "--settings-file", "/home/u/m.bin"},
         true},
        {"elevation asked for without pkexec: the program itself", program, true, without_pkexec, program, false},
        {"no display to pass: no env", program, true, headless, {"/usr/bin/pkexec", "/opt/m/Morvane", "--settings-file",
                                                              "/home/u/m.bin"}, true},
        {"a program path env would read as an assignment goes without env",
         {"/opt/a=b/Morvane"},
         true,
         with_pkexec,
         {"/usr/bin/pkexec", "/opt/a=b/Morvane"},
         true},
    };
    for (const restart_case& c : cases) {
        SCOPED_TRACE(c.what);
        bool elevated = !c.elevated;
        EXPECT_EQ(restart_command(c.in, c.as_admin, c.env, &elevated), c.out);
        EXPECT_EQ(elevated, c.elevated);
    }
}

TEST(quit_signals, noted_on_the_accepting_thread_and_blocked_in_later_threads) {
    platform_quit_signals_install();
    sigset_t worker_mask;
    std::thread([&] { pthread_sigmask(SIG_SETMASK, nullptr, &worker_mask); }).join();
    EXPECT_TRUE(sigismember(&worker_mask, SIGTERM));
    EXPECT_TRUE(sigismember(&worker_mask, SIGINT));

    EXPECT_EQ(platform_quit_signals_take(), 0);
    kill(getpid(), SIGTERM);  // pending while blocked: the process lives on
    EXPECT_EQ(platform_quit_signals_take(), 0);
    platform_quit_signals_accept_here();
    EXPECT_EQ(platform_quit_signals_take(), SIGTERM);
    EXPECT_EQ(platform_quit_signals_take(), 0);
    raise(SIGINT);
    EXPECT_EQ(platform_quit_signals_take(), SIGINT);
}

// Every signal with which a terminal or a desktop session ends a program is a request to stop in
// order: Ctrl+C, Ctrl+\, kill, and the hang-up of a closed terminal window (each in a process of
// its own, where the signal's default action, had it one, would end that process). A hang-up that
// the program's starter ignores (nohup) stays ignored.
TEST(quit_signals, every_signal_that_ends_a_program_from_a_terminal_or_session_is_noted) {
    struct signal_case {
        int sig;
        bool ignored_by_the_starter;
        int noted;
        const char* name;
    };
    for (const signal_case& c : {signal_case{SIGINT, false, SIGINT, "SIGINT"}, signal_case{SIGQUIT, false, SIGQUIT, "SIGQUIT"},
                                 signal_case{SIGTERM, false, SIGTERM, "SIGTERM"}, signal_case{SIGHUP, false, SIGHUP, "SIGHUP"},
                                 signal_case{SIGHUP, true, 0, "SIGHUP"}}) {
        SCOPED_TRACE(std::string(c.name) + (c.ignored_by_the_starter ? " ignored by the starter" : ""));
        EXPECT_STREQ(platform_quit_signals_name(c.sig), c.name);
        pid_t child = fork();
        if (child == 0) {
            signal(c.sig, c.ignored_by_the_starter ? SIG_IGN : SIG_DFL);
            platform_quit_signals_install();
            platform_quit_signals_accept_here();
            raise(c.sig);
            _exit(platform_quit_signals_take() == c.noted ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    }
}

TEST(shutdown_version_check, waits_no_longer_than_the_budget_allows) {
    const int threads_before = threads_of_this_process();
    auto server_owner = std::make_unique<https_server>();
    https_server& server = *server_owner;
    std::string base = server.base_url(), ca = server.ca_file();
    update_source source{};
    source.base_url = base.c_str();
    source.ca_file = ca.c_str();

    // A server that answers: the check ends in time.
    server.answer("/Morvane.version.txt", 200, "6.0.1\n");
    shutdown_budget budget = {get_ticks_ms(), SHUTDOWN_FAILSAFE_MS};
    EXPECT_TRUE(shutdown_version_check(&source, &budget, 1000));

    // A network that does not answer: the check (5 s time-out) is left once the budget, less
    // the reserve, is used up; the shutdown goes on well inside the fail-safe's 5 s.
    server.stall("/Morvane.version.txt");
    budget = {get_ticks_ms() - 2500, SHUTDOWN_FAILSAFE_MS};  // 2.5 s already used
    uint64_t start = get_ticks_ms();
    EXPECT_FALSE(shutdown_version_check(&source, &budget, 1000));
    uint64_t took = get_ticks_ms() - start;
    EXPECT_GE(took, 1400u);
    EXPECT_LT(took, 2500u);
    // The check left behind ends once the server closes its connection; the test ends after it,
    // so that it does not end the process in the middle of the transfer's clean-up.
    server_owner.reset();
    EXPECT_TRUE(wait_until([&] { return threads_of_this_process() <= threads_before; }, 10000))
        << threads_of_this_process() << " threads, " << threads_before << " before";
}

TEST(installer_tag, file_then_value_both_deleted) {
    temp_dir dir("morvane-installer-tag-");
    platform_registry_set_file((dir.path / "Morvane.registry").c_str());
    settings_init_defaults();
    auto tag = [] {
        stats_ptr s(stats_snapshot());
        return std::string(reinterpret_cast<const char*>(s->installer_tag.bytes));
    };
    auto value = [] {
        char* v = registry_read_string_w(PLATFORM_REGISTRY_CURRENT_USER, "Software\\Morvane", "InstallerName");
        std::string out = v ? v : "(none)";
        xfree(v);
        return out;
    };
    struct tag_case {
        const char* file;   // null: no file
        const char* value;  // null: no value
        const char* tag;
    } const cases[] = {
        {" from-file \n", nullptr, "from-file"},
        {" from-file \n", "Morvane.setup.web.exe", "web"},
        {" from-file \n", "Morvane.exe", "from-file"},  // a value of another shape leaves the file's tag
        {nullptr, "Morvane.setup.a.b.exe", "a.b"},
        {nullptr, nullptr, ""},
    };
    for (const tag_case& c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "-") + " / " + (c.value ? c.value : "-"));
        stats_init_at(settings_v3_get_defaults(), 0, 0);
        if (c.file) std::ofstream(dir.path / "Morvane.init.bin") << c.file;
        if (c.value) registry_write_string_w(PLATFORM_REGISTRY_CURRENT_USER, "Software\\Morvane", "InstallerName", c.value);
        installer_tag_apply(dir.path.c_str());
        EXPECT_EQ(tag(), c.tag);
        EXPECT_FALSE(std::filesystem::exists(dir.path / "Morvane.init.bin"));
        EXPECT_EQ(value(), "(none)");
        stats_deinit();
    }
    platform_registry_set_file(nullptr);
}
