// Usage statistics on an injected clock: timers and the capped statistics clock, overlay,
// mode, active, mute, route and client times, the recount over profiles, events and their
// bound, counters with the run totals, the installer tag and the base64 header form.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/cli_args.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "tests/support/settings_records.h"

namespace {

// Wall-clock seconds handed to every `stats_init_at` call; the start test expects a record with no
// first run time to take exactly this value.
constexpr uint64_t UNIX_NOW = 1790000000;

// Fixture for tests that run the module. Settings defaults and command-line arguments are set up
// once per suite; the module itself is started by `start` and torn down after each test.
class stats_test : public ::testing::Test {
protected:
    // `settings_v3_get_defaults` is used by every test, so the defaults must be initialised before
    // any test runs.
    static void SetUpTestSuite() {
        settings_init_defaults();
        const char* argv[] = {"morvane"};
        cli_args_init_at(1, argv, "/opt/morvane/morvane");
    }
    static void TearDownTestSuite() { cli_args_deinit(); }

    // Deinitialising here lets the next test start the module from scratch. Clearing the device
    // presence hooks keeps the lambdas installed by the route test from reaching later tests.
    void TearDown() override {
        stats_deinit();
        settings_v3_set_device_presence(nullptr, nullptr);
    }

    // Starts the module at tick `now` with the given record (the defaults when null).
    void start(morvane_settings_t* settings = nullptr, uint64_t at = 0) {
        // `now` is set first so that `advance_s` continues from `at`. The tick right after init is
        // at the same value, so the first one-second step counts exactly 1000 ms.
        now = at;
        stats_init_at(settings ? settings : settings_v3_get_defaults(), now, UNIX_NOW);
        stats_tick(now);
    }
    // Ticks in one-second steps.
    void advance_s(int seconds) {
        // Steps of 1000 ms stay below the 1100 ms per-tick cap, so n steps add exactly n seconds;
        // for example, `advance_s(30)` adds 30.0.
        for (int i = 0; i < seconds; i++) stats_tick(now += 1000);
    }
    // Stores before taking the snapshot, so running timers show their time so far. The overlay
    // test reads 35 s while the overlay is still on. Tests that check only counters or events use
    // `stats_snapshot` directly.
    stats_ptr stored() {
        stats_store_in_settings();
        return stats_ptr(stats_snapshot());
    }
    // Linear search over the stored mode entries. -1 is returned for a missing mode, so an
    // expected time of zero or more fails visibly instead of matching a default.
    static double mode_seconds(const morvane_stats_t& s, uint32_t mode) {
        for (pb_size_t i = 0; i < s.mode_times_count; i++) {
            if (s.mode_times[i].mode == mode) return s.mode_times[i].seconds;
        }
        return -1;
    }
    // Applies a change to a copy of the current settings and tells the module.
    template <typename F>
    void change_settings(settings_ptr& current, F f) {
        // `current` is the fixture's own record, separate from the clone the module was started
        // with, so the change is made in place and then reported.
        f(current.get());
        stats_on_settings_changed(current.get());
    }

    // Last tick value fed by `start` and `advance_s`. Direct `stats_tick` calls in a test do not
    // update it.
    uint64_t now = 0;
};

// Trace: start at 0, then an update to 500 adds 500. The update to 5000 is capped to 1100, giving
// 1600. Stopping at 5300 adds 300 from the kept last value 5000, giving 1900 ms, which is taken as
// 1.9 s.
TEST(stats_timer, caps_each_step_and_takes_seconds) {
    stats_timer t = {};
    stats_timer_update(&t, 100);  // not running: nothing
    stats_timer_start(&t, 0);
    stats_timer_update(&t, 500);
    stats_timer_update(&t, 5000);
    EXPECT_EQ(t.accumulated_ms, 1600u);
    stats_timer_update(&t, 4000);  // earlier than the last value: nothing
    EXPECT_EQ(t.accumulated_ms, 1600u);
    stats_timer_start(&t, 9000);  // already running: keeps its last value
    EXPECT_EQ(t.last, 5000u);
    stats_timer_stop(&t, 5300);
    EXPECT_FALSE(t.running);
    EXPECT_DOUBLE_EQ(stats_timer_take_seconds(&t), 1.9);
    EXPECT_EQ(t.accumulated_ms, 0u);
}

// The check covers lead bytes, sequence length and overlong forms, but not the surrogate range or
// the upper code point limit, as the two passing cases show.
TEST(stats_utf8, well_formed_rule) {
    EXPECT_TRUE(stats_utf8_well_formed("plain"));
    EXPECT_TRUE(stats_utf8_well_formed("\xc3\xa9t\xc3\xa9"));
    EXPECT_TRUE(stats_utf8_well_formed("\xe2\x82\xac"));
    EXPECT_TRUE(stats_utf8_well_formed("\xf0\x9f\x98\x80"));
    EXPECT_TRUE(stats_utf8_well_formed("\xed\xa0\x80"));      // a surrogate value passes
    EXPECT_TRUE(stats_utf8_well_formed("\xf4\x90\x80\x80"));  // above U+10FFFF passes
    EXPECT_FALSE(stats_utf8_well_formed("\xc3"));             // cut
    EXPECT_FALSE(stats_utf8_well_formed("ab\xe2\x82"));       // cut
    EXPECT_FALSE(stats_utf8_well_formed("\xc0\x80"));         // lead byte C0
    EXPECT_FALSE(stats_utf8_well_formed("\xe0\x80\x80"));     // below 0x800
    EXPECT_FALSE(stats_utf8_well_formed("\xf0\x80\x80\x80"));  // below 0x10000
    // A continuation byte with no lead byte.
    EXPECT_FALSE(stats_utf8_well_formed("\x80"));
    // Lead bytes for five-byte forms are rejected.
    EXPECT_FALSE(stats_utf8_well_formed("\xf8\x88\x80\x80\x80"));
}

// Trace: `launch_count` 4 becomes 5. Of the four client times, the cut tag and the negative
// seconds are dropped. The two survivors keep their order, and the client id is carried over
// unchanged.
TEST_F(stats_test, start_counts_the_launch_and_cleans_client_times) {
    morvane_settings_t* s = settings_v3_get_defaults();
    s->stats.launch_count = 4;
    s->client_id.size = 16;
    std::memset(s->client_id.bytes, 7, 16);
    // `xcalloc` zero-fills the entries, so each tag is terminated before `strcpy` writes into it.
    s->stats.client_times = static_cast<morvane_stats_client_time_t*>(xcalloc(4, sizeof(morvane_stats_client_time_t)));
    s->stats.client_times_count = 4;
    const char* tags[] = {"overlay", "bad\xc3", "negative", "obs"};
    const double secs[] = {5, 6, -1, 7};
    for (int i = 0; i < 4; i++) {
        std::strcpy(s->stats.client_times[i].tag, tags[i]);
        s->stats.client_times[i].seconds = secs[i];
    }
    start(s);
    stats_ptr got(stats_snapshot());
    EXPECT_EQ(got->launch_count, 5u);
    EXPECT_EQ(got->first_run_time, UNIX_NOW);
    ASSERT_EQ(got->client_id.size, 16u);
    EXPECT_EQ(got->client_id.bytes[15], 7);
    ASSERT_EQ(got->client_times_count, 2u);
    EXPECT_STREQ(got->client_times[0].tag, "overlay");
    EXPECT_STREQ(got->client_times[1].tag, "obs");
}

TEST_F(stats_test, first_run_time_is_kept) {
    morvane_settings_t* s = settings_v3_get_defaults();
    s->stats.first_run_time = 1234;
    start(s);
    EXPECT_EQ(stats_ptr(stats_snapshot())->first_run_time, 1234u);
}

// Activity starts at tick 0. Ticks at 500 and 5000 add 500 plus the capped 1100, which is 1.6 s,
// all credited to the default automatic mode.
TEST_F(stats_test, clock_advances_by_at_most_1100_ms_per_tick) {
    start(nullptr, 0);
    stats_on_activity_changed(true);
    stats_tick(500);
    stats_tick(5000);
    stats_on_activity_changed(false);
    stats_ptr s = stored();
    EXPECT_DOUBLE_EQ(s->active_seconds, 1.6);
    EXPECT_DOUBLE_EQ(s->active_seconds_automatic, 1.6);
    EXPECT_EQ(s->activity_count, 1u);
    // A tick value that went backwards counts 1100 ms.
    stats_on_activity_changed(true);
    stats_tick(100);
    stats_on_activity_changed(false);
    EXPECT_DOUBLE_EQ(stored()->active_seconds, 2.7);
}

// Trace: enabling adds nothing until a tick. Then 30 s on, 10 s off that are ignored, and 5 s on
// give 35. Storing does not stop the timer, so 2 more seconds give 37.
TEST_F(stats_test, overlay_time) {
    settings_ptr cur(settings_v3_get_defaults());
    start(settings_v3_clone(cur.get()), 1000);
    change_settings(cur, [](morvane_settings_t* s) { s->profiles[0].settings.overlay_enabled = true; });
    EXPECT_EQ(stored()->overlay_enabled_seconds, 0.0);
    advance_s(30);
    change_settings(cur, [](morvane_settings_t* s) { s->profiles[0].settings.overlay_enabled = false; });
    EXPECT_DOUBLE_EQ(stored()->overlay_enabled_seconds, 30.0);
    advance_s(10);  // off: not counted
    change_settings(cur, [](morvane_settings_t* s) { s->profiles[0].settings.overlay_enabled = true; });
    advance_s(5);
    EXPECT_DOUBLE_EQ(stored()->overlay_enabled_seconds, 35.0);
    advance_s(2);
    EXPECT_DOUBLE_EQ(stored()->overlay_enabled_seconds, 37.0);
}

// Activity runs for 10 s in automatic mode and 20 s in manual mode. Each mode gets its own
// `mode_times` entry, and the active time is split the same way.
TEST_F(stats_test, mode_times_and_active_time_per_mode) {
    settings_ptr cur(settings_v3_get_defaults());
    start(settings_v3_clone(cur.get()), 1000);
    stats_on_activity_changed(true);
    advance_s(10);
    change_settings(cur, [](morvane_settings_t* s) { s->profiles[0].settings.activation_mode = MORVANE_ACTIVATION_MODE_MANUAL; });
    advance_s(20);
    stats_ptr s = stored();
    ASSERT_EQ(s->mode_times_count, 2u);
    EXPECT_DOUBLE_EQ(mode_seconds(*s, MORVANE_ACTIVATION_MODE_AUTOMATIC), 10.0);
    EXPECT_DOUBLE_EQ(mode_seconds(*s, MORVANE_ACTIVATION_MODE_MANUAL), 20.0);
    EXPECT_DOUBLE_EQ(s->active_seconds, 30.0);
    EXPECT_DOUBLE_EQ(s->active_seconds_automatic, 10.0);
    EXPECT_DOUBLE_EQ(s->active_seconds_manual, 20.0);
}

TEST_F(stats_test, recount_over_profiles) {
    settings_ptr cur(settings_v3_get_defaults());
    morvane_settings_t* s = cur.get();
    // Grows the profile array from 1 to 3 entries; the two new entries are given default profile
    // settings on the next line.
    s->profiles = static_cast<morvane_profile_t*>(xarray_resize(s->profiles, 1, 3, sizeof(morvane_profile_t)));
    s->profiles_count = 3;
    for (pb_size_t p = 1; p < 3; p++) settings_v3_default_profile(&s->profiles[p]);
    // Key groups per profile are 1, 3 and 2, which gives min 1, max 3 and average (1+3+2)/3 = 2.0.
    const int groups[] = {1, 3, 2};
    for (pb_size_t p = 0; p < 3; p++) {
        for (int g = 0; g < groups[p]; g++) {
            morvane_key_t key;
            morvane_key_group_new(&key, &s->profiles[p].settings);
            morvane_keys_append(&s->profiles[p].settings, &key);
        }
    }
    s->profiles[2].settings.input_method = MORVANE_INPUT_METHOD_DORVIK;
    // Trigger 0 of profile 1 and the only trigger of profile 2 keep their zero-filled type. The
    // expected `triggers_binary_name` of 2 shows that this zero type is counted as a binary name.
    s->profiles[1].activation_triggers =
        static_cast<morvane_activation_trigger_t*>(xcalloc(3, sizeof(morvane_activation_trigger_t)));
    s->profiles[1].activation_triggers_count = 3;
    s->profiles[1].activation_triggers[1].type = MORVANE_ACTIVATION_TRIGGER_TYPE_WINDOW_TITLE;
    s->profiles[1].activation_triggers[2].type = MORVANE_ACTIVATION_TRIGGER_TYPE_BINARY_PATH;
    s->profiles[2].activation_triggers =
        static_cast<morvane_activation_trigger_t*>(xcalloc(1, sizeof(morvane_activation_trigger_t)));
    s->profiles[2].activation_triggers_count = 1;
    s->auto_profile_switch = true;
    s->profiles[0].settings.afk_auto_mute = true;
    // The expectations below show this detection setting reported as `mic_inactivity_alert` being
    // true.
    s->profiles[0].settings.mic_inactivity_detection = MORVANE_MIC_INACTIVITY_DETECTION_ACTIVITY;
    start(settings_v3_clone(s));
    stats_ptr got = stored();
    EXPECT_EQ(got->version, 1u);
    EXPECT_EQ(got->profiles_count, 3u);
    EXPECT_EQ(got->key_groups_min, 1u);
    EXPECT_EQ(got->key_groups_max, 3u);
    EXPECT_DOUBLE_EQ(got->key_groups_avg, 2.0);
    EXPECT_FALSE(got->any_profile_faker);
    EXPECT_TRUE(got->any_profile_dorvik);
    EXPECT_EQ(got->triggers_total, 4u);
    EXPECT_EQ(got->triggers_max_per_profile, 3u);
    EXPECT_EQ(got->triggers_binary_name, 2u);
    EXPECT_EQ(got->triggers_binary_path, 1u);
    EXPECT_EQ(got->triggers_window_title, 1u);
    EXPECT_TRUE(got->auto_profile_switch);
    EXPECT_TRUE(got->afk_auto_mute);
    EXPECT_FALSE(got->afk_auto_unmute);
    EXPECT_TRUE(got->mic_inactivity_alert);
    EXPECT_EQ(got->app_version, SETTINGS_V3_APP_VERSION);
    EXPECT_TRUE(got->update_check);
    EXPECT_TRUE(got->minimize_to_tray);

    // Switching the current profile counts a switch.
    change_settings(cur, [](morvane_settings_t* x) { x->profile = 2; });
    EXPECT_EQ(stored()->profile_switches, 1u);
}

// Trace for "overlay": 5 s connected, 3 s disconnected and not counted, 2 s again, then 4 s
// alongside the others, so 5 + 2 + 4 = 11.
TEST_F(stats_test, client_times) {
    start(nullptr, 1000);
    const char* a[] = {"overlay"};
    stats_update_ipc_clients(a, 1);
    advance_s(5);
    stats_update_ipc_clients(nullptr, 0);  // disconnected
    advance_s(3);
    stats_update_ipc_clients(a, 1);  // again under the same tag
    advance_s(2);
    const std::string long_tag(60, 'L');
    // The empty tag gets no entry, which is why only two client times are stored.
    const char* both[] = {"overlay", long_tag.c_str(), ""};
    stats_update_ipc_clients(both, 3);
    advance_s(4);
    stats_ptr s = stored();
    ASSERT_EQ(s->client_times_count, 2u);
    EXPECT_STREQ(s->client_times[0].tag, "overlay");
    EXPECT_DOUBLE_EQ(s->client_times[0].seconds, 11.0);
    // Tags are cut to 48 bytes when stored.
    EXPECT_EQ(std::string(s->client_times[1].tag), long_tag.substr(0, 48));
    EXPECT_DOUBLE_EQ(s->client_times[1].seconds, 4.0);
    // The long tag is stored cut; its entry survives the check at the next start.
    EXPECT_TRUE(stats_utf8_well_formed(s->client_times[1].tag));
}

// Each of 100 tags is connected for one second in turn, but only `STATS_MAX_CLIENT_TIMES` entries
// are kept.
TEST_F(stats_test, client_tags_are_bounded) {
    start(nullptr, 1000);
    std::vector<std::string> tags;
    for (int i = 0; i < 100; i++) tags.push_back("client-" + std::to_string(i));
    for (const std::string& t : tags) {
        const char* one[] = {t.c_str()};
        stats_update_ipc_clients(one, 1);
        advance_s(1);
    }
    stats_update_ipc_clients(nullptr, 0);
    stats_ptr s = stored();
    EXPECT_EQ(s->client_times_count, STATS_MAX_CLIENT_TIMES);
    // A tag that already has an entry keeps being counted.
    const char* first[] = {"client-0"};
    stats_update_ipc_clients(first, 1);
    advance_s(3);
    stats_update_ipc_clients(nullptr, 0);
    s = stored();
    // "client-0" already had 1 s, and its 3 more seconds are still counted at the cap, giving 4.0.
    EXPECT_DOUBLE_EQ(s->client_times[0].seconds, 4.0);
}

TEST_F(stats_test, events_are_bounded_and_cleared) {
    start();
    // 101 pushes leave 100 events. Generated ids are nonzero and differ from one another.
    for (int i = 0; i < 101; i++) stats_push_event_kind(MORVANE_STATS_EVENT_FIRST_TIME_SETUP_FINISHED_TAG);
    stats_ptr s(stats_snapshot());
    ASSERT_EQ(s->events_count, 100u);
    static const uint8_t zero[16] = {};
    EXPECT_NE(std::memcmp(s->events[0].id, zero, 16), 0);
    EXPECT_NE(std::memcmp(s->events[0].id, s->events[1].id, 16), 0);

    // A zero `which_payload` means no payload, so this event is ignored just like a null pointer.
    morvane_stats_event_t none = {};  // no payload: ignored
    stats_clear_events();
    stats_push_event(&none);
    stats_push_event(nullptr);
    EXPECT_EQ(stats_ptr(stats_snapshot())->events_count, 0u);

    morvane_stats_event_t with_id = {};
    with_id.which_payload = MORVANE_STATS_EVENT_RUN_WITHOUT_ACTIVITY_TAG;
    std::memset(with_id.id, 0x42, 16);
    stats_push_event(&with_id);
    s.reset(stats_snapshot());
    ASSERT_EQ(s->events_count, 1u);
    EXPECT_EQ(s->events[0].id[0], 0x42);  // a given id is kept
}

// A repeated true is not a change. Two off-to-on changes give an `activity_count` of 2, but only
// the first pushes a first-activity event.
TEST_F(stats_test, first_activity_once_per_installation) {
    start();
    stats_on_activity_changed(true);
    stats_on_activity_changed(true);  // no change
    stats_on_activity_changed(false);
    stats_on_activity_changed(true);
    stats_ptr s = stored();
    ASSERT_EQ(s->events_count, 1u);
    EXPECT_EQ(s->events[0].which_payload, MORVANE_STATS_EVENT_FIRST_ACTIVITY_TAG);
    EXPECT_EQ(s->events[0].payload.first_activity.mode, (uint32_t)MORVANE_ACTIVATION_MODE_AUTOMATIC);
    EXPECT_TRUE(s->first_activity_seen);
    EXPECT_EQ(s->activity_count, 2u);

    // After a restart with the stored record, a first activity pushes nothing.
    morvane_settings_t* next = settings_v3_get_defaults();
    // Frees the default statistics arrays before the struct is overwritten with the clone.
    pb_release(MORVANE_STATS_FIELDS, &next->stats);
    stats_ptr copy(morvane_stats_clone(s.get()));
    next->stats = *copy;
    // Zeroing the clone keeps `copy`'s destructor from freeing the arrays now owned by `next`.
    std::memset(copy.get(), 0, sizeof *copy);  // ownership moved into the record
    stats_deinit();
    start(next);
    // The restored record still holds the earlier event, so it is cleared to isolate the check
    // that `first_activity_seen` suppresses a new one.
    stats_clear_events();
    stats_on_activity_changed(true);
    EXPECT_EQ(stats_ptr(stats_snapshot())->events_count, 0u);
}

// Each counter call adds one. Global mute is on for 3 s and off for 2 s before shutdown.
TEST_F(stats_test, counters_mute_and_run_totals) {
    start(nullptr, 1000);
    for (int i = 0; i < 3; i++) stats_count_ptt_press();
    stats_count_extra_trigger();
    stats_count_push_to_mute();
    stats_count_push_to_mute_global();
    stats_count_toggle_mute();
    stats_count_toggle_mute_global();
    stats_count_afk_auto_mute();
    stats_count_afk_auto_unmute();
    stats_count_mic_inactivity_alert();
    stats_count_autostart_spawn();
    stats_on_global_mute_changed(true);
    advance_s(3);
    stats_on_global_mute_changed(false);
    advance_s(2);
    // Shutdown pushes a run-totals event. It covers the 5 s of ticks since the start at 1000, and
    // its activity count is 0 because no activity was reported.
    stats_on_shutdown();
    stats_ptr s = stored();
    EXPECT_EQ(s->ptt_presses, 3u);
    EXPECT_EQ(s->extra_trigger_presses, 1u);
    EXPECT_EQ(s->push_to_mute_presses, 1u);
    EXPECT_EQ(s->push_to_mute_global_presses, 1u);
    EXPECT_EQ(s->toggle_mute_changes, 1u);
    EXPECT_EQ(s->toggle_mute_global_changes, 1u);
    EXPECT_EQ(s->afk_auto_mutes, 1u);
    EXPECT_EQ(s->afk_auto_unmutes, 1u);
    EXPECT_EQ(s->mic_inactivity_alerts, 1u);
    EXPECT_EQ(s->autostart_spawns, 1u);
    EXPECT_DOUBLE_EQ(s->global_mute_seconds, 3.0);
    ASSERT_EQ(s->events_count, 1u);
    ASSERT_EQ(s->events[0].which_payload, MORVANE_STATS_EVENT_RUN_TOTALS_TAG);
    const morvane_stats_event_run_totals_t& rt = s->events[0].payload.run_totals;
    EXPECT_DOUBLE_EQ(rt.run_seconds, 5.0);
    EXPECT_DOUBLE_EQ(rt.global_mute_seconds, 3.0);
    EXPECT_EQ(rt.ptt_presses, 3u);
    EXPECT_EQ(rt.mic_inactivity_alerts, 1u);
    EXPECT_EQ(rt.activity_count, 0u);
}

// Repeated for 2000 rounds to give the race many chances to appear. Exactly one press must survive
// each round, so a count made as soon as `stats_is_running` turns true is neither lost nor
// overwritten by the rest of init.
TEST_F(stats_test, a_counter_from_another_thread_never_sees_a_half_started_module) {
    // The counting thread counts as soon as the module says it runs, while the start may still
    // be building the record.
    for (int round = 0; round < 2000; round++) {
        std::atomic<bool> spinning{false};
        std::thread counter([&] {
            spinning = true;
            while (!stats_is_running()) {
            }
            stats_count_ptt_press();
        });
        // Waits until the thread is live before starting the module, so its spin overlaps the
        // init.
        while (!spinning) {
        }
        stats_init_at(settings_v3_get_defaults(), 0, UNIX_NOW);
        counter.join();
        stats_ptr s = stored();
        ASSERT_EQ(s->ptt_presses, 1u) << "round " << round;
        stats_deinit();
    }
}

TEST_F(stats_test, output_route_time_and_start_on_boot_events) {
    // Both presence hooks report true for this test; `TearDown` removes them.
    settings_v3_set_device_presence([] { return true; }, [] { return true; });
    settings_ptr cur(settings_v3_get_defaults());
    start(settings_v3_clone(cur.get()), 1000);
    // Trace: faker for 4 s, dorvik for 2 s, then virtual for 5 s, which feeds neither of the two
    // checked totals.
    change_settings(cur, [](morvane_settings_t* s) {
        s->profiles[0].settings.input_method = MORVANE_INPUT_METHOD_FAKER;
        s->start_on_boot_type = MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED;
    });
    advance_s(4);
    change_settings(cur, [](morvane_settings_t* s) {
        s->profiles[0].settings.input_method = MORVANE_INPUT_METHOD_DORVIK;
        s->start_on_boot_type = MORVANE_START_ON_BOOT_TYPE_NO;
    });
    advance_s(2);
    change_settings(cur, [](morvane_settings_t* s) { s->profiles[0].settings.input_method = MORVANE_INPUT_METHOD_VIRTUAL; });
    advance_s(5);
    stats_ptr s = stored();
    EXPECT_DOUBLE_EQ(s->faker_seconds, 4.0);
    EXPECT_DOUBLE_EQ(s->dorvik_seconds, 2.0);
    ASSERT_EQ(s->events_count, 2u);
    // Turning start on boot to "yes, minimized" pushes an enabled event with `minimized` set and
    // `admin` clear. Turning it back to no pushes a disabled event and leaves `start_on_boot_type`
    // at 0.
    EXPECT_EQ(s->events[0].which_payload, MORVANE_STATS_EVENT_START_ON_BOOT_ENABLED_TAG);
    EXPECT_TRUE(s->events[0].payload.start_on_boot_enabled.minimized);
    EXPECT_FALSE(s->events[0].payload.start_on_boot_enabled.admin);
    EXPECT_EQ(s->events[1].which_payload, MORVANE_STATS_EVENT_START_ON_BOOT_DISABLED_TAG);
    EXPECT_EQ(s->start_on_boot_type, 0u);
}

TEST_F(stats_test, installer_tag_and_first_time_setup) {
    start();
    // The tag is stored with its terminating zero, so "abc" takes 4 bytes.
    stats_set_installer_tag("abc");
    stats_ptr s(stats_snapshot());
    ASSERT_EQ(s->installer_tag.size, 4u);
    EXPECT_EQ(0, std::memcmp(s->installer_tag.bytes, "abc\0", 4));
    // 128 characters plus the terminator exceed the limit, and null is ignored, so both leave the
    // 4-byte tag. 127 characters plus the terminator fill exactly 128.
    stats_set_installer_tag(std::string(128, 'x').c_str());  // too long: the old tag stays
    stats_set_installer_tag(nullptr);
    EXPECT_EQ(stats_ptr(stats_snapshot())->installer_tag.size, 4u);
    stats_set_installer_tag(std::string(127, 'y').c_str());
    EXPECT_EQ(stats_ptr(stats_snapshot())->installer_tag.size, 128u);

    stats_on_first_time_setup_started();
    s.reset(stats_snapshot());
    EXPECT_EQ(s->first_time_setup_starts, 1u);
    ASSERT_EQ(s->events_count, 1u);
    EXPECT_EQ(s->events[0].which_payload, MORVANE_STATS_EVENT_FIRST_TIME_SETUP_STARTED_TAG);
}

TEST_F(stats_test, base64_header_form) {
    // Before `start`, encoding returns null, and a tick or an event clear does nothing.
    EXPECT_EQ(stats_encode_base64(), nullptr);  // not running
    stats_tick(5);                              // quiet when not running
    stats_clear_events();
    start();
    stats_count_ptt_press();
    stats_set_installer_tag("setup-2.exe");
    stats_push_event_kind(MORVANE_STATS_EVENT_RUN_WITHOUT_ACTIVITY_TAG);
    char* text = stats_encode_base64();
    ASSERT_NE(text, nullptr);
    const std::string b64 = text;
    xfree(text);
    EXPECT_EQ(b64.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(b64.size() % 4, 0u);

    std::vector<unsigned char> raw(b64.size());
    // `EVP_DecodeBlock` returns a length padded to whole 3-byte groups, so each trailing '=' is
    // subtracted before deserialising.
    int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), (int)b64.size());
    ASSERT_GT(n, 0);
    size_t pad = 0;
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; i--) pad++;
    stats_ptr decoded(morvane_stats_deserialize(raw.data(), (size_t)n - pad));
    ASSERT_NE(decoded, nullptr);
    stats_ptr snap(stats_snapshot());
    byte_span a, b;
    // Re-serialising both the decoded record and a fresh snapshot and comparing the bytes checks
    // the round trip for every field, not just the two spot checks below.
    ASSERT_TRUE(morvane_stats_serialize(decoded.get(), &a));
    ASSERT_TRUE(morvane_stats_serialize(snap.get(), &b));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.data), a.size), std::string(reinterpret_cast<char*>(b.data), b.size));
    xfree(a.data);
    xfree(b.data);
    EXPECT_EQ(decoded->ptt_presses, 1u);
    EXPECT_EQ(decoded->events_count, 1u);
}

}  // namespace
