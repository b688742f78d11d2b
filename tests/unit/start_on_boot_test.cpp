// Start on boot against temporary stores with recorded elevated runs: the user's entries, the
// queued task changes and their order, the legacy task, the task mode run for real on the
// queued arguments, the remembered declined elevation, uninstall and the StartOnBootTask codec.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/start_on_boot.h"
#include "app/start_on_boot_helper.h"
#include "app/uninstall.h"
#include "app/update_checker.h"
#include "core/xmalloc.h"
#include "foundation/cli_args.h"
#include "foundation/settings_v3.h"
#include "foundation/util.h"
#include "platform/desktop_entry.h"
#include "platform/registry.h"
#include "tests/support/global_args.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_files.h"

namespace {

using argv_t = std::vector<std::string>;

// The user id put in the env and written into each task's guard; k_uid + 1 stands for another
// user.
constexpr uint32_t k_uid = 1000;
// The program path global_args is given by default, so queued additions and written entries name
// this path.
constexpr const char* k_program = "/opt/morvane/morvane";

// One requested elevated run, kept until finish_runs calls its completion with an exit code, as a
// real prompt would finish later.
struct elevated_run {
    argv_t argv;
    platform_elevation_done_fn done;
    void* ctx;
};
// Globals, because the fakes are plain function pointers with no context; SetUp clears them, since
// they outlive each test.
std::vector<elevated_run> g_runs;
bool g_trusted = true;
std::vector<std::string> g_told;

// Only records the request: done is not called here, so a run stays pending until finish_runs, and
// g_runs.size() counts how often elevation was asked for.
void record_run(const argv_t& argv, platform_elevation_done_fn done, void* ctx) { g_runs.push_back({argv, done, ctx}); }
// Always reports the given path as the one checked; the reason is set only when untrusted, so the
// untrusted test's log text comes from here.
bool fake_trust(const char* path, std::string* checked, std::string* why) {
    if (!g_trusted) *why = "/opt/morvane is writable by others than root";
    *checked = path;
    return g_trusted;
}
void record_told(const char* text) { g_told.push_back(text); }

// Copies a C string the code under test allocated and frees it with xfree; null becomes the empty
// string.
std::string take(char* s) {
    std::string r = s ? s : "";
    xfree(s);
    return r;
}

std::string field_text(const pb_bytes_array_t* f) {
    if (!f) return "<none>";
    std::u16string w;
    // Bytes are read as little-endian UTF-16 units and the loop stops with fewer than two bytes
    // left. Encoded fields end in a zero unit, which lands in w as a zero char16_t, so the UTF-8
    // conversion of c_str() ends there.
    for (size_t i = 0; i + 1 < f->size; i += 2) w += (char16_t)(f->bytes[i] | (f->bytes[i + 1] << 8));
    char* u = utf_16_to_utf_8_alloc(w.c_str());
    return take(u);
}

// One queued item as "add <name> <binary> <args>" or "remove <name>".
std::vector<std::string> items_of(const argv_t& argv) {
    std::vector<std::string> items;
    // argv[0] is the program; the queued items follow as pairs of an operation and its base64
    // value, and a trailing operation without a value is skipped.
    for (size_t i = 1; i + 1 < argv.size(); i += 2) {
        morvane_start_on_boot_task_t msg;
        // A value that fails to decode leaves nothing to release, so the loop continues before
        // pb_release.
        if (!start_on_boot_task_decode(argv[i + 1].c_str(), &msg)) {
            items.push_back("undecodable");
            continue;
        }
        // Any operation other than --task-add is shown as a removal; "+extra" flags a removal that
        // still carries a binary or arguments.
        if (argv[i] == "--task-add")
            items.push_back("add " + field_text(msg.identifier) + " " + field_text(msg.binary) + " [" +
                            field_text(msg.args) + "]");
        else
            items.push_back("remove " + field_text(msg.identifier) + (msg.binary || msg.args ? " +extra" : ""));
        pb_release(&morvane_start_on_boot_task_t_msg, &msg);
    }
    return items;
}

// Each test gets its own temporary user and task folders, a registry file in the same folder, and
// the fakes as the elevation runner, trust test and message sink.
struct start_on_boot_fixture : testing::Test {
    temp_dir dir{"start_on_boot_"};
    std::unique_ptr<global_args> args;
    std::string name, legacy;
    argv_t current;  // the program's own arguments, back in place after a task-mode run

    // The env points the code at the temporary folders for user k_uid with the three fakes, in
    // place of the real ones.
    void SetUp() override {
        start_on_boot_env env{(dir.path / "user").string(), (dir.path / "tasks").string(), k_uid, fake_trust,
                              record_run, record_told};
        start_on_boot_set_env(&env);
        platform_registry_set_file((dir.path / "Morvane.registry").c_str());
        // The globals are reset here because earlier tests leave their runs, messages and trust
        // setting behind.
        g_runs.clear();
        g_told.clear();
        g_trusted = true;
        // Empty arguments still set name and legacy before the test body runs.
        use_args({});
    }
    // Pending runs are completed with exit code 0 before the arguments and the env go, so no
    // recorded completion is left uncalled.
    void TearDown() override {
        finish_runs(0);
        args.reset();
        start_on_boot_set_env(nullptr);
        platform_registry_set_file(nullptr);
    }

    // The old global_args is destroyed before the new one is made, so only one is alive at a time.
    void use_args(argv_t a, const char* program = k_program) {
        args.reset();
        current = a;
        args = std::make_unique<global_args>(std::move(a), program);
        // Both task names are read back through cli_args, so they follow the program path and
        // arguments given here.
        name = take(cli_args_get_task_name());
        legacy = take(cli_args_get_legacy_task_name());
    }
    // Calls each pending completion once with the given exit code and then clears it, so a later
    // call skips it; g_runs keeps its entries, so counts include finished runs.
    void finish_runs(int exit_code) {
        for (elevated_run& r : g_runs) {
            if (r.done) r.done(exit_code, r.ctx);
            r.done = nullptr;
        }
    }
    // The elevated run as it would go: the program started with the queued arguments.
    void run_task_mode(const elevated_run& run) {
        std::vector<const char*> argv;
        for (const std::string& a : run.argv) argv.push_back(a.c_str());
        args.reset();
        cli_args_init_at((int)argv.size(), argv.data(), run.argv[0].c_str());
        EXPECT_EQ(start_on_boot_task_main(), 0);
        cli_args_deinit();
        use_args(current);
    }
    std::string user_entry(const std::string& n) const { return (dir.path / "user" / (n + ".desktop")).string(); }
    std::string task_entry(const std::string& n) const { return (dir.path / "tasks" / (n + ".desktop")).string(); }
    // An ASSERT inside this void helper ends only the helper, not the calling test.
    void put_task(const std::string& n, const argv_t& exec) const {
        ASSERT_EQ(desktop_entry_write(task_entry(n), "Morvane", exec, 0644, 0755), 0);
    }
    // The shape the task mode writes: /bin/sh -c with the guard for k_uid, then the program and
    // its arguments.
    argv_t task_exec(const argv_t& program_and_args) const {
        argv_t exec{"/bin/sh", "-c", start_on_boot_task_guard(k_uid)};
        exec.insert(exec.end(), program_and_args.begin(), program_and_args.end());
        return exec;
    }
    // An unknown previous type marks a program start rather than a settings change; version
    // defaults to the current app version.
    void update_at_start(int32_t type, uint8_t mute = 0, uint64_t version = SETTINGS_V3_APP_VERSION) {
        start_on_boot_update(version, {START_ON_BOOT_TYPE_UNKNOWN, 0}, {type, mute});
    }
};

constexpr int32_t NO = MORVANE_START_ON_BOOT_TYPE_NO;
constexpr int32_t YES = MORVANE_START_ON_BOOT_TYPE_YES;
constexpr int32_t YES_MIN = MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED;
constexpr int32_t ADMIN = MORVANE_START_ON_BOOT_TYPE_YES_ADMIN;
constexpr int32_t ADMIN_MIN = MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED_ADMIN;

}  // namespace

TEST_F(start_on_boot_fixture, user_entry_is_written_afresh_at_every_start_with_its_arguments) {
    struct {
        int32_t type;
        uint8_t mute;
        argv_t exec;
    } cases[] = {
        {YES, 0, {k_program}},
        {YES, 1, {k_program, "--with-global-mute"}},
        {YES_MIN, 0, {k_program, "--minimized"}},
        {YES_MIN, 1, {k_program, "--minimized", "--with-global-mute"}},
    };
    // A leftover user entry under the legacy name must be gone after any update.
    std::ofstream(user_entry(legacy)) << "stale";
    for (auto& c : cases) {
        // Each case starts from an outdated entry, so a match below proves the entry was rewritten
        // and not just left in place.
        std::ofstream(user_entry(name)) << "[Desktop Entry]\nExec=/old/place\n";
        update_at_start(c.type, c.mute);
        argv_t exec;
        EXPECT_EQ(desktop_entry_read_exec(user_entry(name), &exec), 0);
        // Mute adds --with-global-mute after --minimized, as the cases show.
        EXPECT_EQ(exec, c.exec);
    }
    EXPECT_FALSE(std::filesystem::exists(user_entry(legacy)));
    EXPECT_TRUE(g_runs.empty());  // never an elevation

    // Choosing NO removes the user entry, again without any elevated run.
    update_at_start(NO);
    EXPECT_FALSE(std::filesystem::exists(user_entry(name)));
    EXPECT_TRUE(g_runs.empty());
}

TEST_F(start_on_boot_fixture, task_is_added_once_through_the_task_mode_and_then_left_alone) {
    // A path with a space checks how the arguments are quoted in the queued addition.
    use_args({"--settings-file", "/home/u/my settings.bin", "--minimized"});
    update_at_start(ADMIN_MIN, 1);
    ASSERT_EQ(g_runs.size(), 1u);
    EXPECT_EQ(g_runs[0].argv[0], k_program);
    // The queued arguments are one string with a leading space and the quoted path; mute from the
    // settings is appended as --with-global-mute.
    EXPECT_EQ(items_of(g_runs[0].argv),
              (argv_t{"add " + name + " " + k_program +
                      " [ --settings-file \"/home/u/my settings.bin\" --minimized --with-global-mute]"}));
    // An admin type writes no user entry: the task takes its place.
    EXPECT_FALSE(std::filesystem::exists(user_entry(name)));

    const elevated_run run = g_runs[0];
    run_task_mode(run);
    argv_t exec;
    ASSERT_EQ(desktop_entry_read_exec(task_entry(name), &exec), 0);
    EXPECT_EQ(exec, task_exec({k_program, "--settings-file", "/home/u/my settings.bin", "--minimized",
                               "--with-global-mute"}));

    // Same arguments and settings again: the task now matches, so no second run is queued.
    use_args({"--settings-file", "/home/u/my settings.bin", "--minimized"});
    update_at_start(ADMIN_MIN, 1);
    EXPECT_EQ(g_runs.size(), 1u);  // the matching task: no prompt, nothing changes
}

TEST_F(start_on_boot_fixture, task_that_is_not_the_wanted_one_is_replaced) {
    struct {
        const char* what;
        argv_t exec;
    } cases[] = {
        {"moved program", task_exec({"/old/place/morvane"})},
        {"other arguments", task_exec({k_program, "--minimized"})},
        {"another user's", {"/bin/sh", "-c", start_on_boot_task_guard(k_uid + 1), k_program}},
        {"not the logon-task shape", {k_program}},
        {"no program", {"/bin/sh", "-c", start_on_boot_task_guard(k_uid)}},
    };
    // Each case puts a task that differs from the wanted one in one way; all must lead to a single
    // queued addition that replaces it.
    for (auto& c : cases) {
        put_task(name, c.exec);
        g_runs.clear();
        update_at_start(ADMIN);
        ASSERT_EQ(g_runs.size(), 1u) << c.what;
        // Only an addition is queued, with no removal before it: the addition itself overwrites
        // the mismatched task.
        EXPECT_EQ(items_of(g_runs[0].argv), (argv_t{"add " + name + " " + k_program + " []"})) << c.what;
        run_task_mode(g_runs[0]);
        argv_t exec;
        ASSERT_EQ(desktop_entry_read_exec(task_entry(name), &exec), 0);
        EXPECT_EQ(exec, task_exec({k_program})) << c.what;
        // Completing the run before the next iteration's g_runs.clear() keeps any completion from
        // being dropped uncalled.
        finish_runs(0);
    }
}

TEST_F(start_on_boot_fixture, settings_changes_queue_removals_before_additions_in_one_run) {
    put_task(name, task_exec({k_program}));
    // Previous {ADMIN, 0} and new {ADMIN, 1}: the existing task must be replaced.
    start_on_boot_update(SETTINGS_V3_APP_VERSION, {ADMIN, 0}, {ADMIN, 1});
    ASSERT_EQ(g_runs.size(), 1u);
    // Both changes go into one run, the removal first, so one prompt covers them.
    EXPECT_EQ(items_of(g_runs[0].argv),
              (argv_t{"remove " + name, "add " + name + " " + k_program + " [ --with-global-mute]"}));
    run_task_mode(g_runs[0]);
    argv_t exec;
    ASSERT_EQ(desktop_entry_read_exec(task_entry(name), &exec), 0);
    EXPECT_EQ(exec, task_exec({k_program, "--with-global-mute"}));

    // Admin to non-admin: the removal is queued, the user's entry written at once.
    finish_runs(0);  // the run above ended: its context goes with it
    g_runs.clear();
    // Leaving an admin type queues only the task's removal; the user entry is written at once, not
    // after the run.
    start_on_boot_update(SETTINGS_V3_APP_VERSION, {ADMIN, 1}, {YES, 1});
    ASSERT_EQ(g_runs.size(), 1u);
    EXPECT_EQ(items_of(g_runs[0].argv), (argv_t{"remove " + name}));
    EXPECT_TRUE(std::filesystem::exists(user_entry(name)));
    run_task_mode(g_runs[0]);
    EXPECT_FALSE(std::filesystem::exists(task_entry(name)));
}

TEST_F(start_on_boot_fixture, start_removes_a_stale_task_when_a_non_admin_type_is_chosen) {
    // For each non-admin type, both the current and the legacy task are queued for removal in one
    // run, current name first.
    for (int32_t type : {NO, YES, YES_MIN}) {
        put_task(name, task_exec({k_program}));
        put_task(legacy, task_exec({k_program}));
        g_runs.clear();
        update_at_start(type);
        ASSERT_EQ(g_runs.size(), 1u) << type;
        EXPECT_EQ(items_of(g_runs[0].argv), (argv_t{"remove " + name, "remove " + legacy})) << type;
        // The completion runs before the next iteration clears g_runs.
        finish_runs(0);
    }
}

TEST_F(start_on_boot_fixture, legacy_task_goes_on_the_first_start_after_an_old_version) {
    put_task(legacy, task_exec({k_program}));
    struct {
        uint64_t version;
        argv_t items;
        bool logged;
    } cases[] = {
        {4008000, {"remove " + legacy, "add " + name + " " + k_program + " []"}, true},
        {4008001, {"add " + name + " " + k_program + " []"}, false},
    };
    // The first case removes the legacy task before adding and logs it; the second only adds, with
    // no log line.
    for (auto& c : cases) {
        g_runs.clear();
        testing::internal::CaptureStdout();
        update_at_start(ADMIN, 0, c.version);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(g_runs.size(), 1u) << c.version;
        EXPECT_EQ(items_of(g_runs[0].argv), c.items) << c.version;
        EXPECT_EQ(log.find("remove pre 4.8.0 version task scheduler task") != std::string::npos, c.logged) << log;
        finish_runs(0);
    }
    // A task type chosen before: the legacy task goes whatever the version.
    g_runs.clear();
    // A previous admin type removes the legacy task even at the current version, and NO adds
    // nothing.
    start_on_boot_update(SETTINGS_V3_APP_VERSION, {ADMIN, 0}, {NO, 0});
    ASSERT_EQ(g_runs.size(), 1u);
    EXPECT_EQ(items_of(g_runs[0].argv), (argv_t{"remove " + legacy}));
}

TEST_F(start_on_boot_fixture, declined_elevation_is_logged_once_and_asked_again_only_after_a_change) {
    update_at_start(ADMIN);
    ASSERT_EQ(g_runs.size(), 1u);
    testing::internal::CaptureStdout();
    // The declined exit code must be logged as a warning with its value.
    finish_runs(126);  // the user dismissed the prompt
    EXPECT_NE(testing::internal::GetCapturedStdout().find("WARN: the elevated start-on-boot run failed or was declined "
                                                          "(exit code 126)"),
              std::string::npos);

    testing::internal::CaptureStdout();
    // The same request as the declined one is not made again on later starts, and nothing is
    // logged for it, not even the elevation command.
    update_at_start(ADMIN);  // the next start: the same request is not made again
    update_at_start(ADMIN);
    const std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_runs.size(), 1u);
    EXPECT_EQ(quiet.find("WARN"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("cmd_w"), std::string::npos) << quiet;

    // The user chooses again in the settings: asked again; once it succeeds the memory goes.
    start_on_boot_update(SETTINGS_V3_APP_VERSION, {NO, 0}, {ADMIN, 0});
    ASSERT_EQ(g_runs.size(), 2u);
    finish_runs(0);
    // The fake run wrote no task, so the task is still missing; with the decline forgotten after
    // success, the start asks again.
    update_at_start(ADMIN);
    EXPECT_EQ(g_runs.size(), 3u);  // the task is still missing here: asked for
    // A different request (another type) is not the declined one.
    finish_runs(1);
    update_at_start(ADMIN_MIN);
    EXPECT_EQ(g_runs.size(), 4u);
}

TEST_F(start_on_boot_fixture, untrusted_program_is_never_queued_for_a_task) {
    g_trusted = false;
    testing::internal::CaptureStdout();
    // Untrusted: nothing is queued, and the error carries the reason text from fake_trust.
    update_at_start(ADMIN);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(g_runs.empty());
    EXPECT_NE(log.find("ERR: start on boot with administrator rights is not set up"), std::string::npos) << log;
    EXPECT_NE(log.find("/opt/morvane is writable by others than root"), std::string::npos) << log;

    // The task mode checks again as root: a queued addition of such a program is refused.
    const std::string args = "";
    const std::string program = k_program;
    // Built by hand because the update above queued nothing; a null completion makes finish_runs
    // skip it.
    const elevated_run run{{k_program, "--task-add", start_on_boot_task_encode(name, &program, &args)}, nullptr, nullptr};
    testing::internal::CaptureStdout();
    run_task_mode(run);
    const std::string task_log = testing::internal::GetCapturedStdout();
    // The task mode repeats the trust test itself and refuses the addition, so no task entry
    // appears.
    EXPECT_NE(task_log.find("WARN: start_on_boot_create_task failed"), std::string::npos) << task_log;
    EXPECT_FALSE(std::filesystem::exists(task_entry(name)));
}

TEST_F(start_on_boot_fixture, settings_changes_are_applied_only_when_the_pair_changed) {
    morvane_settings_t* before = settings_v3_new_defaults_v11();
    morvane_settings_t* after = settings_v3_clone(before);
    // A change in another setting only leaves the start-on-boot pair alone, so no entry is
    // written.
    after->profile = 0;
    start_on_boot_on_settings_changed(before, after);
    EXPECT_FALSE(std::filesystem::exists(user_entry(name)));
    // Changing type and mute together writes the user entry with the mute argument.
    after->start_on_boot_type = MORVANE_START_ON_BOOT_TYPE_YES;
    after->with_global_mute = true;
    start_on_boot_on_settings_changed(before, after);
    argv_t exec;
    EXPECT_EQ(desktop_entry_read_exec(user_entry(name), &exec), 0);
    EXPECT_EQ(exec, (argv_t{k_program, "--with-global-mute"}));
    // Swapping the two back returns to the defaults' type, and the entry written above is removed.
    start_on_boot_on_settings_changed(after, before);
    EXPECT_FALSE(std::filesystem::exists(user_entry(name)));
    settings_v3_free(before);
    settings_v3_free(after);
}

TEST_F(start_on_boot_fixture, uninstall_removes_everything_with_exactly_one_elevated_run) {
    https_server server;
    // The uninstall asks for the version file once per run, and the server counts those requests.
    server.answer("/Morvane.version.txt", 200, "6.0.1\n");
    const std::string base = server.base_url(), ca = server.ca_file();
    const update_source source{base.c_str(), ca.c_str(), nullptr, 0};
    // With or without an existing task, uninstall removes both user entries and queues both task
    // removals in exactly one run.
    for (bool tasks_exist : {true, false}) {
        g_runs.clear();
        std::ofstream(user_entry(name)) << "x";
        std::ofstream(user_entry(legacy)) << "x";
        if (tasks_exist) put_task(name, task_exec({k_program}));
        EXPECT_EQ(uninstall_run(&source), 0);
        EXPECT_FALSE(std::filesystem::exists(user_entry(name)));
        EXPECT_FALSE(std::filesystem::exists(user_entry(legacy)));
        ASSERT_EQ(g_runs.size(), 1u);
        EXPECT_EQ(items_of(g_runs[0].argv), (argv_t{"remove " + name, "remove " + legacy}));
        testing::internal::CaptureStdout();
        run_task_mode(g_runs[0]);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(std::filesystem::exists(task_entry(name)));
        // A removal of a task that does not exist is a warning; the next removal still runs.
        EXPECT_NE(log.find("WARN: start_on_boot_delete_task failed"), std::string::npos) << log;
        finish_runs(0);
    }
    // Each run sent the installation's statistics with one version request.
    const std::vector<https_request> requests = server.requests();
    // Two loop passes, one version request each.
    ASSERT_EQ(requests.size(), 2u);
    for (const https_request& r : requests) EXPECT_NE(r.header("Morvane-Meta-1"), "");
}

TEST(start_on_boot_codec, task_messages_have_the_stored_byte_layout) {
    const std::string name = "Morvane.0123456789abcdef";
    const std::string bin = "/opt/ü";
    const std::string args = " --minimized";
    std::vector<uint8_t> expected{0x0a, 50};
    // Each ASCII name character becomes one UTF-16LE unit, and a zero unit ends each field: 24
    // characters plus the end give 25 units, so the length byte is 50. The same way, "/opt/ü"
    // gives 7 units or 14 bytes, and " --minimized" gives 13 units or 26 bytes.
    for (char c : name) expected.insert(expected.end(), {(uint8_t)c, 0});
    // In protobuf encoding 0x0a, 0x12 and 0x1a are the keys of fields 1, 2 and 3 with
    // length-delimited values.
    expected.insert(expected.end(), {0, 0, 0x12, 14});
    for (char16_t c : std::u16string_view(u"/opt/ü")) expected.insert(expected.end(), {(uint8_t)(c & 0xff), (uint8_t)(c >> 8)});
    expected.insert(expected.end(), {0, 0, 0x1a, 26});
    for (char c : args) expected.insert(expected.end(), {(uint8_t)c, 0});
    expected.insert(expected.end(), {0, 0});

    const std::string b64 = start_on_boot_task_encode(name, &bin, &args);
    std::vector<uint8_t> raw(b64.size(), 0);
    const int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), (int)b64.size());
    ASSERT_GE(n, 0);
    // EVP_DecodeBlock writes a multiple of three bytes and counts padding as zero bytes, so the
    // output is cut to the expected length before comparing.
    raw.resize(expected.size());
    EXPECT_EQ(raw, expected);
    EXPECT_EQ(b64.size() % 4, 0u);

    morvane_start_on_boot_task_t msg;
    ASSERT_TRUE(start_on_boot_task_decode(b64.c_str(), &msg));
    EXPECT_EQ(field_text(msg.identifier), name);
    EXPECT_EQ(field_text(msg.binary), bin);
    EXPECT_EQ(field_text(msg.args), args);
    pb_release(&morvane_start_on_boot_task_t_msg, &msg);

    // A removal leaves binary and args absent, not empty.
    const std::string removal = start_on_boot_task_encode(name, nullptr, nullptr);
    ASSERT_TRUE(start_on_boot_task_decode(removal.c_str(), &msg));
    EXPECT_EQ(msg.binary, nullptr);
    EXPECT_EQ(msg.args, nullptr);
    pb_release(&morvane_start_on_boot_task_t_msg, &msg);

    for (const char* bad : {"abc", "ab!d", "CgQ=" /* a field longer than the message */}) {
        EXPECT_FALSE(start_on_boot_task_decode(bad, &msg)) << bad;
    }
}

// Each malformed request must fail an assertion in the task mode and exit with code 1, which
// EXPECT_EXIT checks in a child process.
TEST(start_on_boot_task_mode, malformed_requests_stop_it) {
    const std::string name = "Morvane.0123456789abcdef";
    const std::string bin = "/opt/morvane/morvane";
    const std::string empty_args;
    struct {
        const char* op;
        std::string value;
        const char* message;
    } cases[] = {
        {"--task-remove", "not base64!", "ASSERTION FAILED: ok"},
        {"--task-remove", "", "ASSERTION FAILED: msg.identifier != NULL"},
        {"--task-add", start_on_boot_task_encode(name, nullptr, nullptr), "ASSERTION FAILED: msg.binary"},
        {"--task-add", start_on_boot_task_encode(name, &bin, nullptr), "ASSERTION FAILED: msg.args"},
    };
    for (auto& c : cases) {
        EXPECT_EXIT(
            {
                global_args g({c.op, c.value});
                start_on_boot_task_main();
            },
            testing::ExitedWithCode(1), c.message)
            << c.op << " " << c.value;
    }
}

TEST(start_on_boot_task_mode, names_that_leave_the_task_folder_are_refused) {
    temp_dir dir("start_on_boot_names_");
    start_on_boot_env env{(dir.path / "user").string(), (dir.path / "tasks").string(), k_uid, fake_trust, record_run,
                          record_told};
    start_on_boot_set_env(&env);
    g_trusted = true;
    const std::string bin = k_program;
    const std::string args;
    std::vector<std::string> argv;
    // Names with a parent step, a leading dot, a slash or a space must all be refused.
    for (const char* bad : {"../escaped", ".hidden", "a/b", "a b"})
        for (const std::string& a : {std::string("--task-add"), start_on_boot_task_encode(bad, &bin, &args)}) argv.push_back(a);
    argv.push_back("--task-remove");
    // A removal whose name leaves the task folder must fail like a missing task.
    argv.push_back(start_on_boot_task_encode("../../etc/passwd", nullptr, nullptr));
    testing::internal::CaptureStdout();
    {
        global_args g(argv);
        // Refusals are logged, not fatal: the task mode still returns 0.
        EXPECT_EQ(start_on_boot_task_main(), 0);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERR: refused task name \"../escaped\""), std::string::npos) << log;
    EXPECT_NE(log.find("WARN: start_on_boot_delete_task failed"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.path / "escaped.desktop"));
    // Not even the task folder is created, so no refused addition got as far as writing.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "tasks"));
    start_on_boot_set_env(nullptr);
}

namespace {

// The text of the entry the task mode writes for a program and arguments, for user uid.
std::string own_entry_text(uint32_t uid, const argv_t& program_and_args) {
    // The same shape as task_exec, but for any uid, giving the exact text the task mode writes.
    argv_t exec{"/bin/sh", "-c", start_on_boot_task_guard(uid)};
    exec.insert(exec.end(), program_and_args.begin(), program_and_args.end());
    return desktop_entry_text("Morvane", exec);
}

}  // namespace

TEST(start_on_boot_task_mode, as_root_it_changes_only_its_own_entries_of_the_system_folder) {
    // A private mount namespace and the bind mount need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    // A copy of the system's folder, put in place of it in a private mount namespace.
    temp_dir copy("start_on_boot_ns_");
    chmod(copy.path.c_str(), 0755);
    const std::filesystem::path tasks = copy.path / "autostart";
    std::filesystem::create_directory(tasks);
    // Entries of other programs, which the task mode must leave exactly as they are.
    const std::string pulse = "[Desktop Entry]\nType=Application\nName=PulseAudio\nExec=start-pulseaudio-x11\n";
    const std::string dirs = "[Desktop Entry]\nType=Application\nName=User folders update\nExec=xdg-user-dirs-update\n";
    std::ofstream(tasks / "pulseaudio.desktop") << pulse;
    std::ofstream(tasks / "xdg-user-dirs.desktop") << dirs;
    // Names in this program's form: one written for k_uid, one for another user, one edited, and
    // one to add.
    const std::string own = "Morvane.00112233445566aa", other_user = "Morvane.00112233445566bb",
                      edited = "Morvane.00112233445566cc", added = "Morvane.00112233445566dd";
    const std::string own_text = own_entry_text(k_uid, {"/usr/bin/true"});
    std::ofstream(tasks / (own + ".desktop")) << own_text;
    std::ofstream(tasks / (other_user + ".desktop")) << own_entry_text(k_uid + 1, {"/usr/bin/true"});
    // The edited entry is the own text plus one line, so it is no longer exactly what the task
    // mode writes.
    std::ofstream(tasks / (edited + ".desktop")) << own_text << "X-Extra=1\n";

    const std::string bin = "/usr/bin/true", no_args;
    argv_t requests;
    auto add = [&](const std::string& n) {
        requests.insert(requests.end(), {"--task-add", start_on_boot_task_encode(n, &bin, &no_args)});
    };
    auto remove = [&](const std::string& n) {
        requests.insert(requests.end(), {"--task-remove", start_on_boot_task_encode(n, nullptr, nullptr)});
    };
    // The requests: an addition under another program's name, a removal of another program's
    // entry, additions under a bare and a suffixed name, then removals of the other user's, the
    // edited and the own entry, and one good addition.
    add("pulseaudio");
    remove("xdg-user-dirs");
    add("Morvane");
    add("Morvane.0011223344556677.x");
    remove(other_user);
    remove(edited);
    remove(own);
    add(added);

    const std::filesystem::path log_file = copy.path / "log";
    // The child unshares its mount namespace, makes / private so the bind mount does not reach the
    // host, and binds the copy over the system autostart folder.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE* f = fopen(log_file.c_str(), "w");
        // The child's stdout goes to the log file; exit codes 2 and 3 tell setup failures apart
        // from the task mode's own result.
        if (!f || dup2(fileno(f), 1) < 0) _exit(2);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(tasks.c_str(), DESKTOP_ENTRY_SYSTEM_AUTOSTART_DIR, nullptr, MS_BIND, nullptr) != 0)
            _exit(3);
        // The user the task mode acts for comes from PKEXEC_UID here, which the "for user 1000"
        // log line checks.
        setenv("PKEXEC_UID", std::to_string(k_uid).c_str(), 1);
        start_on_boot_set_env(nullptr);  // the real folder and the real trust test
        global_args g(requests, "/usr/bin/true");
        // _exit skips the atexit handlers and static destructors the forked child inherited from
        // the test process.
        _exit(start_on_boot_task_main());
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string log = read_file(log_file);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log;

    EXPECT_EQ(read_file(tasks / "pulseaudio.desktop"), pulse);
    EXPECT_EQ(read_file(tasks / "xdg-user-dirs.desktop"), dirs);
    for (const char* n : {"Morvane.desktop", "Morvane.0011223344556677.x.desktop"})
        EXPECT_FALSE(std::filesystem::exists(tasks / n)) << n;
    // Foreign additions are refused by name, and foreign removals by not being a name of this
    // program's tasks.
    EXPECT_NE(log.find("ERR: refused task name \"pulseaudio\""), std::string::npos) << log;
    EXPECT_NE(log.find("refused to remove xdg-user-dirs: not a name of this program's tasks"), std::string::npos) << log;
    // Of its own names, only an entry exactly as it writes them for this user goes.
    EXPECT_TRUE(std::filesystem::exists(tasks / (other_user + ".desktop")));
    EXPECT_TRUE(std::filesystem::exists(tasks / (edited + ".desktop")));
    EXPECT_NE(log.find("refused to remove " + edited + ": " + (std::string(DESKTOP_ENTRY_SYSTEM_AUTOSTART_DIR) + "/" +
                                                                 edited + ".desktop") +
                       " is not an entry of this program for user 1000"),
              std::string::npos)
        << log;
    // Only the exact own entry is removed, and the new addition has the exact own text.
    EXPECT_FALSE(std::filesystem::exists(tasks / (own + ".desktop")));
    EXPECT_EQ(read_file(tasks / (added + ".desktop")), own_entry_text(k_uid, {"/usr/bin/true"}));
}

TEST_F(start_on_boot_fixture, the_program_path_that_was_checked_is_the_one_written) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a folder that root alone can change";
    // The program reached through a link: the path written is the file the trust test saw.
    temp_dir links("start_on_boot_link_");
    const std::string link = (links.path / "morvane").string();
    // The program is reached through a symlink to a root-owned file, so the real trust test can
    // pass.
    std::filesystem::create_symlink("/usr/bin/true", link);
    start_on_boot_env env = start_on_boot_get_env();
    // The real trust test with the fake elevation runner, so the path it resolves can be checked
    // in the queued request.
    env.program_is_trusted = start_on_boot_default_env().program_is_trusted;
    start_on_boot_set_env(&env);
    use_args({}, link.c_str());
    const std::string link_name = name;
    update_at_start(ADMIN);
    ASSERT_EQ(g_runs.size(), 1u);
    // The queued addition names the link's target, not the link.
    EXPECT_EQ(items_of(g_runs[0].argv), (argv_t{"add " + link_name + " /usr/bin/true []"}));
    run_task_mode(g_runs[0]);
    argv_t exec;
    ASSERT_EQ(desktop_entry_read_exec(task_entry(link_name), &exec), 0);
    EXPECT_EQ(exec, task_exec({"/usr/bin/true"}));
    finish_runs(0);
    use_args({}, link.c_str());
    update_at_start(ADMIN);
    // The task written for the target counts as the wanted one when the program is started through
    // the link.
    EXPECT_EQ(g_runs.size(), 1u);  // the task is the wanted one: not asked again

    // The task mode given the link writes where it leads.
    std::filesystem::remove(task_entry(link_name));
    const std::string no_args;
    // Even when the task mode itself is given the link as binary, it writes the target.
    const elevated_run run{{link, "--task-add", start_on_boot_task_encode(link_name, &link, &no_args)}, nullptr, nullptr};
    run_task_mode(run);
    ASSERT_EQ(desktop_entry_read_exec(task_entry(link_name), &exec), 0);
    EXPECT_EQ(exec, task_exec({"/usr/bin/true"}));
}

TEST_F(start_on_boot_fixture, without_pkexec_the_user_is_told_once_and_asked_again_at_the_next_start) {
    update_at_start(ADMIN);
    ASSERT_EQ(g_runs.size(), 1u);
    testing::internal::CaptureStdout();
    // A missing elevation program is logged and shown to the user through the told callback.
    finish_runs(PLATFORM_ELEVATION_MISSING);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("needs pkexec (package pkexec)"), std::string::npos) << log;
    ASSERT_EQ(g_told.size(), 1u);
    EXPECT_NE(g_told[0].find("needs pkexec (package pkexec)"), std::string::npos) << g_told[0];

    // Not remembered as declined: the next start asks again; the user is not told twice in a run.
    update_at_start(ADMIN);
    ASSERT_EQ(g_runs.size(), 2u);
    finish_runs(PLATFORM_ELEVATION_MISSING);
    // The user is not told a second time in the same run.
    EXPECT_EQ(g_told.size(), 1u);
    update_at_start(ADMIN);
    EXPECT_EQ(g_runs.size(), 3u);
}

TEST_F(start_on_boot_fixture, the_real_elevation_reports_a_missing_pkexec) {
    // Only meaningful where pkexec is absent; with it installed the real runner would show a
    // prompt.
    if (access(PLATFORM_ELEVATION_PROGRAM, X_OK) == 0) GTEST_SKIP() << "pkexec is installed: it would ask";
    start_on_boot_env env = start_on_boot_get_env();
    // The real elevation runner replaces the recorder, so the completions come from it.
    env.run_elevated = platform_elevation_run;
    start_on_boot_set_env(&env);
    testing::internal::CaptureStdout();
    update_at_start(ADMIN);
    update_at_start(ADMIN);  // the next start asks again
    const std::string log = testing::internal::GetCapturedStdout();
    size_t asked = 0;
    // Each "cmd_w:" line is one attempt; two starts give two, as a missing pkexec is not
    // remembered as a decline.
    for (size_t at = log.find("cmd_w:"); at != std::string::npos; at = log.find("cmd_w:", at + 1)) asked++;
    EXPECT_EQ(asked, 2u) << log;
    EXPECT_NE(log.find("needs pkexec (package pkexec)"), std::string::npos) << log;
    // The user is told only once over both starts.
    EXPECT_EQ(g_told.size(), 1u);
}
