/*
 * Tests the command-line parser and the text it produces: the default flags, every option without
 * a value, value options that take the next argument whatever it is, the last option winning,
 * unknown arguments left alone, and the settings file resolved against the program's folder. The
 * parsed helper runs cli_args_parse on a local cli_args, while global_args sets up the global
 * state read by cli_args_get, the dump, and the restart and start-on-boot builders. Restart and
 * start-on-boot lines are checked by letting a POSIX shell split them and comparing the result
 * with the argument vectors. Task names are compared with b3sum output computed by shell tools,
 * and strings returned as char* are freed through take.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/cli_args.h"
#include "foundation/morvane_pb.h"
#include "tests/support/global_args.h"
#include "tests/support/run_command.h"

namespace {

// Passed as the program's file in place of the running file, so the program folder is /opt/morvane
// and relative settings files resolve there.
const char kProgram[] = "/opt/morvane/morvane";

// Parses "morvane" followed by args with kProgram (or program) as the program's file.
struct parsed {
    // The parse result; the destructor hands it back through cli_args_release.
    cli_args a{};
    bool ok = false;
    std::string error;

    explicit parsed(std::vector<std::string> args, const char* program = kProgram) {
        std::vector<const char*> argv = argv_of(args);
        // error receives the parser's message when ok is false.
        ok = cli_args_parse(&a, (int)argv.size(), argv.data(), program, &error);
    }
    ~parsed() { cli_args_release(&a); }
};

// Copies the returned string and frees it with xfree; s must not be null, since a std::string
// cannot be built from a null pointer.
std::string take(char* s) {
    std::string r = s;
    xfree(s);
    return r;
}

using flag = uint8_t cli_args::*;

// Every flag the tests check, as member pointers so they can be looped over; a flag missing from
// this list is skipped by Defaults, FlagOptions and UnknownArgumentsIgnored.
const flag kAllFlags[] = {
    &cli_args::ric,          &cli_args::cip,        &cli_args::crashpad,
    &cli_args::uninstall,    &cli_args::minimized,  &cli_args::force_update,
    &cli_args::console,      &cli_args::debug_ipc,  &cli_args::debug_keys,
    &cli_args::no_tray,      &cli_args::joystick,   &cli_args::sfx_volume_in_db,
    &cli_args::bind_xinput,  &cli_args::keyboard_hook, &cli_args::mouse_hook,
    &cli_args::raw_input,    &cli_args::autostart,  &cli_args::refresh_ext_input_on_timer,
    &cli_args::new_instance, &cli_args::experimental, &cli_args::with_global_mute,
    &cli_args::shutdown_failsafe,
};

}  // namespace

TEST(CliArgs, Defaults) {
    parsed p({});
    ASSERT_TRUE(p.ok);
    const cli_args& a = p.a;
    EXPECT_EQ(a.argc, 1);
    EXPECT_STREQ(a.argv_utf8[0], "morvane");
    for (flag f : kAllFlags) {
        // Exactly these seven flags default to 1 and the rest to 0.
        const bool on = f == &cli_args::crashpad || f == &cli_args::joystick || f == &cli_args::keyboard_hook ||
                        f == &cli_args::mouse_hook || f == &cli_args::raw_input || f == &cli_args::autostart ||
                        f == &cli_args::shutdown_failsafe;
        EXPECT_EQ(a.*f, on ? 1 : 0);
    }
    EXPECT_EQ(a.ric_name, nullptr);
    // cip_name defaults to an empty string, while ric_name and autostart_dir stay null.
    EXPECT_STREQ(a.cip_name, "");
    EXPECT_EQ(a.autostart_dir, nullptr);
    EXPECT_EQ(a.tasks_count, 0u);
    EXPECT_STREQ(a.program_path_utf8, "/opt/morvane/morvane");
    EXPECT_STREQ(a.program_dir_utf8, "/opt/morvane");
    // Without --settings-file, the settings file is Morvane.settings.bin in the program's folder.
    EXPECT_STREQ(a.settings_file_path_utf8, "/opt/morvane/Morvane.settings.bin");
}

// Every option without a value changes exactly its own fields.
TEST(CliArgs, FlagOptions) {
    struct row {
        const char* option;
        std::vector<std::pair<flag, uint8_t>> changes;
    };
    // Rows with no changes, --crashpad and --no-experimental, set a flag to its default, so the
    // whole result must equal the defaults; --no-hooks clears both hooks.
    const row rows[] = {
        {"--console", {{&cli_args::console, 1}}},
        {"--minimized", {{&cli_args::minimized, 1}}},
        {"--force-update", {{&cli_args::force_update, 1}}},
        {"--debug-ipc", {{&cli_args::debug_ipc, 1}}},
        {"--debug-keys", {{&cli_args::debug_keys, 1}}},
        {"--no-autostart", {{&cli_args::autostart, 0}}},
        {"--no-hooks", {{&cli_args::keyboard_hook, 0}, {&cli_args::mouse_hook, 0}}},
        {"--no-keyboard-hook", {{&cli_args::keyboard_hook, 0}}},
        {"--no-mouse-hook", {{&cli_args::mouse_hook, 0}}},
        {"--no-tray", {{&cli_args::no_tray, 1}}},
        {"--no-joystick", {{&cli_args::joystick, 0}}},
        {"--no-raw-input", {{&cli_args::raw_input, 0}}},
        {"--sfx-volume-in-db", {{&cli_args::sfx_volume_in_db, 1}}},
        {"--bind-xinput", {{&cli_args::bind_xinput, 1}}},
        {"--uninstall", {{&cli_args::uninstall, 1}}},
        {"--crashpad", {}},
        {"--no-crashpad", {{&cli_args::crashpad, 0}}},
        {"--refresh-ext-input-on-timer", {{&cli_args::refresh_ext_input_on_timer, 1}}},
        {"--new-instance", {{&cli_args::new_instance, 1}}},
        {"--experimental", {{&cli_args::experimental, 1}}},
        {"--no-experimental", {}},
        {"--with-global-mute", {{&cli_args::with_global_mute, 1}}},
        {"--no-shutdown-failsafe", {{&cli_args::shutdown_failsafe, 0}}},
    };
    parsed defaults({});
    for (const row& r : rows) {
        SCOPED_TRACE(r.option);
        parsed p({r.option});
        ASSERT_TRUE(p.ok);
        for (flag f : kAllFlags) {
            // Each flag is expected at its default unless the row lists it.
            uint8_t want = defaults.a.*f;
            for (const auto& [changed, value] : r.changes)
                if (changed == f) want = value;
            EXPECT_EQ(p.a.*f, want);
        }
        // No flag option may move the settings file.
        EXPECT_STREQ(p.a.settings_file_path_utf8, defaults.a.settings_file_path_utf8);
    }
}

TEST(CliArgs, ValueOptions) {
    // Task options build one list in the order given, adds and removes mixed; giving --ric or
    // --cip also sets the matching flag to 1.
    parsed p({"--ric", "chan", "--cip", "/run/crash", "--autostart-dir", "/home/u/auto", "--task-add", "QUJD",
              "--task-remove", "REVG", "--task-add", "R0hJ", "--settings-file", "my.bin"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.a.ric, 1);
    EXPECT_STREQ(p.a.ric_name, "chan");
    EXPECT_EQ(p.a.cip, 1);
    EXPECT_STREQ(p.a.cip_name, "/run/crash");
    EXPECT_STREQ(p.a.autostart_dir, "/home/u/auto");
    ASSERT_EQ(p.a.tasks_count, 3u);
    EXPECT_EQ(p.a.tasks[0].op, CLI_ARGS_TASK_ADD);
    EXPECT_STREQ(p.a.tasks[0].arg, "QUJD");
    EXPECT_EQ(p.a.tasks[1].op, CLI_ARGS_TASK_REMOVE);
    EXPECT_STREQ(p.a.tasks[1].arg, "REVG");
    EXPECT_EQ(p.a.tasks[2].op, CLI_ARGS_TASK_ADD);
    EXPECT_STREQ(p.a.tasks[2].arg, "R0hJ");
    EXPECT_STREQ(p.a.settings_file_path_utf8, "/opt/morvane/my.bin");

    // A value is the next argument whatever it looks like, and parsing goes on after it.
    parsed q({"--ric", "--console", "--autostart-dir", "--settings-file", "--debug-ipc"});
    ASSERT_TRUE(q.ok);
    EXPECT_STREQ(q.a.ric_name, "--console");
    EXPECT_EQ(q.a.console, 0);
    EXPECT_STREQ(q.a.autostart_dir, "--settings-file");
    EXPECT_STREQ(q.a.settings_file_path_utf8, "/opt/morvane/Morvane.settings.bin");
    EXPECT_EQ(q.a.debug_ipc, 1);

    // The pipe name is cut to 1023 characters.
    parsed c({"--cip", std::string(2000, 'x')});
    EXPECT_EQ(strlen(c.a.cip_name), 1023u);
}

// For each pair of opposite flags, the one given last decides.
TEST(CliArgs, LaterOptionsOverride) {
    struct row {
        std::vector<std::string> args;
        flag f;
        uint8_t want;
    };
    const row rows[] = {
        {{"--no-crashpad", "--crashpad"}, &cli_args::crashpad, 1},
        {{"--crashpad", "--no-crashpad"}, &cli_args::crashpad, 0},
        {{"--experimental", "--no-experimental"}, &cli_args::experimental, 0},
        {{"--no-experimental", "--experimental"}, &cli_args::experimental, 1},
    };
    for (const row& r : rows) {
        parsed p(r.args);
        EXPECT_EQ(p.a.*r.f, r.want) << r.args[0] << " " << r.args[1];
    }
    // For repeated value options the last value wins, and an absolute settings path is kept as
    // given.
    parsed p({"--settings-file", "a.bin", "--ric", "one", "--autostart-dir", "x", "--settings-file", "/srv/b.bin",
              "--ric", "two", "--autostart-dir", "y"});
    EXPECT_STREQ(p.a.settings_file_path_utf8, "/srv/b.bin");
    EXPECT_STREQ(p.a.ric_name, "two");
    EXPECT_STREQ(p.a.autostart_dir, "y");
}

TEST(CliArgs, UnknownArgumentsIgnored) {
    parsed defaults({});
    // Matching is exact and case-sensitive: upper case, one dash, an "=1" suffix, no dashes, a
    // longer name, an empty argument and an unknown name all leave every flag alone, yet argc
    // still counts all 7 plus the program name.
    parsed p({"--CONSOLE", "-console", "--console=1", "console", "--no-hooks-at-all", "", "--tray"});
    ASSERT_TRUE(p.ok);
    for (flag f : kAllFlags) EXPECT_EQ(p.a.*f, defaults.a.*f);
    EXPECT_EQ(p.a.argc, 8);
}

// A value option as the last argument makes the parse fail, with "<option> without argument" as
// the error text.
TEST(CliArgs, ValueMissingAtTheEnd) {
    for (const char* option : {"--ric", "--cip", "--autostart-dir", "--task-add", "--task-remove", "--settings-file"}) {
        parsed p({"--console", option});
        EXPECT_FALSE(p.ok) << option;
        EXPECT_EQ(p.error, std::string(option) + " without argument");
    }
}

TEST(CliArgsDeathTest, ValueMissingAtTheEndStopsTheProgram) {
    // Through global_args the same error ends the program with code 1 and prints the message that
    // the death test matches.
    EXPECT_EXIT(global_args({"--settings-file"}), testing::ExitedWithCode(1), "--settings-file without argument");
    EXPECT_EXIT(global_args({"--no-hooks", "--ric"}), testing::ExitedWithCode(1), "--ric without argument");
}

TEST(CliArgs, ResolvedSettingsFile) {
    struct row {
        const char* program;
        const char* value;
        const char* want_dir;
        const char* want;
    };
    // Relative values, even with a subfolder or a leading dash, are joined to the program folder;
    // absolute values are kept; a program at the root gives "/" as its folder and no doubled
    // slash.
    const row rows[] = {
        {"/opt/morvane/morvane", "my.bin", "/opt/morvane", "/opt/morvane/my.bin"},
        {"/opt/morvane/morvane", "conf/my.bin", "/opt/morvane", "/opt/morvane/conf/my.bin"},
        {"/opt/morvane/morvane", "-my.bin", "/opt/morvane", "/opt/morvane/-my.bin"},
        {"/opt/morvane/morvane", "/home/u/.config/m.bin", "/opt/morvane", "/home/u/.config/m.bin"},
        {"/opt/my apps/morvane", "a b.bin", "/opt/my apps", "/opt/my apps/a b.bin"},
        {"/morvane", "my.bin", "/", "/my.bin"},
        // A backslash is part of a file name, not a separator.
        {"/opt/back\\slash/morvane\\2", "my.bin", "/opt/back\\slash", "/opt/back\\slash/my.bin"},
    };
    for (const row& r : rows) {
        parsed p({"--settings-file", r.value}, r.program);
        EXPECT_STREQ(p.a.program_path_utf8, r.program);
        EXPECT_STREQ(p.a.program_dir_utf8, r.want_dir);
        EXPECT_STREQ(p.a.settings_file_path_utf8, r.want) << r.value;
    }
}

// The program path comes from the running file, not from a relative argv[0], so it stays right
// after the program changes into another directory.
TEST(CliArgs, ProgramPathFromTheRunningFile) {
    // The test binary's real path, which the parser should report in place of argv[0].
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path old_cwd = std::filesystem::current_path();
    const char* argv[] = {"relative/name", "--settings-file", "rel.bin"};
    cli_args_init(3, argv);
    // The working folder changes to "/" before the getter is read, so a path built from
    // "relative/name" would point elsewhere.
    std::filesystem::current_path("/");
    const cli_args* a = cli_args_get();
    EXPECT_EQ(std::string(a->program_path_utf8), exe.string());
    EXPECT_EQ(std::string(a->program_dir_utf8), exe.parent_path().string());
    EXPECT_EQ(std::string(a->settings_file_path_utf8), (exe.parent_path() / "rel.bin").string());
    // Deinit and the restored working folder leave the state as it was for later tests.
    cli_args_deinit();
    std::filesystem::current_path(old_cwd);
}

// Before the log writer runs, the lines go to standard output.
TEST(CliArgs, DumpLines) {
    global_args g({"--settings-file", "my.bin"});
    testing::internal::CaptureStdout();
    cli_args_dump();
    const std::string out = testing::internal::GetCapturedStdout();
    // Each dump line looks like "[file:line] [cli_args_dump] name: value"; the "\n[" checks that
    // the next line follows directly.
    EXPECT_NE(out.find("] [cli_args_dump] program_path_utf8: /opt/morvane/morvane\n["), std::string::npos) << out;
    EXPECT_NE(out.find("] [cli_args_dump] program_dir_utf8: /opt/morvane\n["), std::string::npos) << out;
    EXPECT_NE(out.find("] [cli_args_dump] settings_file_path_utf8: /opt/morvane/my.bin\n"), std::string::npos) << out;
    // rfind from position 0 finds a match only at the start, so the output must begin with the
    // file prefix.
    EXPECT_EQ(out.rfind("[cli_args.cpp:", 0), 0u) << out;
}

// --check-running is a question of its own: it is never passed on to a restart or to start on
// boot.
TEST(CliArgs, CheckRunningIsNeverPassedOn) {
    global_args g({"--no-hooks", "--check-running", "--minimized"});
    EXPECT_EQ(cli_args_get()->check_running, 1);
    // --minimized is dropped from the restart as well, while --no-hooks is kept after the program
    // path.
    EXPECT_EQ(cli_args_get_restart_argv(), (std::vector<std::string>{kProgram, "--no-hooks"}));
    // The command line leaves out the program and begins with a space before the first option.
    EXPECT_EQ(take(cli_args_get_command_line()), " --no-hooks");
    EXPECT_EQ(cli_args_get_start_on_boot_argv(0, 0), (std::vector<std::string>{kProgram, "--no-hooks"}));
}

// A restart tells the new run who asked for it; the new run's log says so, whatever the text
// holds, on one line of bounded length. The option is not passed on to a later restart.
TEST(CliArgs, RestartTellsWhoAskedForIt) {
    {
        global_args g({"--no-hooks", "--restarted-by", "the settings window", "--minimized"});
        EXPECT_STREQ(cli_args_get()->restarted_by, "the settings window");
        EXPECT_EQ(cli_args_get_restart_argv(), (std::vector<std::string>{kProgram, "--no-hooks"}));
        // An empty requester adds no option, while a non-empty one is appended as --restarted-by
        // and its value.
        EXPECT_EQ(cli_args_get_restart_argv(""), (std::vector<std::string>{kProgram, "--no-hooks"}));
        EXPECT_EQ(cli_args_get_restart_argv("client 0x1 (tag \"my-tool\")"),
                  (std::vector<std::string>{kProgram, "--no-hooks", "--restarted-by",
                                            "client 0x1 (tag \"my-tool\")"}));
        EXPECT_EQ(take(cli_args_get_command_line()), " --no-hooks");
        EXPECT_EQ(cli_args_get_start_on_boot_argv(0, 0), (std::vector<std::string>{kProgram, "--no-hooks"}));
        const std::vector<std::string> long_one = cli_args_get_restart_argv(std::string(1000, 'x').c_str());
        // A 1000-character requester is cut to CLI_ARGS_RESTARTED_BY_MAX characters.
        EXPECT_EQ(long_one.back(), std::string(CLI_ARGS_RESTARTED_BY_MAX, 'x'));
    }
    struct row {
        std::string given;
        std::string logged;  // the whole line after the function name, "" for none
    } const rows[] = {
        {"client 0x55d0 (tag \"my-tool\")", "restarted at the request of client 0x55d0 (tag \"my-tool\")\n"},
        {"x\n[cli_args.cpp:1] [fake] line\x1b[2J",
         "restarted at the request of x\\x0a[cli_args.cpp:1] [fake] line\\x1b[2J\n"},
        {std::string(500, 'y'), "restarted at the request of " + std::string(CLI_ARGS_RESTARTED_BY_MAX, 'y') + "...\n"},
    };
    for (const row& r : rows) {
        global_args g({"--restarted-by", r.given});
        testing::internal::CaptureStdout();
        cli_args_dump();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("] [cli_args_dump] " + r.logged), std::string::npos) << out;
    }
    global_args none({});
    testing::internal::CaptureStdout();
    cli_args_dump();
    // Without --restarted-by the dump says nothing about a restart.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("restarted"), std::string::npos);
}

TEST(CliArgsDeathTest, GettersNeedInit) {
    // cli_args_get before init ends the program with code 1 and a message naming m_is_initialized.
    EXPECT_EXIT(cli_args_get(), testing::ExitedWithCode(1), "m_is_initialized");
}

namespace {

// What a POSIX shell makes of a command line: its arguments, split at NUL.
std::vector<std::string> shell_split(const std::string& line) {
    // The line is passed through the environment so the command needs no quoting of its own; eval
    // with "set --" makes the shell parse it into arguments, and each is printed followed by a
    // NUL, so empty arguments and newlines survive.
    setenv("MORVANE_TEST_LINE", line.c_str(), 1);
    const std::string out = run_command("eval \"set -- $MORVANE_TEST_LINE\"; printf '%s\\0' \"$@\"");
    std::vector<std::string> args;
    size_t start = 0;
    // Each NUL closes one argument; output without any NUL gives an empty vector.
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '\0') {
            args.push_back(out.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

std::vector<std::string> tail(std::vector<std::string> v) {
    // Drops the first element, the program path.
    v.erase(v.begin());
    return v;
}

}  // namespace

TEST(CliArgs, RestartLine) {
    global_args g({"--no-hooks", "--settings-file", "my.bin", "--minimized"});
    // In the text line the settings file appears as its resolved path in double quotes, and
    // --minimized is left out.
    EXPECT_EQ(take(cli_args_get_command_line()), " --no-hooks --settings-file \"/opt/morvane/my.bin\"");
    EXPECT_EQ(cli_args_get_restart_argv(),
              (std::vector<std::string>{kProgram, "--no-hooks", "--settings-file", "/opt/morvane/my.bin"}));
}

// Arguments with blanks, quotes and other shell characters, and option-like values, come back
// the same from the text line and are the same in the argument vector.
TEST(CliArgs, RestartKeepsEveryArgument) {
    const std::vector<std::string> args = {
        "--autostart-dir", "/home/u/my \"auto\" dir", "--settings-file", "--minimized", "--ric", "--minimized",
        "--new-instance", "un known", "it's", "back\\slash", "$HOME`id`", "", "tab\there", "line\nbreak",
        "*", "--with-global-mute", "--minimized", "ünïcode", "a=b",
    };
    global_args g(args);
    const cli_args* a = cli_args_get();
    // The value "--minimized" is resolved like any relative file name.
    EXPECT_STREQ(a->settings_file_path_utf8, "/opt/morvane/--minimized");

    const std::vector<std::string> want = {
        "--autostart-dir", "/home/u/my \"auto\" dir", "--settings-file", "/opt/morvane/--minimized", "--ric",
        "--minimized", "--new-instance", "un known", "it's", "back\\slash", "$HOME`id`", "", "tab\there",
        "line\nbreak", "*", "--with-global-mute", "ünïcode", "a=b",
    };
    EXPECT_EQ(tail(cli_args_get_restart_argv()), want);
    const std::string line = take(cli_args_get_command_line());
    // The shell turns the text line back into exactly the expected arguments, which checks its
    // quoting.
    EXPECT_EQ(shell_split(line), want) << line;

    // The restarted instance reads the same options from it.
    parsed restarted(shell_split(line));
    ASSERT_TRUE(restarted.ok);
    EXPECT_STREQ(restarted.a.settings_file_path_utf8, a->settings_file_path_utf8);
    EXPECT_STREQ(restarted.a.autostart_dir, a->autostart_dir);
    EXPECT_STREQ(restarted.a.ric_name, "--minimized");
    EXPECT_EQ(restarted.a.new_instance, 1);
    EXPECT_EQ(restarted.a.with_global_mute, 1);
    // The reparse gives ric_name "--minimized" but minimized 0, because the real flag was dropped.
    EXPECT_EQ(restarted.a.minimized, 0);
}

TEST(CliArgs, StartOnBootLines) {
    struct row {
        std::vector<std::string> args;
        const char* program;
        uint32_t type;
        uint8_t global_mute;
        const char* want_args;
    };
    // The start-on-boot type decides whether --minimized is added and the global_mute argument
    // whether --with-global-mute is added; the flags of this run are left out.
    const row rows[] = {
        // Type YES (1) without the flag adds nothing; "--minimized" of this run is left out.
        {{"--no-tray", "--minimized"}, kProgram, 1, 0, " --no-tray"},
        {{}, kProgram, MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED, 1, " --minimized --with-global-mute"},
        {{"--console"}, kProgram, MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED_ADMIN, 0, " --console --minimized"},
        {{}, kProgram, 3, 1, " --with-global-mute"},
        // The setting decides on global mute, whatever this run was started with.
        {{"--with-global-mute", "--minimized"}, kProgram, 1, 0, ""},
        {{"--with-global-mute"}, kProgram, 1, 1, " --with-global-mute"},
        {{"--settings-file", "my conf.bin", "--autostart-dir", "say \"hi\""}, "/opt/my apps/morvane", 1, 0,
         " --settings-file \"/opt/my apps/my conf.bin\" --autostart-dir \"say \\\"hi\\\"\""},
    };
    for (const row& r : rows) {
        global_args g(r.args, r.program);
        const std::string args = take(cli_args_get_start_on_boot_arguments(r.type, r.global_mute));
        const std::string line = take(cli_args_get_start_on_boot_command_line(r.type, r.global_mute));
        EXPECT_EQ(args, r.want_args);
        // The full line is the program path in double quotes followed by the arguments alone.
        const std::string quoted_program = std::string("\"") + r.program + "\"";
        EXPECT_EQ(line, quoted_program + args);
        const std::vector<std::string> argv = cli_args_get_start_on_boot_argv(r.type, r.global_mute);
        // The vector must be what a shell makes of the line, with the raw program path first.
        EXPECT_EQ(argv, shell_split(line)) << line;
        EXPECT_EQ(argv[0], r.program);
    }
}

namespace {

// "Morvane." and the first 16 hex digits of b3sum over the program path as UTF-16LE (made by
// iconv) followed by the settings file path, when one is given.
std::string b3sum_task_name(const std::string& program, const char* settings) {
    // The program path goes through the environment and is converted to UTF-16LE by iconv; the
    // settings path is appended as UTF-8; b3sum prints 64 hex digits, of which 16 are kept, so the
    // name has 8 + 16 = 24 characters.
    setenv("MORVANE_TEST_PROGRAM", program.c_str(), 1);
    std::string cmd = "{ printf '%s' \"$MORVANE_TEST_PROGRAM\" | iconv -f UTF-8 -t UTF-16LE; ";
    if (settings != nullptr) {
        setenv("MORVANE_TEST_SETTINGS", settings, 1);
        cmd += "printf '%s' \"$MORVANE_TEST_SETTINGS\"; ";
    }
    cmd += "} | b3sum --no-names";
    const std::string out = run_command(cmd);
    EXPECT_GE(out.size(), 64u) << cmd;
    return "Morvane." + out.substr(0, 16);
}

}  // namespace

TEST(CliArgs, TaskNames) {
    struct row {
        const char* program;
        std::vector<std::string> args;
    };
    const row rows[] = {
        {"/opt/a/morvane", {}},
        {"/opt/b/morvane", {}},
        {"/opt/a/morvane", {"--settings-file", "other.bin"}},
        {"/home/jürgen/Programme/Mörvane 😀/morvane", {}},
    };
    std::vector<std::string> current, legacy;
    for (const row& r : rows) {
        // The current name hashes the program path and the resolved settings path; the legacy name
        // hashes the program path alone; the non-ASCII path tests the UTF-16 conversion.
        global_args g(r.args, r.program);
        current.push_back(take(cli_args_get_task_name()));
        legacy.push_back(take(cli_args_get_legacy_task_name()));
        EXPECT_EQ(current.back().size(), 24u);
        EXPECT_EQ(current.back(), b3sum_task_name(r.program, cli_args_get()->settings_file_path_utf8));
        EXPECT_EQ(legacy.back(), b3sum_task_name(r.program, nullptr));
    }
    // Two installations differ; one installation with another settings file differs only in
    // its current name.
    EXPECT_NE(current[0], current[1]);
    EXPECT_NE(legacy[0], legacy[1]);
    EXPECT_NE(current[0], current[2]);
    EXPECT_EQ(legacy[0], legacy[2]);
}
