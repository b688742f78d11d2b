// Loading the settings file: every older format (built here from the legacy fields the
// schema keeps, and the MessagePack format built with msgpack-c) comes out as format 11 with
// a backup of the bytes as read; damaged, truncated and unusable files give the defaults and
// keep the original; a saved file reads back byte for byte. Also the record's accessors.
#include <gtest/gtest.h>
#include <msgpack.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/cli_args.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings.h"
#include "tests/support/hotkeys.h"
#include "tests/support/settings_records.h"
#include "tests/support/temp_files.h"
#include "tests/support/wire.h"

namespace fs = std::filesystem;

namespace {

// Truncates any existing file, so each case starts from exactly these bytes; an empty string
// leaves a zero-length file.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

// Key codes are stored in the order given, with keys_count counting them; the value-initialisation
// leaves every unused slot 0.
morvane_hotkey_t hotkey(std::initializer_list<uint32_t> keys) {
    morvane_hotkey_t h = {};
    for (uint32_t k : keys) h.keys[h.keys_count++] = k;
    return h;
}

// An empty format-N record holding nothing but its version (the legacy fields are set by
// each test).
settings_ptr bare_record(uint32_t version) {
    // xcalloc zeroes the whole record, so every field but version is its zero value and every has_
    // flag is false; only what a test sets afterwards reaches the encoded file.
    morvane_settings_t* s = static_cast<morvane_settings_t*>(xcalloc(1, sizeof(morvane_settings_t)));
    s->version = version;
    return settings_ptr(s);
}

// The start's check that the default record of every format comes through the migrations
// migrates no file: it logs no "migrated from" line (a start logs one only for a file that really
// was migrated). First in this file, so that it also makes the defaults when the cases run in one
// process.
TEST(settings_defaults, the_start_check_of_the_defaults_logs_no_migration) {
    ::testing::internal::CaptureStdout();
    settings_init_defaults();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("migrated from"), std::string::npos) << log;
    // After the init, the default record reports the current format, which shows the check left
    // the defaults in place.
    settings_ptr defaults(settings_v3_get_defaults());
    EXPECT_EQ(defaults->version, SETTINGS_V3_VERSION);
}

class settings_store : public ::testing::Test {
protected:
    // Runs once before any case of this suite, so each settings_get and settings_v3_get_defaults
    // below sees prepared defaults even when this suite runs without the test above.
    static void SetUpTestSuite() { settings_init_defaults(); }

    void SetUp() override {
        // Each case gets its own temporary directory, so backups left by one case never show up in
        // another's backups() listing; TearDown deletes the directory with everything in it.
        dir = make_temp_dir("settings_store_test.");
        ASSERT_FALSE(dir.empty());
        // The name matters: backups are named after it, and the expected log lines quote this path
        // in full.
        path = dir / "Morvane.settings.bin";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Loads the file, capturing the log lines (the log writer is not running, so they go to
    // standard output).
    settings_get_result load() {
        ::testing::internal::CaptureStdout();
        // The result owns its record: every caller here wraps r.settings in a settings_ptr or
        // frees it with settings_v3_free.
        settings_get_result r = settings_get(path.c_str());
        // Replaces log on each load, so logged() sees only the lines of the latest load, not
        // earlier ones.
        log = ::testing::internal::GetCapturedStdout();
        return r;
    }

    // Only files whose extension is .bak count; the settings file and anything else in the
    // directory are skipped.
    std::vector<fs::path> backups() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() == ".bak") out.push_back(e.path());
        }
        // Sorted so that indexing baks[0] does not depend on the directory iteration order.
        std::sort(out.begin(), out.end());
        return out;
    }

    // A substring match over the whole capture, so a test can check a fragment such as a reason or
    // a path prefix without the full line.
    bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }

    // Exactly one backup, holding the bytes as read, logged with its reason.
    void expect_backup(const std::string& original, const std::string& reason) {
        auto baks = backups();
        // ASSERT_EQ returns from this helper only, not from the calling test; the captured log is
        // streamed so a failure shows what the loader said.
        ASSERT_EQ(baks.size(), 1u) << log;
        EXPECT_EQ(read_file(baks[0]), original);
        // The expected line holds the backup's exact path, so the reason and the file name are
        // checked together.
        EXPECT_TRUE(logged("backup: reason " + reason + ", path " + baks[0].string() + "\n")) << log;
    }

    // The file was replaced by the defaults: defaults returned, one backup holding exactly the
    // original bytes, the original file untouched.
    void expect_fallback(const settings_get_result& r, const std::string& original) {
        // Wrapping r.settings releases the record even when a later expectation fails.
        settings_ptr got(r.settings);
        settings_ptr defaults(settings_v3_get_defaults());
        EXPECT_TRUE(settings_v3_equal(got.get(), defaults.get()));
        // A fallback reports the current app version as the previous one, whatever version the
        // unusable file held.
        EXPECT_EQ(r.previous_app_version, SETTINGS_V3_APP_VERSION);
        EXPECT_EQ(r.origin, SETTINGS_FILE_UNUSABLE);
        // Every unusable file is backed up under the reason corrupted_settings.
        expect_backup(original, "corrupted_settings");
        // Loading leaves the original in place; only a later save replaces it.
        EXPECT_EQ(read_file(path), original);
    }

    // dir is created per case in SetUp, and path points inside it; log holds the standard output
    // of the latest capture.
    fs::path dir, path;
    std::string log;
};

// No file yet (a first start) is nothing wrong: the defaults, told as such. An empty file is
// one that could not be used.
TEST_F(settings_store, missing_file_gives_defaults_without_backup) {
    settings_get_result r = load();
    settings_ptr got(r.settings);
    settings_ptr defaults(settings_v3_get_defaults());
    EXPECT_TRUE(settings_v3_equal(got.get(), defaults.get()));
    EXPECT_EQ(r.previous_app_version, SETTINGS_V3_APP_VERSION);
    // SETTINGS_NO_FILE tells a first start apart from SETTINGS_FILE_UNUSABLE; with no bytes read
    // there is nothing to back up and no ERR line.
    EXPECT_EQ(r.origin, SETTINGS_NO_FILE);
    EXPECT_TRUE(logged("no settings file yet (path: " + path.string() + ") --> defaults\n")) << log;
    EXPECT_FALSE(logged("ERR")) << log;
    EXPECT_TRUE(backups().empty());

    // An existing but empty file is reported as unusable and logged with ERR, yet still no backup
    // is written, since nothing was read.
    write_file(path, "");  // an empty file is nothing read, too
    r = load();
    // Freed directly, because only the origin and the log are inspected.
    settings_v3_free(r.settings);
    EXPECT_EQ(r.origin, SETTINGS_FILE_UNUSABLE);
    EXPECT_TRUE(logged("ERR: failed to read settings file"));
    EXPECT_TRUE(logged("null --> fallback to defaults\n"));
    EXPECT_TRUE(backups().empty());
}

TEST_F(settings_store, only_a_regular_file_of_bounded_size_is_read) {
    // A named pipe would block the open forever, an endless file grow the buffer until the
    // program dies: both give the defaults at once, with the reason logged, as does a file
    // larger than any record the program writes.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    settings_get_result r = load();
    settings_ptr got(r.settings);
    settings_ptr defaults(settings_v3_get_defaults());
    EXPECT_TRUE(settings_v3_equal(got.get(), defaults.get()));
    EXPECT_TRUE(logged("ERR: settings file is not a regular file (path: " + path.string() + ")\n")) << log;
    EXPECT_TRUE(logged("null --> fallback to defaults\n"));
    fs::remove(path);

    ::testing::internal::CaptureStdout();
    // /dev/zero is a character device that never ends; it is passed straight to settings_get
    // because load() always reads the fixed path in the test directory.
    settings_get_result zero = settings_get("/dev/zero");
    log = ::testing::internal::GetCapturedStdout();
    got.reset(zero.settings);
    EXPECT_TRUE(settings_v3_equal(got.get(), defaults.get()));
    EXPECT_TRUE(logged("ERR: settings file is not a regular file (path: /dev/zero)\n")) << log;

    // A file too large to read is kept as a backup before the defaults' first save replaces it.
    const std::string large(SETTINGS_MAX_FILE_SIZE + 1, '\x55');
    write_file(path, large);
    r = load();
    got.reset(r.settings);
    EXPECT_TRUE(settings_v3_equal(got.get(), defaults.get()));
    EXPECT_TRUE(logged("ERR: settings file is larger than 4194304 bytes")) << log;
    expect_backup(large, "corrupted_settings");
    // Saving the defaults over path rewrites the settings file but leaves the backup untouched; it
    // still holds all 4194305 original bytes.
    settings_v3_save(got.get(), path.c_str());
    EXPECT_EQ(read_file(backups()[0]), large);
}

TEST_F(settings_store, current_file_loads_without_backup_and_saves_byte_identical) {
    // The record differs from the defaults in a top-level enum, a statistics counter and one named
    // push-to-talk Key, so the round trip covers a heap string and a two-code hotkey.
    settings_ptr s(settings_v3_get_defaults());
    s->start_on_boot_type = MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED;
    s->stats.launch_count = 42;
    morvane_key_t key;
    // morvane_key_group_new prepares key for this profile's settings; its push-to-talk hotkey and
    // name are set before it is appended.
    morvane_key_group_new(&key, &s->profiles[0].settings);
    key.variant.key_push_to_talk.has_key = true;
    key.variant.key_push_to_talk.key = hotkey({0x11, 0x41});
    key.variant.key_push_to_talk.name = xstrdup("Team");
    morvane_keys_append(&s->profiles[0].settings, &key);
    settings_v3_save(s.get(), path.c_str());
    const std::string saved = read_file(path);
    // A save that wrote nothing would load as unusable rather than as this record, so it is
    // stopped here.
    ASSERT_FALSE(saved.empty());

    settings_get_result r = load();
    settings_ptr got(r.settings);
    EXPECT_TRUE(logged("v3 parse ok\n")) << log;
    EXPECT_FALSE(logged("migrated from"));
    EXPECT_TRUE(backups().empty());
    // A current-format file goes straight through: no migration, no backup, and the origin
    // SETTINGS_FROM_FILE.
    EXPECT_EQ(r.origin, SETTINGS_FROM_FILE);
    EXPECT_EQ(r.previous_app_version, SETTINGS_V3_APP_VERSION);
    EXPECT_TRUE(settings_v3_equal(got.get(), s.get()));

    // Saving the loaded record again reproduces the same bytes, so load adds and drops nothing and
    // the encoding does not vary between saves.
    settings_v3_save(got.get(), path.c_str());
    EXPECT_EQ(read_file(path), saved);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(settings_store, older_app_version_is_reported_and_backed_up) {
    settings_ptr s(settings_v3_get_defaults());
    // An app version that differs from SETTINGS_V3_APP_VERSION. The result reports it as the
    // previous version, the record is stamped with the current one, and the backup gets the reason
    // app_version_changed.
    s->app_version = 5004003;
    const std::string original = encode(s.get());
    write_file(path, original);

    settings_get_result r = load();
    settings_ptr got(r.settings);
    EXPECT_EQ(r.previous_app_version, 5004003u);
    EXPECT_EQ(got->app_version, SETTINGS_V3_APP_VERSION);
    expect_backup(original, "app_version_changed");
    // "<path>.<unix seconds>.bak"
    auto baks = backups();
    ASSERT_EQ(baks.size(), 1u);
    const std::string name = baks[0].filename().string();
    // rfind at position 0 tests for the prefix only.
    EXPECT_EQ(name.rfind("Morvane.settings.bin.", 0), 0u);
    // Strips the prefix and the four characters of ".bak": "Morvane.settings.bin.123.bak" leaves
    // "123".
    const std::string seconds = name.substr(std::strlen("Morvane.settings.bin."), name.size() - std::strlen("Morvane.settings.bin.") - 4);
    EXPECT_TRUE(!seconds.empty() && std::all_of(seconds.begin(), seconds.end(), ::isdigit)) << name;
}

// The keys a format-10 profile gets from its legacy key groups and hotkeys count against the
// limit of keys per profile.
TEST_F(settings_store, format_10_profile_gets_at_most_the_key_limit) {
    // The migrated keys are 488 from the groups plus one legacy hotkey, 489. With 23 existing Keys
    // the total is 512, exactly the limit; with 24 it is 513 and the whole step fails.
    for (size_t existing : {23u, 24u}) {
        SCOPED_TRACE(existing);
        settings_ptr s(settings_v3_get_defaults());
        // Current-format defaults relabelled as format 10, so the loader applies only the 10-to-11
        // step.
        s->version = 10;
        morvane_profile_settings_t* ps = &s->profiles[0].settings;
        // 8 full groups: 8 x (1 + 20 + 20 + 20) = 488 keys, and one legacy hotkey.
        ps->key_groups = static_cast<morvane_key_group_t*>(xcalloc(8, sizeof(morvane_key_group_t)));
        ps->key_groups_count = 8;
        for (pb_size_t g = 0; g < 8; g++) {
            morvane_key_group_t* group = &ps->key_groups[g];
            for (uint32_t i = 0; i < 20; i++) {
                // Each of the three lists is filled to 20 with the distinct codes 0x41 to 0x54,
                // the counts the arithmetic above uses.
                group->push_to_mute_keys[group->push_to_mute_keys_count++] = hotkey({0x41 + i});
                group->toggle_mute_keys[group->toggle_mute_keys_count++] = hotkey({0x41 + i});
                group->extra_trigger_keys[group->extra_trigger_keys_count++] = hotkey({0x41 + i});
            }
        }
        ps->has_key_push_to_mute_global = true;
        ps->key_push_to_mute_global = hotkey({0x75});
        morvane_key_t key = {};
        key.which_variant = MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG;
        key.variant.key_toggle_mute_global = hotkey({0x76});
        // The same global toggle-mute Key is appended `existing` times; only their number matters,
        // and in the 23 case these repeats still load.
        for (size_t i = 0; i < existing; i++) morvane_keys_append(ps, &key);
        const std::string original = encode(s.get());
        write_file(path, original);

        settings_get_result r = load();
        settings_ptr got(r.settings);
        if (existing == 23) {
            EXPECT_TRUE(logged("migrated from 10 to 11, ok 1\n")) << log;
            EXPECT_EQ(got->profiles[0].settings.keys_count, SETTINGS_MAX_KEYS_PER_PROFILE);
            // All 8 groups survive when the total fits the limit.
            EXPECT_EQ(morvane_key_group_count(&got->profiles[0].settings), 8u);
        } else {
            // One key over the limit fails the step (ok 0), and the load falls back to the
            // defaults rather than cutting the profile down.
            EXPECT_TRUE(logged("a profile would hold 513 keys (at most 512)\n")) << log;
            EXPECT_TRUE(logged("migrated from 10 to 11, ok 0\n")) << log;
            settings_ptr defaults(settings_v3_get_defaults());
            EXPECT_TRUE(settings_v3_equal(got.get(), defaults.get()));
        }
        // The directory persists across both iterations, so the first iteration's backup is
        // removed before the second runs.
        for (const auto& b : backups()) fs::remove(b);
    }
}

// A format-10 profile with two legacy key groups and legacy profile hotkeys.
TEST_F(settings_store, format_10_key_groups_become_keys) {
    settings_ptr s(settings_v3_get_defaults());
    s->version = 10;
    s->app_version = 6000001;
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    ps->key_groups = static_cast<morvane_key_group_t*>(xcalloc(2, sizeof(morvane_key_group_t)));
    ps->key_groups_count = 2;
    morvane_key_group_t* g0 = &ps->key_groups[0];
    std::strcpy(g0->name, "Squad");
    g0->has_ptt_key = true;
    g0->ptt_key = hotkey({0x7B});
    g0->push_to_mute_keys[g0->push_to_mute_keys_count++] = hotkey({0x70});
    g0->push_to_mute_keys[g0->push_to_mute_keys_count++] = hotkey({0x71});
    g0->toggle_mute_keys[g0->toggle_mute_keys_count++] = hotkey({0x72});
    g0->extra_trigger_keys[g0->extra_trigger_keys_count++] = hotkey({0x73});
    g0->extra_trigger_flags_count = 1;  // dropped without effect
    morvane_key_group_t* g1 = &ps->key_groups[1];  // no name, no key
    g1->extra_trigger_keys[g1->extra_trigger_keys_count++] = hotkey({0x74});
    ps->has_key_push_to_mute_global = true;
    ps->key_push_to_mute_global = hotkey({0x75});
    ps->has_key_toggle_mute_global = true;
    ps->key_toggle_mute_global = hotkey({0x76});
    ps->has_key_set_mode_to_tap = true;  // present but empty: dropped
    ps->has_key_set_mode_to_manual = true;
    ps->key_set_mode_to_manual = hotkey({0x77});
    // The record keeps its version 10 and legacy fields when encoded, so the file looks like one
    // written in that format.
    const std::string original = encode(s.get());
    write_file(path, original);

    settings_get_result r = load();
    settings_ptr got(r.settings);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(logged("migrated from 10 to 11, ok 1\n")) << log;
    EXPECT_TRUE(logged("v3 parse ok\n"));
    // A migrated file is backed up under the reason migration, with the bytes as they were before
    // conversion.
    expect_backup(original, "migration");
    EXPECT_EQ(r.previous_app_version, SETTINGS_V3_APP_VERSION);
    // A null reason buffer with size 0 is accepted when only the verdict is needed.
    EXPECT_TRUE(settings_v3_validate(got.get(), nullptr, 0));

    const morvane_profile_settings_t* p = &got->profiles[0].settings;
    // The legacy groups and profile hotkeys are cleared once converted, so each key exists only
    // once, as a Key.
    EXPECT_EQ(p->key_groups_count, 0u);
    EXPECT_FALSE(p->has_key_push_to_mute_global);
    EXPECT_FALSE(p->has_key_toggle_mute_global);
    EXPECT_FALSE(p->has_key_set_mode_to_tap);
    EXPECT_FALSE(p->has_key_set_mode_to_manual);
    struct expected_key {
        pb_size_t variant;
        // Compared against whichever id the variant carries: a push-to-talk Key's own id, or
        // another Key's key_group_id.
        uint64_t group;  // id or key_group_id
        std::vector<uint32_t> keys;
    };
    // Each group in turn gives its push-to-talk Key, then its push-to-mute, toggle-mute and
    // extra-trigger keys, with the group index as id; the profile hotkeys follow. Group 1 gets a
    // push-to-talk Key with an empty hotkey though it had none, and the empty tap hotkey is left
    // out.
    const std::vector<expected_key> want = {
        {MORVANE_KEY_KEY_PUSH_TO_TALK_TAG, 0, {0x7B}},
        {MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG, 0, {0x70}},
        {MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG, 0, {0x71}},
        {MORVANE_KEY_KEY_TOGGLE_MUTE_TAG, 0, {0x72}},
        {MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, 0, {0x73}},
        {MORVANE_KEY_KEY_PUSH_TO_TALK_TAG, 1, {}},
        {MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, 1, {0x74}},
        {MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG, 0, {0x75}},
        {MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG, 0, {0x76}},
        {MORVANE_KEY_KEY_SET_MODE_TO_MANUAL_TAG, 0, {0x77}},
    };
    ASSERT_EQ(p->keys_count, want.size());
    for (size_t i = 0; i < want.size(); i++) {
        const morvane_key_t* k = &p->keys[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(k->which_variant, want[i].variant);
        EXPECT_EQ(keys_of(*morvane_key_get_hotkey(k)), want[i].keys);
        // Where the getter returns null for a variant, the group is not checked.
        if (const uint64_t* id = morvane_key_get_key_group_id(k)) {
            EXPECT_EQ(*id, want[i].group);
        }
    }
    EXPECT_TRUE(p->keys[0].variant.key_push_to_talk.has_key);
    // The group's name moves to its push-to-talk Key, and order keeps the group's index; the
    // unnamed group 1 gets a null name and order 1.
    EXPECT_STREQ(p->keys[0].variant.key_push_to_talk.name, "Squad");
    EXPECT_EQ(p->keys[0].variant.key_push_to_talk.order, 0);
    EXPECT_FALSE(p->keys[5].variant.key_push_to_talk.has_key);
    EXPECT_EQ(p->keys[5].variant.key_push_to_talk.name, nullptr);
    EXPECT_EQ(p->keys[5].variant.key_push_to_talk.order, 1);
    EXPECT_TRUE(p->keys[6].variant.key_extra_trigger.has_key);

    // Saved, the migrated record loads as the current format without another backup.
    settings_v3_save(got.get(), path.c_str());
    const std::string saved = read_file(path);
    settings_get_result again = load();
    settings_ptr reloaded(again.settings);
    // The second load logs no migration and adds no backup (still one). Saving it again gives the
    // same bytes, so the migrated record is stable.
    EXPECT_FALSE(logged("migrated from"));
    EXPECT_EQ(backups().size(), 1u);
    settings_v3_save(reloaded.get(), path.c_str());
    EXPECT_EQ(read_file(path), saved);
}

TEST_F(settings_store, format_7_top_level_values_become_the_default_profile) {
    // bare_record(7) starts from zeroes, so only the fields set below are present in the file.
    settings_ptr s = bare_record(7);
    s->app_version = 6000001;
    s->threshold = 0.4;
    s->use_deact_threshold = true;
    s->deact_threshold = 0.2;
    s->safe = true;
    s->safe_interval_ms = 1500;
    s->update_interval_ms = 20;
    s->release_delay_ms = 250;
    s->activation_mode = MORVANE_ACTIVATION_MODE_MANUAL;
    s->meter_type = MORVANE_METER_TYPE_PEAK_VALUE_API;
    s->start_on_boot_type = MORVANE_START_ON_BOOT_TYPE_YES;
    s->use_dorvik = true;
    s->minimize_to_tray = false;
    s->update_check = true;
    std::strcpy(s->ipc_addr, "tcp://127.0.0.1:5555");
    s->has_sound_on_ptt_down = true;
    s->sound_on_ptt_down.enabled = true;
    s->sound_on_ptt_down.file = xstrdup("C:\\beep.mp3");
    s->sound_on_ptt_down.volume = 0.75;
    s->has_key_push_to_mute_global = true;
    s->key_push_to_mute_global = hotkey({0x13});
    s->overlay_enabled = true;
    s->has_overlay = true;
    s->overlay.x = 300;
    std::strcpy(s->device_label, "Headset");
    s->device_name = xstrdup("Mic (USB)");
    s->has_stats = true;
    s->stats.version = 1;
    s->stats.launch_count = 17;
    // A 16-byte client id, the size the client-id text accessor accepts.
    s->client_id.size = 16;
    std::memset(s->client_id.bytes, 0xAB, 16);
    s->key_groups = static_cast<morvane_key_group_t*>(xcalloc(1, sizeof(morvane_key_group_t)));
    s->key_groups_count = 1;
    s->key_groups[0].has_ptt_key = true;
    s->key_groups[0].ptt_key = hotkey({0x14});
    const std::string original = encode(s.get());
    write_file(path, original);

    settings_get_result r = load();
    settings_ptr got(r.settings);
    ASSERT_NE(got, nullptr);
    // A format-7 file passes four steps, 7-8, 8-9, 9-10 and 10-11, each logged with ok 1.
    for (int v = 7; v < 11; v++) {
        EXPECT_TRUE(logged("migrated from " + std::to_string(v) + " to " + std::to_string(v + 1) + ", ok 1\n")) << log;
    }
    expect_backup(original, "migration");
    EXPECT_EQ(got->version, 11u);
    // The legacy top-level copies read 0 or absent after migration; their values now live in the
    // profile, where threshold shows as 0.4 below.
    EXPECT_EQ(got->update_interval_ms, 0u);
    EXPECT_EQ(got->threshold, 0.0);
    EXPECT_FALSE(got->has_sound_on_ptt_down);
    // Application-wide settings stay at the top level with their values.
    EXPECT_EQ(got->start_on_boot_type, MORVANE_START_ON_BOOT_TYPE_YES);
    EXPECT_TRUE(got->use_dorvik);
    EXPECT_FALSE(got->minimize_to_tray);
    EXPECT_STREQ(got->ipc_addr, "tcp://127.0.0.1:5555");
    EXPECT_EQ(got->stats.launch_count, 17u);
    EXPECT_EQ(got->client_id.size, 16u);
    EXPECT_EQ(got->app_version, 6000001u);
    ASSERT_EQ(got->profiles_count, 1u);
    // The one migrated profile carries the fixed default profile id.
    EXPECT_EQ(0, std::memcmp(got->profiles[0].id, settings_v3_default_profile_id, 16));
    const morvane_profile_settings_t* ps = &got->profiles[0].settings;
    EXPECT_EQ(ps->threshold, 0.4);
    EXPECT_TRUE(ps->use_deact_threshold);
    EXPECT_EQ(ps->deact_threshold, 0.2);
    EXPECT_TRUE(ps->safe);
    EXPECT_EQ(ps->safe_interval_ms, 1500u);
    EXPECT_EQ(ps->release_delay_ms, 250u);
    EXPECT_EQ(ps->activation_mode, MORVANE_ACTIVATION_MODE_MANUAL);
    EXPECT_EQ(ps->meter_type, MORVANE_METER_TYPE_PEAK_VALUE_API);
    ASSERT_TRUE(ps->has_sound_on_ptt_down);
    EXPECT_STREQ(ps->sound_on_ptt_down.file, "C:\\beep.mp3");
    EXPECT_EQ(ps->sound_on_ptt_down.volume, 0.75);
    EXPECT_FALSE(ps->has_sound_on_toggle_mute_global_on);  // the old record had none
    EXPECT_TRUE(ps->overlay_enabled);
    EXPECT_EQ(ps->overlay.x, 300);
    EXPECT_STREQ(ps->device_label, "Headset");
    EXPECT_STREQ(ps->device_name, "Mic (USB)");
    // Unlike format 3's device_name_or_uuid, a format-7 device_name is not copied into
    // device_uuid.
    EXPECT_EQ(ps->device_uuid, nullptr);
    // The 9-to-10 step set the alert defaults.
    EXPECT_EQ(ps->mic_inactivity_threshold_ms, 180000u);
    EXPECT_TRUE(ps->has_mic_inactivity_sound);
    // The key group and the global push-to-mute key are Keys now.
    ASSERT_EQ(ps->keys_count, 2u);
    EXPECT_EQ(ps->keys[0].which_variant, MORVANE_KEY_KEY_PUSH_TO_TALK_TAG);
    EXPECT_EQ(keys_of(ps->keys[0].variant.key_push_to_talk.key), std::vector<uint32_t>{0x14});
    EXPECT_EQ(ps->keys[1].which_variant, MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG);
}

// Every legacy sound and hotkey of a format-7 record lands in its own profile field and, for
// the hotkeys, as a Key of the matching variant in the order the last step appends them.
TEST_F(settings_store, format_7_sounds_and_hotkeys_field_by_field) {
    settings_ptr s = bare_record(7);
    s->app_version = 6000001;
    // Member pointers pair each legacy top-level sound with its profile counterpart, so one loop
    // can set all fifteen and another check them.
    struct sound_field {
        bool morvane_settings_t::*old_has;
        morvane_sound_t morvane_settings_t::*old_sound;
        bool morvane_profile_settings_t::*has;
        morvane_sound_t morvane_profile_settings_t::*sound;
    };
// Token pasting builds both has_ flags and both sound members from one name, which requires the
// legacy and profile fields to share that name.
#define SOUND(name)                                                                                     \
    sound_field {                                                                                         \
        &morvane_settings_t::has_##name, &morvane_settings_t::name, &morvane_profile_settings_t::has_##name, \
            &morvane_profile_settings_t::name                                                            \
    }
    // Profile tags 10 to 24 in order: legacy tags 17 to 27, then 61 to 64.
    const sound_field sounds[] = {
        SOUND(sound_on_ptt_down),
        SOUND(sound_on_ptt_up),
        SOUND(sound_on_push_to_mute_down),
        SOUND(sound_on_push_to_mute_up),
        SOUND(sound_on_push_to_mute_global_down),
        SOUND(sound_on_push_to_mute_global_up),
        SOUND(sound_on_set_mode_to_voice_activity),
        SOUND(sound_on_set_mode_to_tap),
        SOUND(sound_on_set_mode_to_manual),
        SOUND(sound_on_set_mode_to_tap_open_mic_to_ptt),
        SOUND(sound_on_set_mode_to_manual_open_mic_to_ptt),
        SOUND(sound_on_toggle_mute_global_on),
        SOUND(sound_on_toggle_mute_global_off),
        SOUND(sound_on_toggle_mute_on),
        SOUND(sound_on_toggle_mute_off),
    };
#undef SOUND
    for (size_t i = 0; i < std::size(sounds); i++) {
        // Index 12 is sound_on_toggle_mute_global_off.
        if (i == 12) continue;  // absent in the old record: absent afterwards, replacing the default
        s.get()->*sounds[i].old_has = true;
        (s.get()->*sounds[i].old_sound).enabled = i % 2 == 0;
        (s.get()->*sounds[i].old_sound).volume = 0.01 * (double)(i + 1);
    }
    struct hotkey_field {
        bool morvane_settings_t::*old_has;
        morvane_hotkey_t morvane_settings_t::*old_hotkey;
        // The Key tag the migrated hotkey must carry.
        pb_size_t variant;
    };
#define HOTKEY(name, tag) hotkey_field{&morvane_settings_t::has_##name, &morvane_settings_t::name, tag}
    // In the order the Keys are appended: profile tags 25, 34, 26 to 33.
    const hotkey_field hotkeys[] = {
        HOTKEY(key_push_to_mute_global, MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG),
        HOTKEY(key_toggle_mute_global, MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG),
        HOTKEY(key_set_mode_to_voice_activity, MORVANE_KEY_KEY_SET_MODE_TO_VOICE_ACTIVITY_TAG),
        HOTKEY(key_set_mode_to_tap, MORVANE_KEY_KEY_SET_MODE_TO_TAP_TAG),
        HOTKEY(key_set_mode_to_manual, MORVANE_KEY_KEY_SET_MODE_TO_MANUAL_TAG),
        HOTKEY(key_set_mode_to_tap_open_mic_to_ptt, MORVANE_KEY_KEY_SET_MODE_TO_TAP_OPEN_MIC_TO_PTT_TAG),
        HOTKEY(key_set_mode_to_manual_open_mic_to_ptt, MORVANE_KEY_KEY_SET_MODE_TO_MANUAL_OPEN_MIC_TO_PTT_TAG),
        HOTKEY(key_swap_mode_between_manual_and_voice_activity,
               MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_VOICE_ACTIVITY_TAG),
        HOTKEY(key_swap_mode_between_manual_and_tap, MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_TAP_TAG),
        HOTKEY(key_swap_mode_between_manual_and_manual_open_mic_to_ptt,
               MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_MANUAL_OPEN_MIC_TO_PTT_TAG),
    };
#undef HOTKEY
    for (size_t i = 0; i < std::size(hotkeys); i++) {
        s.get()->*hotkeys[i].old_has = true;
        // Hotkey i gets the single code 0x60 + i, 0x60 to 0x69 for the ten fields, so each Key can
        // be traced back to its legacy field.
        s.get()->*hotkeys[i].old_hotkey = hotkey({0x60 + (uint32_t)i});
    }
    // Profile values that are neither sounds nor keys, which must move too: the open-mic option,
    // the activation window and the device uuid.
    s->open_mic_to_ptt_consume_input = true;
    s->activation_window_enabled = true;
    s->activation_window_ms = 321;
    s->device_uuid = xstrdup("{endpoint}");
    const std::string original = encode(s.get());
    write_file(path, original);

    settings_get_result r = load();
    settings_ptr got(r.settings);
    ASSERT_NE(got, nullptr);
    expect_backup(original, "migration");
    const morvane_profile_settings_t* ps = &got->profiles[0].settings;
    for (size_t i = 0; i < std::size(sounds); i++) {
        SCOPED_TRACE(i);
        if (i == 12) {
            EXPECT_FALSE(ps->*sounds[i].has);
            continue;
        }
        ASSERT_TRUE(ps->*sounds[i].has);
        EXPECT_EQ((ps->*sounds[i].sound).enabled, i % 2 == 0);
        // Compares within a few ULPs, so volumes computed with floating arithmetic need not match
        // bit for bit.
        EXPECT_DOUBLE_EQ((ps->*sounds[i].sound).volume, 0.01 * (double)(i + 1));
    }
    EXPECT_TRUE(ps->open_mic_to_ptt_consume_input);
    EXPECT_TRUE(ps->activation_window_enabled);
    EXPECT_EQ(ps->activation_window_ms, 321u);
    EXPECT_STREQ(ps->device_uuid, "{endpoint}");
    EXPECT_FALSE(ps->has_overlay);  // the old record had none
    // bare_record left the profile without Keys, so exactly these ten appear, in the array's
    // order.
    ASSERT_EQ(ps->keys_count, std::size(hotkeys));
    for (size_t i = 0; i < std::size(hotkeys); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ps->keys[i].which_variant, hotkeys[i].variant);
        EXPECT_EQ(keys_of(*morvane_key_get_hotkey(&ps->keys[i])), std::vector<uint32_t>{0x60 + (uint32_t)i});
    }
}

// Formats 8 and 9: the alert options of every profile that has settings get their defaults.
TEST_F(settings_store, formats_8_and_9_get_the_alert_defaults) {
    for (uint32_t version : {8u, 9u}) {
        SCOPED_TRACE(version);
        for (const auto& b : backups()) fs::remove(b);
        settings_ptr s(settings_v3_get_defaults());
        s->version = version;
        // Grows profiles from 1 to 2 entries; the new slot is then cleared, so the second profile
        // has only an id and no settings.
        s->profiles = static_cast<morvane_profile_t*>(xarray_resize(s->profiles, 1, 2, sizeof(morvane_profile_t)));
        s->profiles_count = 2;
        s->profiles[1] = {};
        s->profiles[1].id[0] = 1;  // a profile without settings
        morvane_profile_settings_t* old = &s->profiles[0].settings;
        // Every alert option is set away from its default, so the checks below show that the
        // migration reset each one.
        old->has_mic_inactivity_sound = false;
        old->mic_inactivity_detection = MORVANE_MIC_INACTIVITY_DETECTION_ACTIVITY;
        old->mic_inactivity_threshold_ms = 5;
        old->no_alert_while_afk = false;
        old->afk_detection_source = MORVANE_AFK_DETECTION_SOURCE_ANY_INPUT;
        old->afk_threshold_ms = 6;
        old->afk_auto_mute_threshold_ms = 7;
        old->afk_auto_mute_detection_source = MORVANE_AFK_DETECTION_SOURCE_ANY_INPUT;
        old->afk_auto_mute = true;  // not an alert option: kept
        const std::string original = encode(s.get());
        write_file(path, original);

        settings_get_result r = load();
        settings_ptr got(r.settings);
        ASSERT_NE(got, nullptr);
        // Format 8 logs three steps and format 9 two, both ending at 11.
        for (uint32_t v = version; v < 11; v++) {
            EXPECT_TRUE(logged("migrated from " + std::to_string(v) + " to " + std::to_string(v + 1) + ", ok 1\n")) << log;
        }
        expect_backup(original, "migration");
        const morvane_profile_settings_t* ps = &got->profiles[0].settings;
        ASSERT_TRUE(ps->has_mic_inactivity_sound);
        EXPECT_TRUE(ps->mic_inactivity_sound.enabled);
        EXPECT_EQ(ps->mic_inactivity_sound.volume, 0.5);
        EXPECT_EQ(ps->mic_inactivity_detection, MORVANE_MIC_INACTIVITY_DETECTION_NONE);
        EXPECT_EQ(ps->mic_inactivity_threshold_ms, 180000u);
        EXPECT_TRUE(ps->no_alert_while_afk);
        EXPECT_EQ(ps->afk_detection_source, MORVANE_AFK_DETECTION_SOURCE_PHYSICAL_INPUT);
        EXPECT_EQ(ps->afk_threshold_ms, 30000u);
        EXPECT_EQ(ps->afk_auto_mute_threshold_ms, 120000u);
        EXPECT_EQ(ps->afk_auto_mute_detection_source, MORVANE_AFK_DETECTION_SOURCE_PHYSICAL_INPUT);
        EXPECT_TRUE(ps->afk_auto_mute);
        // A profile without settings stays without them rather than being given defaults.
        EXPECT_FALSE(got->profiles[1].has_settings);
    }
}

TEST_F(settings_store, format_3_push_to_talk_and_push_to_mute_keys_become_one_group) {
    settings_ptr s = bare_record(3);
    s->has_key = true;
    s->key = hotkey({0x7A});
    s->has_key_push_to_mute = true;
    s->key_push_to_mute = hotkey({0x11, 0x7A});
    s->extra_trigger_keys = static_cast<morvane_hotkey_t*>(xcalloc(22, sizeof(morvane_hotkey_t)));
    s->extra_trigger_keys_count = 22;  // the group holds 20
    for (uint32_t i = 0; i < 22; i++) s->extra_trigger_keys[i] = hotkey({0x41 + i});
    // The combined device field is split: the same text goes to the profile's device_name and
    // device_uuid, and the legacy field is cleared.
    s->device_name_or_uuid = xstrdup("{0.0.1.00000000}.{abc}");
    s->has_stats = true;
    s->stats.launch_count = 9;  // format 5 restarted the statistics
    s->minimize_to_tray = true;
    const std::string original = encode(s.get());
    write_file(path, original);

    settings_get_result r = load();
    settings_ptr got(r.settings);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(logged("migrated from 3 to 4, ok 1\n")) << log;
    EXPECT_TRUE(logged("migrated from 10 to 11, ok 1\n"));
    expect_backup(original, "migration");
    // app_version was never set in the format-3 record; after loading it holds the current one.
    EXPECT_EQ(got->app_version, SETTINGS_V3_APP_VERSION);
    EXPECT_EQ(got->stats.launch_count, 0u);
    EXPECT_EQ(got->stats.version, 1u);
    EXPECT_EQ(got->device_name_or_uuid, nullptr);
    EXPECT_EQ(got->extra_trigger_keys_count, 0u);
    const morvane_profile_settings_t* ps = &got->profiles[0].settings;
    EXPECT_STREQ(ps->device_name, "{0.0.1.00000000}.{abc}");
    EXPECT_STREQ(ps->device_uuid, "{0.0.1.00000000}.{abc}");
    // Of the 22 codes 0x41 to 0x56, only the first 20 (0x41 to 0x54) reach the profile: 1
    // push-to-talk, 1 push-to-mute and 20 extra triggers make 22 Keys.
    ASSERT_EQ(ps->keys_count, 22u);
    EXPECT_EQ(ps->keys[0].which_variant, MORVANE_KEY_KEY_PUSH_TO_TALK_TAG);
    // The format-3 group gets id 0, the id its push-to-mute Key refers to.
    EXPECT_EQ(ps->keys[0].variant.key_push_to_talk.id, 0u);
    EXPECT_EQ(keys_of(ps->keys[0].variant.key_push_to_talk.key), std::vector<uint32_t>{0x7A});
    EXPECT_EQ(ps->keys[1].which_variant, MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG);
    EXPECT_EQ(ps->keys[1].variant.key_push_to_mute.key_group_id, 0u);
    EXPECT_EQ(keys_of(ps->keys[1].variant.key_push_to_mute.key), (std::vector<uint32_t>{0x11, 0x7A}));
    for (size_t i = 2; i < 22; i++) {
        EXPECT_EQ(ps->keys[i].which_variant, MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG);
        EXPECT_EQ(ps->keys[i].variant.key_extra_trigger.key.keys[0], 0x41 + (i - 2));
    }
}

TEST_F(settings_store, message_pack_file_is_converted) {
    msgpack_sbuffer buf;
    msgpack_sbuffer_init(&buf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &buf, msgpack_sbuffer_write);
    auto key = [&](const char* k) { msgpack_pack_str_with_body(&pk, k, std::strlen(k)); };
    // A MessagePack map header gives the number of key-value pairs, so 9 must match the pairs
    // packed below.
    msgpack_pack_map(&pk, 9);
    key("version");
    msgpack_pack_uint32(&pk, 1);
    key("threshold");
    msgpack_pack_double(&pk, 0.3);
    key("key");
    // The packed value holds the key code in its low 16 bits and a modifier flag above it. The
    // conversion makes the modifier a leading code of its own: 0x0002007B gives {0x11, 0x7B} and
    // 0x00040041 gives {0x10, 0x41}.
    msgpack_pack_uint32(&pk, 0x0002007B);  // CTRL + F12
    key("key_push_to_mute");
    msgpack_pack_uint32(&pk, 0x00040041);  // SHIFT + A
    key("extra_trigger_keys");
    msgpack_pack_array(&pk, 1);
    msgpack_pack_uint32(&pk, 0x00000042);
    key("activation_mode");
    // Mode 2 comes out as MORVANE_ACTIVATION_MODE_MANUAL, as checked below.
    msgpack_pack_uint32(&pk, 2);
    key("sound_on_ptt_down_file");
    msgpack_pack_str_with_body(&pk, "click.wav", 9);
    key("update_check");
    msgpack_pack_false(&pk);
    key("device_name_or_uuid");
    msgpack_pack_str_with_body(&pk, "Line In", 7);
    // Copied out before msgpack_sbuffer_destroy frees buf.data.
    const std::string original(buf.data, buf.size);
    msgpack_sbuffer_destroy(&buf);
    write_file(path, original);

    settings_get_result r = load();
    settings_ptr got(r.settings);
    ASSERT_NE(got, nullptr);
    // The loader tries the current encoding first, then the MessagePack one, converts that to
    // format 3, and migrates on from there.
    EXPECT_TRUE(logged("v3 parse failed --> try v2\n")) << log;
    EXPECT_TRUE(logged("v2 parse ok --> convert to v3\n"));
    EXPECT_TRUE(logged("migrated from 3 to 4, ok 1\n"));
    expect_backup(original, "migration");
    EXPECT_EQ(got->version, 11u);
    EXPECT_FALSE(got->update_check);
    EXPECT_EQ(got->app_version, SETTINGS_V3_APP_VERSION);
    const morvane_profile_settings_t* ps = &got->profiles[0].settings;
    EXPECT_EQ(ps->threshold, 0.3);
    EXPECT_EQ(ps->activation_mode, MORVANE_ACTIVATION_MODE_MANUAL);
    EXPECT_STREQ(ps->device_name, "Line In");
    ASSERT_TRUE(ps->has_sound_on_ptt_down);
    EXPECT_STREQ(ps->sound_on_ptt_down.file, "click.wav");
    // Only the file name was stored, so the sound is present but disabled at volume 1.0.
    EXPECT_FALSE(ps->sound_on_ptt_down.enabled);
    EXPECT_EQ(ps->sound_on_ptt_down.volume, 1.0);
    ASSERT_EQ(ps->keys_count, 3u);
    EXPECT_EQ(keys_of(ps->keys[0].variant.key_push_to_talk.key), (std::vector<uint32_t>{0x11, 0x7B}));
    EXPECT_EQ(ps->keys[1].which_variant, MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG);
    EXPECT_EQ(keys_of(ps->keys[1].variant.key_push_to_mute.key), (std::vector<uint32_t>{0x10, 0x41}));
    EXPECT_EQ(ps->keys[2].which_variant, MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG);
    EXPECT_EQ(keys_of(ps->keys[2].variant.key_extra_trigger.key), std::vector<uint32_t>{0x42});
}

TEST_F(settings_store, message_pack_file_without_push_to_talk_key_keeps_f12) {
    msgpack_sbuffer buf;
    msgpack_sbuffer_init(&buf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &buf, msgpack_sbuffer_write);
    // An empty map: every value takes its old-format default, which includes the single
    // push-to-talk code 0x7B and the two true flags checked below.
    msgpack_pack_map(&pk, 0);
    write_file(path, std::string(buf.data, buf.size));
    msgpack_sbuffer_destroy(&buf);

    settings_get_result r = load();
    settings_ptr got(r.settings);
    const morvane_profile_settings_t* ps = &got->profiles[0].settings;
    ASSERT_EQ(ps->keys_count, 1u);
    EXPECT_EQ(keys_of(ps->keys[0].variant.key_push_to_talk.key), std::vector<uint32_t>{0x7B});
    EXPECT_TRUE(got->minimize_to_tray);
    EXPECT_TRUE(got->update_check);
}

// Files that must not be used: each gives the defaults, a backup of the bytes as read, a log
// line saying why, and the program goes on.
TEST_F(settings_store, unusable_files_fall_back_to_defaults_and_keep_the_original) {
    settings_ptr current(settings_v3_get_defaults());
    // A valid current-format encoding; the truncated case below uses its first half.
    const std::string good = encode(current.get());

    settings_ptr later(settings_v3_get_defaults());
    // Format 12 is later than the current format 11, so no migration can apply.
    later->version = 12;

    // Format 2 is below 3, where the migration chain starts; the expected log line shows the
    // MessagePack parser refused it as well.
    settings_ptr too_old = bare_record(2);
    too_old->minimize_to_tray = true;

    settings_ptr bad_profile(settings_v3_get_defaults());
    bad_profile->profile = 3;  // only one profile

    settings_ptr no_profiles(settings_v3_get_defaults());
    // Releases each profile's contents, frees the array with pb_free, and clears both pointer and
    // count, so the encoded record has zero profiles.
    for (pb_size_t i = 0; i < no_profiles->profiles_count; i++) morvane_profile_release(&no_profiles->profiles[i]);
    pb_free(no_profiles->profiles);
    no_profiles->profiles = nullptr;
    no_profiles->profiles_count = 0;

    settings_ptr twin_groups(settings_v3_get_defaults());
    // Two push-to-talk Keys with the same id 4 in one profile; validation refuses that.
    for (int i = 0; i < 2; i++) {
        morvane_key_t k = {};
        k.which_variant = MORVANE_KEY_KEY_PUSH_TO_TALK_TAG;
        k.variant.key_push_to_talk.id = 4;
        morvane_keys_append(&twin_groups->profiles[0].settings, &k);
    }

    // The profile switch would not tell two profiles apart. The values that could take their
    // default (an address the endpoint would not open, a threshold that is no level) do not
    // save such a record.
    settings_ptr twin_profiles(settings_v3_get_defaults());
    // Adds a profile named "Games", so two profiles exist, and the memcpy gives profile 0 the id
    // of profile 1.
    add_profiles_before_last(twin_profiles.get(), {"Games"});
    std::memcpy(twin_profiles->profiles[0].id, twin_profiles->profiles[1].id, 16);
    settings_v3_set_ipc_addr(twin_profiles.get(), "tcp://0.0.0.0:4000");
    twin_profiles->profiles[0].settings.threshold = std::nan("");

    // Format 3 never held key groups; its migration step cannot carry them.
    settings_ptr v3_with_groups = bare_record(3);
    v3_with_groups->key_groups = static_cast<morvane_key_group_t*>(xcalloc(1, sizeof(morvane_key_group_t)));
    v3_with_groups->key_groups_count = 1;

    // Format 10 with a key group whose new id cannot be told apart from an existing one.
    settings_ptr exhausted_ids(settings_v3_get_defaults());
    exhausted_ids->version = 10;
    {
        morvane_profile_settings_t* ps = &exhausted_ids->profiles[0].settings;
        morvane_key_t k = {};
        k.which_variant = MORVANE_KEY_KEY_PUSH_TO_TALK_TAG;
        k.variant.key_push_to_talk.id = UINT64_MAX - 1;  // the next id would be UINT64_MAX again
        morvane_keys_append(ps, &k);
        k.variant.key_push_to_talk.id = UINT64_MAX;
        morvane_keys_append(ps, &k);
        // One legacy group with no keys, which needs a new id in the 10-to-11 step.
        ps->key_groups = static_cast<morvane_key_group_t*>(xcalloc(1, sizeof(morvane_key_group_t)));
        ps->key_groups_count = 1;
    }

    // Old MessagePack files that convert, but into records the program cannot use.
    auto message_pack = [](const char* key, uint32_t value, bool as_binary_hotkey) {
        msgpack_sbuffer buf;
        msgpack_sbuffer_init(&buf);
        msgpack_packer pk;
        msgpack_packer_init(&pk, &buf, msgpack_sbuffer_write);
        msgpack_pack_map(&pk, 1);
        msgpack_pack_str_with_body(&pk, key, std::strlen(key));
        if (as_binary_hotkey) {  // one key code, count 1
            uint8_t bin[44] = {};
            for (int b = 0; b < 4; b++) bin[b] = (uint8_t)(value >> (8 * b));
            bin[40] = 1;
            msgpack_pack_bin_with_body(&pk, bin, sizeof bin);
        } else {
            msgpack_pack_uint32(&pk, value);
        }
        std::string out(buf.data, buf.size);
        msgpack_sbuffer_destroy(&buf);
        return out;
    };

    struct fixture {
        const char* name;
        std::string bytes;
        const char* why;  // a log line that tells the cause
    };
    // Each case pairs the file bytes with a log fragment that names its cause.
    const std::vector<fixture> cases = {
        {"garbage", std::string("\xff\xff\xff\xff not settings at all"), "v2 parse failed\n"},
        {"truncated", good.substr(0, good.size() / 2), "pb_decode failed"},
        {"later format", encode(later.get()), "settings are from a later version --> can't migrate\n"},
        {"format below 3", encode(too_old.get()), "v2 parse failed\n"},
        {"current profile out of range", encode(bad_profile.get()), "current profile 3 is not below the profile count 1"},
        {"no profile", encode(no_profiles.get()), "no profile"},
        {"key group id twice", encode(twin_groups.get()), "key group id 4 used twice"},
        {"profile id twice", encode(twin_profiles.get()), "profile 1: profile id used twice"},
        {"format 3 with key groups", encode(v3_with_groups.get()), "migrated from 3 to 4, ok 0\n"},
        {"key group ids exhausted", encode(exhausted_ids.get()), "migrated from 10 to 11, ok 0\n"},
        // Hand-made files that would cost far more to hold than any real one: refused before
        // anything is allocated for them.
        {"65535 empty key groups in format 10",
         std::string("\x08\x0a") + wire_field(66, wire_field(4, wire_times(wire_field(39, ""), 65535))),
         "pb_decode failed, errmsg: more than 32 legacy key groups of a profile\n"},
        {"65535 empty profiles", std::string("\x08\x0b") + wire_times(wire_field(66, ""), 65535),
         "pb_decode failed, errmsg: more than 256 profiles\n"},
        {"old format, unknown activation mode", message_pack("activation_mode", 9, false),
         "converted v2 settings are not usable (profile 0: activation_mode 9 out of range)"},
        {"old format, key code beyond the key tables", message_pack("key", 0x10000, true),
         "converted v2 settings are not usable (profile 0, key 0: key code 65536 does not fit the key tables)"},
    };
    for (const fixture& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's backup is removed first, so expect_fallback's check for exactly one
        // backup concerns this case alone.
        for (const auto& b : backups()) fs::remove(b);
        write_file(path, c.bytes);
        settings_get_result r = load();
        expect_fallback(r, c.bytes);
        EXPECT_TRUE(logged(c.why)) << log;
        // Every case, whatever the cause, ends in the same fallback line.
        EXPECT_TRUE(logged("fallback to defaults")) << log;
    }
}

// A file written before the endpoint took only loopback addresses with a fixed port (or holding
// a threshold that is no level) loses only that value: it takes its default, with a warning,
// and every profile and key stays; the original is kept in the backup.
TEST_F(settings_store, a_stored_value_the_rules_refuse_takes_its_default_and_the_rest_stays) {
    settings_ptr base(settings_v3_get_defaults());
    // Three profiles, push-to-talk Keys in profiles 0 and 2, current profile 1, and a non-default
    // threshold. A repair that reset anything beyond the refused value would show up in
    // settings_v3_equal.
    add_profiles_before_last(base.get(), {"Games", "Work"});
    append_push_to_talk_key(&base->profiles[0].settings, 3, 0x41);
    append_push_to_talk_key(&base->profiles[2].settings, 0, 0x7B);
    base->profile = 1;
    base->profiles[1].settings.threshold = 0.7;

    const std::string addr_127 = "tcp://127.0.0.1:4000/" + std::string(127 - 21, 'x');
    ASSERT_EQ(addr_127.size(), 127u);
    const std::string lan_line = "WARN: stored settings: ipc_addr \"tcp://192.168.1.5:4000\" is not a loopback address "
                                 "with a port from 1 to 65535 --> the default tcp://127.1.2.3:4000\n";
    using change = std::function<void(morvane_settings_t*)>;
    // Writes the field directly, so any text, even one the rules refuse, reaches the file.
    auto addr = [](const std::string& a) { return [a](morvane_settings_t* s) { std::strcpy(s->ipc_addr, a.c_str()); }; };
    // expected is null where the loaded record should equal base alone: the replaced ipc_addr
    // takes the default that base already holds.
    struct repair_case {
        const char* name;
        change stored;    // what the file holds beyond `base`
        change expected;  // the record loaded, beyond `base`
        std::vector<std::string> lines;
        const char* reason;
        uint64_t previous_app_version;
    };
    const std::vector<repair_case> cases = {
        {"an address of the network", addr("tcp://192.168.1.5:4000"), nullptr, {lan_line}, "replaced_values",
         SETTINGS_V3_APP_VERSION},
        {"127 characters", addr(addr_127), nullptr,
         {"ipc_addr \"" + addr_127 + "\" is not a loopback address"}, "replaced_values", SETTINGS_V3_APP_VERSION},
        {"port 0", addr("tcp://127.0.0.1:0"), nullptr, {"ipc_addr \"tcp://127.0.0.1:0\" is not"}, "replaced_values",
         SETTINGS_V3_APP_VERSION},
        {"port *", addr("tcp://[::1]:*"), nullptr, {"ipc_addr \"tcp://[::1]:*\" is not"}, "replaced_values",
         SETTINGS_V3_APP_VERSION},
        // Text from the file goes to the log on one line.
        {"a line feed in the address", addr("tcp://x\n[fake] line"), nullptr,
         {"ipc_addr \"tcp://x\\x0a[fake] line\" is not"}, "replaced_values", SETTINGS_V3_APP_VERSION},
        {"thresholds that are no levels",
         [](morvane_settings_t* s) {
             // NaN and 7 both lie outside 0 to 1. The replaced values are profile-specific
             // defaults: 0.5 for profile 1's threshold, which drops base's 0.7, and 0.25 for
             // profile 2's deact_threshold.
             s->profiles[1].settings.threshold = std::nan("");
             s->profiles[2].settings.deact_threshold = 7;
         },
         [](morvane_settings_t* s) {
             s->profiles[1].settings.threshold = 0.5;
             s->profiles[2].settings.deact_threshold = 0.25;
         },
         {"WARN: stored settings: profile 1: threshold nan is not a level from 0 to 1 --> the default 0.5\n",
          "WARN: stored settings: profile 2: deact_threshold 7 is not a level from 0 to 1 --> the default 0.25\n"},
         "replaced_values", SETTINGS_V3_APP_VERSION},
        // The backup's reason is the one the file has anyway; the replaced value still warns.
        {"an older program's file",
         [](morvane_settings_t* s) {
             std::strcpy(s->ipc_addr, "tcp://192.168.1.5:4000");
             s->app_version = 5002003;
         },
         nullptr, {lan_line}, "app_version_changed", 5002003},
    };
    settings_ptr defaults(settings_v3_get_defaults());
    for (const repair_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& b : backups()) fs::remove(b);
        // Each case starts from its own clone of base, so one case's change cannot leak into the
        // next.
        settings_ptr stored(settings_v3_clone(base.get()));
        c.stored(stored.get());
        const std::string original = encode(stored.get());
        write_file(path, original);

        settings_get_result r = load();
        settings_ptr got(r.settings);
        settings_ptr expected(settings_v3_clone(base.get()));
        if (c.expected) c.expected(expected.get());
        EXPECT_TRUE(settings_v3_equal(got.get(), expected.get())) << log;
        // Even cases that change only thresholds leave the default address.
        EXPECT_STREQ(got->ipc_addr, SETTINGS_V3_DEFAULT_IPC_ADDR);
        EXPECT_EQ(got->profiles_count, 3u);
        EXPECT_EQ(r.previous_app_version, c.previous_app_version);
        for (const std::string& line : c.lines) EXPECT_TRUE(logged(line)) << line << "\n" << log;
        EXPECT_TRUE(logged("v3 parse ok\n")) << log;
        // A repair is no fallback: the rest of the record is used, the backup holds the exact
        // bytes, and the settings file on disk stays unchanged by the load.
        EXPECT_FALSE(logged("fallback to defaults")) << log;
        expect_backup(original, c.reason);
        EXPECT_EQ(read_file(path), original);
        char why[256];
        // why receives the validator's reason, which is streamed only if the repaired record still
        // fails.
        EXPECT_TRUE(settings_v3_validate(got.get(), why, sizeof why)) << why;
    }

    // An older format's file: migrated, then the value replaced.
    settings_ptr v10(settings_v3_clone(base.get()));
    // A format-10 file with the same refused address. Migration runs first, then the address is
    // replaced, and the backup reason stays migration.
    v10->version = 10;
    std::strcpy(v10->ipc_addr, "tcp://192.168.1.5:4000");
    write_file(path, encode(v10.get()));
    for (const auto& b : backups()) fs::remove(b);
    settings_ptr got(load().settings);
    EXPECT_STREQ(got->ipc_addr, SETTINGS_V3_DEFAULT_IPC_ADDR);
    EXPECT_EQ(got->profiles_count, 3u);
    // Profile 0's one Key survives both migration and repair.
    EXPECT_EQ(got->profiles[0].settings.keys_count, 1u);
    EXPECT_TRUE(logged(lan_line)) << log;
    expect_backup(encode(v10.get()), "migration");

    // The old MessagePack format: a threshold beyond the scale takes the default, the rest stays.
    msgpack_sbuffer buf;
    msgpack_sbuffer_init(&buf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &buf, msgpack_sbuffer_write);
    auto key = [&](const char* k) { msgpack_pack_str_with_body(&pk, k, std::strlen(k)); };
    // Threshold 3.0 is outside 0 to 1 and becomes 0.5, while deact_threshold 0.1 and activation
    // mode 2 stay as given.
    msgpack_pack_map(&pk, 3);
    key("threshold");
    msgpack_pack_double(&pk, 3.0);
    key("deact_threshold");
    msgpack_pack_double(&pk, 0.1);
    key("activation_mode");
    msgpack_pack_uint32(&pk, 2);
    const std::string old_format(buf.data, buf.size);
    msgpack_sbuffer_destroy(&buf);
    write_file(path, old_format);
    for (const auto& b : backups()) fs::remove(b);
    got.reset(load().settings);
    const morvane_profile_settings_t* ps = &got->profiles[0].settings;
    EXPECT_EQ(ps->threshold, 0.5);
    EXPECT_EQ(ps->deact_threshold, 0.1);
    EXPECT_EQ(ps->activation_mode, MORVANE_ACTIVATION_MODE_MANUAL);
    EXPECT_TRUE(logged("WARN: stored settings: profile 0: threshold 3 is not a level from 0 to 1 --> the default 0.5\n"))
        << log;
    expect_backup(old_format, "migration");
}

TEST_F(settings_store, a_second_backup_in_the_same_second_does_not_replace_the_first) {
    // Two damaged files loaded back to back usually fall within the same second. Both contents
    // must still be found among the backups, so the second backup did not overwrite the first.
    write_file(path, "first damaged content");
    settings_v3_free(load().settings);
    write_file(path, "second damaged content");
    settings_v3_free(load().settings);
    auto baks = backups();
    ASSERT_GE(baks.size(), 2u);
    std::vector<std::string> contents;
    for (const auto& b : baks) contents.push_back(read_file(b));
    EXPECT_NE(std::find(contents.begin(), contents.end(), "first damaged content"), contents.end());
    EXPECT_NE(std::find(contents.begin(), contents.end(), "second damaged content"), contents.end());
}

TEST_F(settings_store, a_backup_that_cannot_be_written_is_logged) {
    // A file name so long that the backup's name no longer fits the file system's limit.
    path = dir / std::string(245, 's');
    write_file(path, "damaged content");
    settings_get_result r = load();
    settings_ptr got(r.settings);
    settings_ptr defaults(settings_v3_get_defaults());
    EXPECT_TRUE(settings_v3_equal(got.get(), defaults.get()));
    // Both lines are matched only up to the '.' after the path, because the rest holds the
    // seconds.
    EXPECT_TRUE(logged("backup: reason corrupted_settings, path " + path.string() + ".")) << log;
    EXPECT_TRUE(logged("ERR: failed to write settings backup (path: " + path.string() + ".")) << log;
    // The failed backup does not touch the original, which keeps its bytes.
    EXPECT_EQ(read_file(path), "damaged content");
}

TEST_F(settings_store, failed_save_is_logged_and_keeps_the_old_file) {
    settings_ptr s(settings_v3_get_defaults());
    // missing-dir is never created, so writing the target fails.
    const fs::path target = dir / "missing-dir" / "Morvane.settings.bin";
    ::testing::internal::CaptureStdout();
    settings_v3_save(s.get(), target.c_str());
    // A null record and a null path are passed too; only the first call's log line is checked, and
    // none of the three may create the target.
    settings_v3_save(nullptr, target.c_str());
    settings_v3_save(s.get(), nullptr);
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(logged("ERR: failed to write settings file (path: " + target.string() + ")\n")) << log;
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(settings_store, default_records) {
    settings_ptr d(settings_v3_get_defaults());
    settings_ptr fresh(settings_v3_new_defaults_v11());
    // The stored defaults and a newly built format-11 default record agree, and both pass
    // validation.
    EXPECT_TRUE(settings_v3_equal(d.get(), fresh.get()));
    EXPECT_TRUE(settings_v3_validate(d.get(), nullptr, 0));

    // The format-3 defaults keep the legacy top-level layout: threshold 0.5, release delay 500 ms,
    // and a push-to-talk hotkey with the single code 0x7B.
    settings_ptr v3(settings_v3_get_defaults_v3());
    EXPECT_EQ(v3->version, 3u);
    EXPECT_EQ(v3->threshold, 0.5);
    EXPECT_EQ(v3->update_interval_ms, 10u);
    EXPECT_EQ(v3->release_delay_ms, 500u);
    ASSERT_TRUE(v3->has_key);
    EXPECT_EQ(keys_of(v3->key), std::vector<uint32_t>{0x7B});
    EXPECT_STREQ(v3->device_label, "Device 1");

    // A clone of an older record comes out migrated.
    settings_ptr migrated(settings_v3_clone(v3.get()));
    EXPECT_EQ(migrated->version, 11u);
    // The format-3 hotkey becomes the profile's one Key.
    EXPECT_EQ(migrated->profiles[0].settings.keys_count, 1u);
}

TEST(settings_v3_accessors, ipc_addr) {
    settings_ptr s(settings_v3_new_defaults_v11());
    // A null record reads as the default address.
    EXPECT_STREQ(settings_v3_get_ipc_addr(nullptr), "tcp://127.1.2.3:4000");
    settings_v3_set_ipc_addr(s.get(), "tcp://127.0.0.1:9");
    EXPECT_STREQ(settings_v3_get_ipc_addr(s.get()), "tcp://127.0.0.1:9");
    // Both the empty string and null reset the field to the default.
    settings_v3_set_ipc_addr(s.get(), "");
    EXPECT_STREQ(s->ipc_addr, "tcp://127.1.2.3:4000");
    settings_v3_set_ipc_addr(s.get(), "tcp://127.0.0.1:9");
    settings_v3_set_ipc_addr(s.get(), nullptr);
    EXPECT_STREQ(s->ipc_addr, "tcp://127.1.2.3:4000");
    // An empty stored address also reads as the default.
    s->ipc_addr[0] = '\0';
    EXPECT_STREQ(settings_v3_get_ipc_addr(s.get()), "tcp://127.1.2.3:4000");
    const std::string long_addr(200, 'x');
    settings_v3_set_ipc_addr(s.get(), long_addr.c_str());
    // A 200-character address is cut to 127 characters.
    EXPECT_EQ(std::strlen(s->ipc_addr), 127u);
}

TEST(settings_v3_accessors, client_id_text) {
    settings_ptr s(settings_v3_new_defaults_v11());
    // The defaults hold no client id, so there is no text.
    EXPECT_EQ(settings_v3_client_id_text(s.get()), nullptr);
    s->client_id.size = 16;
    std::memset(s->client_id.bytes, 0, 16);
    char* text = settings_v3_client_id_text(s.get());
    ASSERT_NE(text, nullptr);
    // 16 zero bytes give 26 '0' characters; the caller frees the text with xfree.
    EXPECT_STREQ(text, "00000000000000000000000000");
    xfree(text);
    s->client_id.size = 15;
    // A 15-byte id gives null as well.
    EXPECT_EQ(settings_v3_client_id_text(s.get()), nullptr);
}

TEST(settings_v3_accessors, input_method_rule) {
    settings_ptr s(settings_v3_new_defaults_v11());
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    using M = morvane_input_method_t;
    // asks is the profile's configured method, the three flags are the availability arguments
    // passed in, and want is the method expected back.
    struct row {
        M asks;
        morvane_activation_mode_t mode;
        bool raw_input, faker, dorvik;
        M want;
    };
    const M V = MORVANE_INPUT_METHOD_VIRTUAL, F = MORVANE_INPUT_METHOD_FAKER, D = MORVANE_INPUT_METHOD_DORVIK;
    const auto manual = MORVANE_ACTIVATION_MODE_MANUAL;
    // In these rows, faker or dorvik is granted only in manual mode with raw input and its own
    // flag set; missing raw input, a missing flag, or either open-mic-to-PTT mode gives virtual.
    // Virtual stays virtual.
    const row rows[] = {
        {F, manual, true, true, true, F},
        {F, manual, true, false, true, V},
        {D, manual, true, true, true, D},
        {D, manual, true, true, false, V},
        {V, manual, true, true, true, V},
        {F, manual, false, true, true, V},  // no raw input
        {D, manual, false, true, true, V},
        {F, MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT, true, true, true, V},
        {D, MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT, true, true, true, V},
    };
    for (const row& r : rows) {
        ps->input_method = r.asks;
        ps->activation_mode = r.mode;
        EXPECT_EQ(settings_v3_input_method_for(s.get(), r.raw_input, r.faker, r.dorvik), r.want)
            << r.asks << " " << r.mode << " " << r.raw_input << r.faker << r.dorvik;
    }
    // A null record gives virtual.
    EXPECT_EQ(settings_v3_input_method_for(nullptr, true, true, true), V);
}

TEST(settings_v3_accessors, input_method_reads_the_command_line_and_the_devices) {
    settings_ptr s(settings_v3_new_defaults_v11());
    s->profiles[0].settings.input_method = MORVANE_INPUT_METHOD_FAKER;
    // Replaces the presence checks with callbacks returning true and false; with them and raw
    // input on, the faker request is granted.
    settings_v3_set_device_presence([] { return true; }, [] { return false; });
    const char* with_raw[] = {"morvane"};
    // Sets argv and the executable path; without --no-raw-input, raw input counts as available.
    cli_args_init_at(1, with_raw, "/opt/morvane/morvane");
    EXPECT_EQ(settings_v3_get_input_method(s.get()), MORVANE_INPUT_METHOD_FAKER);
    EXPECT_TRUE(settings_v3_uses_input_device(s.get()));
    // deinit comes before the next init, so the second command line replaces the first.
    cli_args_deinit();
    const char* no_raw[] = {"morvane", "--no-raw-input"};
    cli_args_init_at(2, no_raw, "/opt/morvane/morvane");
    // --no-raw-input alone turns the faker request into virtual, and then no input device is used.
    EXPECT_EQ(settings_v3_get_input_method(s.get()), MORVANE_INPUT_METHOD_VIRTUAL);
    EXPECT_FALSE(settings_v3_uses_input_device(s.get()));
    cli_args_deinit();
    // Null clears the injected callbacks so they do not outlast this test.
    settings_v3_set_device_presence(nullptr, nullptr);
}

}  // namespace
