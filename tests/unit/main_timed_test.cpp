// The main loop's timed decisions with a clock of the test's own: the 32-bit last-input time,
// the -50 dB activity edge, the inactivity alert's cadence and the away-from-keyboard mute.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/main_timed.h"
#include "foundation/settings_v3.h"

namespace {

// Collects the name of each callback the timed code fires, in order. The recorder must stay at one
// address while its io is in use, because each callback finds it again through ctx.
struct recorder {
    std::vector<std::string> calls;
    // Captureless lambdas turn into plain function pointers, so every callback casts ctx back to
    // this recorder and appends a fixed text.
    main_timed_io io() {
        main_timed_io io = {};
        io.ctx = this;
        io.play_mic_inactive_sfx = [](void* c) { static_cast<recorder*>(c)->calls.push_back("alert"); };
        // The text names the transition, such as "inactive 0->1", so a test can count how often
        // each direction happened.
        io.mic_inactive_changed = [](void* c, bool from, bool to) {
            static_cast<recorder*>(c)->calls.push_back(std::string("inactive ") + (from ? "1" : "0") + "->" + (to ? "1" : "0"));
        };
        io.toggle_mute_global = [](void* c) { static_cast<recorder*>(c)->calls.push_back("toggle"); };
        io.count_afk_auto_mute = [](void* c) { static_cast<recorder*>(c)->calls.push_back("count mute"); };
        io.count_afk_auto_unmute = [](void* c) { static_cast<recorder*>(c)->calls.push_back("count unmute"); };
        return io;
    }
    // Counts exact matches only; each true comparison adds 1 to n.
    size_t count(const std::string& what) const {
        size_t n = 0;
        for (const auto& c : calls) n += c == what;
        return n;
    }
};

// Starts from the zero initializer, then applies the stored defaults, so each test changes only
// the fields it checks.
morvane_profile_settings_t profile_defaults() {
    morvane_profile_settings_t ps = MORVANE_PROFILE_SETTINGS_INIT_ZERO;
    settings_v3_profile_settings_defaults(&ps);
    return ps;
}

}  // namespace

// Case three, worked through: now is 2^32+200, so the low 32 bits of now are 200. The input
// 0xFFFFFF9C (2^32-100) is above 200, so it must come from before the wrap. That places it at
// 2^32-100, which is 300 ms before now.
TEST(main_timed, last_input_from_a_32_bit_tick) {
    struct tick_case {
        const char* what;
        uint64_t now;
        uint32_t input;
        uint64_t expected;
    } const cases[] = {
        {"shortly before now", 10000, 9000, 9000},
        {"at now", 10000, 10000, 10000},
        {"after 49.7 days the 32-bit time wrapped: still 300 ms ago", (1ull << 32) + 200, 0xFFFFFF9Cu, (1ull << 32) - 100},
        {"two wraps later", (3ull << 32) + 50, 20, (3ull << 32) + 20},
        {"an input time ahead of a young clock counts as long ago, never ahead", 100, 200, 0},
    };
    for (const tick_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(main_input_tick_from_32(c.now, c.input), c.expected);
        // Whatever the case, the widened time may equal now but never lie after it.
        EXPECT_LE(main_input_tick_from_32(c.now, c.input), c.now);
    }
}

// -50 dB as an amplitude is 10^(-50/20) = 10^-2.5 ≈ 0.00316228. The edge itself is not activity,
// 0.0031623 lies just above it, and 0.003 lies below it.
TEST(main_timed, level_counts_as_activity_only_above_minus_50_db) {
    EXPECT_FALSE(main_level_is_mic_activity(0.0));
    EXPECT_FALSE(main_level_is_mic_activity(std::pow(10.0, -2.5)));  // exactly -50 dB
    EXPECT_TRUE(main_level_is_mic_activity(0.0031623));
    EXPECT_FALSE(main_level_is_mic_activity(0.003));
    EXPECT_TRUE(main_level_is_mic_activity(1.0));
}

TEST(main_timed, inactivity_alert_sounds_after_the_threshold_then_repeats) {
    struct cadence_case {
        uint32_t threshold_ms;
        uint64_t repeat_ms;
    } const cases[] = {{180000, 30000}, {10000, 10000}};
    for (const cadence_case& c : cases) {
        SCOPED_TRACE(c.threshold_ms);
        morvane_profile_settings_t ps = profile_defaults();
        ps.mic_inactivity_detection = MORVANE_MIC_INACTIVITY_DETECTION_CURRENT_VALUE;
        ps.mic_inactivity_threshold_ms = c.threshold_ms;
        main_timed_state state = {};
        recorder r;
        main_timed_io io = r.io();
        const uint64_t start = 1000000;
        main_timed_inputs in = {};
        in.profile = &ps;
        // All three ticks start equal, so inactivity is measured from start.
        in.last_input_tick = in.last_physical_input_tick = in.last_mic_activity_tick = start;
        std::vector<uint64_t> alerts;
        // One check every 333 ms for the threshold and three repetitions.
        for (uint64_t t = start; t <= start + c.threshold_ms + 3 * (c.repeat_ms + MAIN_IDLE_CHECK_INTERVAL_MS) + 400; t += MAIN_IDLE_CHECK_INTERVAL_MS) {
            in.now_ms = t;
            // Keeping keyboard input fresh means the user never counts as away. Only the
            // microphone tick stays at start, so only the microphone can be inactive.
            in.last_input_tick = in.last_physical_input_tick = t;  // the user is at the keyboard
            size_t before = r.count("alert");
            // An alert is spotted by the recorder's count going up during this single call.
            update_mic_is_inactive(&state, &in, &io);
            if (r.count("alert") > before) alerts.push_back(t - start);
        }
        // For the first pair, checks run until 180000 + 3·30333 + 400 = 271399 ms after start.
        // That is room for the first alert and exactly three repeats.
        ASSERT_EQ(alerts.size(), 4u);
        // The first check past the threshold, then every repetition interval (at the check on or after it).
        EXPECT_GT(alerts[0], c.threshold_ms);
        // The first alert comes at the first check past the threshold, so it is at most one check
        // interval late.
        EXPECT_LE(alerts[0], c.threshold_ms + MAIN_IDLE_CHECK_INTERVAL_MS);
        for (size_t i = 1; i < alerts.size(); i++) {
            // A repeat never comes early, and it comes at most one check interval after its due
            // time.
            EXPECT_GE(alerts[i] - alerts[i - 1], c.repeat_ms);
            EXPECT_LT(alerts[i] - alerts[i - 1], c.repeat_ms + MAIN_IDLE_CHECK_INTERVAL_MS);
        }
        // However many alerts sounded, the state changed to inactive only once.
        EXPECT_EQ(r.count("inactive 0->1"), 1u);
        // Activity ends it.
        in.last_mic_activity_tick = in.now_ms;
        // Microphone activity at now ends inactivity, reported once as 1->0, and clears the state
        // flag.
        update_mic_is_inactive(&state, &in, &io);
        EXPECT_EQ(r.count("inactive 1->0"), 1u);
        EXPECT_EQ(state.is_mic_inactive, 0);
    }
}

TEST(main_timed, microphone_not_inactive_when_muted_unwatched_or_user_away) {
    struct quiet_case {
        const char* what;
        // Each case's captureless lambda changes one input. Without that change, the baseline
        // below would be inactive.
        void (*set)(morvane_profile_settings_t* ps, main_timed_inputs* in);
    } const cases[] = {
        {"muted endpoint", [](morvane_profile_settings_t*, main_timed_inputs* in) { in->is_muted = 1; }},
        {"detection off",
         [](morvane_profile_settings_t* ps, main_timed_inputs*) {
             ps->mic_inactivity_detection = MORVANE_MIC_INACTIVITY_DETECTION_NONE;
         }},
        {"activity tick ahead of now", [](morvane_profile_settings_t*, main_timed_inputs* in) { in->last_mic_activity_tick = in->now_ms + 1; }},
        {"user away (physical input) with no alert while away",
         [](morvane_profile_settings_t* ps, main_timed_inputs* in) {
             ps->no_alert_while_afk = true;
             ps->afk_detection_source = MORVANE_AFK_DETECTION_SOURCE_PHYSICAL_INPUT;
             ps->afk_threshold_ms = 5000;
             // Any input is fresh, but physical input is 6000 ms old, past the 5000 ms away
             // threshold. With the physical source, the user therefore counts as away.
             in->last_input_tick = in->now_ms;  // only synthetic input lately
             in->last_physical_input_tick = in->now_ms - 6000;
         }},
    };
    for (const quiet_case& c : cases) {
        SCOPED_TRACE(c.what);
        morvane_profile_settings_t ps = profile_defaults();
        // Baseline: the last activity was 20000 ms ago, against a 10000 ms threshold, so the
        // microphone would be inactive.
        ps.mic_inactivity_detection = MORVANE_MIC_INACTIVITY_DETECTION_ACTIVITY;
        ps.mic_inactivity_threshold_ms = 10000;
        main_timed_inputs in = {};
        in.profile = &ps;
        in.now_ms = 100000;
        in.last_input_tick = in.last_physical_input_tick = in.now_ms;
        in.last_mic_activity_tick = in.now_ms - 20000;
        c.set(&ps, &in);
        main_timed_state state = {};
        recorder r;
        main_timed_io io = r.io();
        update_mic_is_inactive(&state, &in, &io);
        // The first call is streamed only when the check fails, and then calls is not empty.
        EXPECT_TRUE(r.calls.empty()) << r.calls.front();
    }
}

TEST(main_timed, away_mute_is_asked_until_reported_counted_once_and_lifted_on_return) {
    morvane_profile_settings_t ps = profile_defaults();
    ps.afk_auto_mute = true;
    ps.afk_auto_unmute = true;
    ps.afk_auto_mute_threshold_ms = 60000;
    ps.afk_auto_mute_detection_source = MORVANE_AFK_DETECTION_SOURCE_ANY_INPUT;
    main_timed_state state = {};
    recorder r;
    main_timed_io io = r.io();
    main_timed_inputs in = {};
    in.profile = &ps;
    in.last_input_tick = in.last_physical_input_tick = 1000;

    // Exactly 60000 ms since the last input equals the threshold, which does not count as past it.
    in.now_ms = 1000 + 60000;  // not past the threshold yet
    update_afk_auto_mute(&state, &in, &io);
    EXPECT_TRUE(r.calls.empty());

    // Away: asked at every check until the monitor reports it, counted once.
    for (int i = 1; i <= 3; i++) {
        // The checks fall at 60333, 60666 and 60999 ms since the last input, all past the
        // threshold.
        in.now_ms = 1000 + 60000 + i * 333;
        update_afk_auto_mute(&state, &in, &io);
    }
    // No report has come yet, so each check asks again; the mute is counted only once for this
    // away period.
    EXPECT_EQ(r.count("toggle"), 3u);
    EXPECT_EQ(r.count("count mute"), 1u);
    // The report follows this code's own requests, so the mute is recorded as caused by being
    // away.
    main_timed_on_toggle_mute_global(&state, true);
    EXPECT_EQ(state.muted_by_afk, 1);
    // With the toggle mute now active, no further toggle is asked.
    in.is_toggle_mute_global_active = 1;
    update_afk_auto_mute(&state, &in, &io);
    EXPECT_EQ(r.count("toggle"), 3u);

    // Back: one unmute.
    in.last_input_tick = in.now_ms;
    // Fresh input means the user is back: one toggle lifts the mute, and the unmute is counted.
    update_afk_auto_mute(&state, &in, &io);
    EXPECT_EQ(r.count("toggle"), 4u);
    EXPECT_EQ(r.count("count unmute"), 1u);
    main_timed_on_toggle_mute_global(&state, false);
    EXPECT_EQ(state.muted_by_afk, 0);

    // Away again: a new period counts again.
    in.is_toggle_mute_global_active = 0;
    // One millisecond past the threshold since the return, so a new away period begins and is
    // counted.
    in.now_ms += 60001;
    update_afk_auto_mute(&state, &in, &io);
    EXPECT_EQ(r.count("count mute"), 2u);
}

TEST(main_timed, away_mute_leaves_alone_what_it_did_not_do) {
    morvane_profile_settings_t ps = profile_defaults();
    ps.afk_auto_mute = true;
    ps.afk_auto_unmute = true;
    ps.afk_auto_mute_threshold_ms = 1000;
    main_timed_inputs in = {};
    in.profile = &ps;
    in.now_ms = 100000;
    recorder r;
    main_timed_io io = r.io();
    main_timed_state state = {};

    // The endpoint is muted by the system: no toggle mute is asked for.
    in.is_muted = 1;
    // The endpoint is already muted, so no toggle is asked even though the user is away.
    update_afk_auto_mute(&state, &in, &io);
    // A toggle mute the user switched on is not lifted on return.
    in.is_muted = 0;
    in.is_toggle_mute_global_active = 1;
    // This toggle mute is reported without any request from the away logic, so the user's return
    // must not lift it.
    main_timed_on_toggle_mute_global(&state, true);
    in.last_input_tick = in.now_ms;
    update_afk_auto_mute(&state, &in, &io);
    // Auto mute off: nothing at all.
    ps.afk_auto_mute = false;
    in.is_toggle_mute_global_active = 0;
    in.last_input_tick = 0;
    update_afk_auto_mute(&state, &in, &io);
    // Across all three situations the recorder heard nothing.
    EXPECT_TRUE(r.calls.empty());
}
