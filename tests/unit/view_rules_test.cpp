// The main window's display-free view rules: the level meter's scale and bands, the markers,
// which audio controls a mode enables, the texts and names shown, the profile list's rows, the
// proposed profile name, the IPC address rule and UTF-8-safe cuts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "tests/support/settings_records.h"
#include "ui/view_rules.h"

namespace {

// Short names for the activation modes used in the tables below; VA is the automatic mode, shown
// as "Voice Activity" in the mode-name test.
constexpr uint32_t VA = MORVANE_ACTIVATION_MODE_AUTOMATIC;
constexpr uint32_t TAP = MORVANE_ACTIVATION_MODE_TAP_PTT;
constexpr uint32_t PTT = MORVANE_ACTIVATION_MODE_MANUAL;
constexpr uint32_t OM_TAP = MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT;
constexpr uint32_t OM_PTT = MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT;

// Starts from the zero initialiser, so every field but the three threshold fields stays zero.
morvane_profile_settings_t ps_with(double threshold, bool use_deact, double deact) {
    morvane_profile_settings_t ps = MORVANE_PROFILE_SETTINGS_INIT_ZERO;
    ps.threshold = threshold;
    ps.use_deact_threshold = use_deact;
    ps.deact_threshold = deact;
    return ps;
}

// The meter is linear in decibels over 50 dB, from -50 dB at the left end to 0 dB at the right.
// For example, 0.1 is -20 dB, (-20 + 50) / 50 = 0.6, and 0.6 × 400 gives 240.
TEST(ViewRules, MeterScaleAndItsInverse) {
    const float w = 400;
    struct row {
        double value;
        float offset;
    };
    const row rows[] = {
        {1.0, 400},   {2.0, 400},  // 0 dB and above: the right end
        {0.1, 240},                // -20 dB: 60 %
        {0.00316, 0}, {0.001, 0}, {0.0, 0}, {-1.0, 0}, {NAN, 0},  // -50 dB and below: the left end
    };
    // 0.00316 lies just under 10^-2.5, so it is slightly below -50 dB and clamps to 0. Zero,
    // negative and NaN levels also land on the left end.
    for (const row& r : rows) EXPECT_NEAR(gui_meter_offset(r.value, w), r.offset, 0.05) << r.value;

    // The inverse maps a pixel offset back to a linear level: 240 of 400 is 60 %, which is -20 dB,
    // which is 0.1.
    EXPECT_NEAR(gui_meter_value_at(240, w), 0.1, 1e-9);
    EXPECT_NEAR(gui_meter_value_at(400, w), 1.0, 1e-9);
    // Past either end of the bar: -50 dB and 0 dB.
    EXPECT_NEAR(gui_meter_value_at(-30, w), std::pow(10.0, -2.5), 1e-12);
    // Offsets beyond the width clamp to 0 dB, which is 1.0.
    EXPECT_NEAR(gui_meter_value_at(900, w), 1.0, 1e-12);
    // The centre is the first argument minus the second, kept inside the bar. 150 - 50 gives 100,
    // 10 - 50 clamps to 0, and 500 - 50 clamps to 400.
    EXPECT_FLOAT_EQ(gui_marker_drag_centre(10, 50, w), 0);
    EXPECT_FLOAT_EQ(gui_marker_drag_centre(500, 50, w), 400);
    EXPECT_FLOAT_EQ(gui_marker_drag_centre(150, 50, w), 100);
}

// Integer division, so odd channels round down. Alpha is always set to 255.
gui_rgba half(gui_rgba c) { return {uint8_t(c.r / 2), uint8_t(c.g / 2), uint8_t(c.b / 2), 255}; }

// The band list is compared in order. It holds the two backgrounds, then a half-yellow band when
// deactivation sits below activation, then the level split at the thresholds. On a 500 px bar,
// 0.01 (-40 dB) ends at 100 and 0.0316 (about -30 dB) ends at 200. The red background always runs
// to the activation threshold.
TEST(ViewRules, LevelMeterBands) {
    const float w = 500;
    const gui_meter_band bg_green{0, 500, half(GUI_METER_GREEN)};
    const gui_meter_band bg_red{0, 300, half(GUI_METER_RED)};  // threshold 0.1: 60 %
    struct row {
        const char* what;
        morvane_profile_settings_t ps;
        double level;
        std::vector<gui_meter_band> bands;
    };
    const row rows[] = {
        {"silence draws no level", ps_with(0.1, false, 0), 0.0, {bg_green, bg_red}},
        {"below the threshold: red", ps_with(0.1, false, 0), 0.01, {bg_green, bg_red, {0, 100, GUI_METER_RED}}},
        {"above 0 dB fills the bar",
         ps_with(0.1, false, 0),
         5.0,
         {bg_green, bg_red, {0, 300, GUI_METER_RED}, {300, 500, GUI_METER_GREEN}}},
        {"between the thresholds: yellow",
         ps_with(0.1, true, 0.01),
         0.0316,
         {bg_green, bg_red, {100, 300, half(GUI_METER_YELLOW)}, {0, 100, GUI_METER_RED}, {100, 200, GUI_METER_YELLOW}}},
        {"deactivation above activation: no yellow",
         ps_with(0.01, true, 0.1),
         0.0316,
         {bg_green, {0, 100, half(GUI_METER_RED)}, {0, 100, GUI_METER_RED}, {100, 200, GUI_METER_GREEN}}},
    };
    for (const row& r : rows) {
        // The last argument marks the meter as enabled. Passing false dims the colours, as checked
        // below.
        std::vector<gui_meter_band> got = gui_level_meter_bands(r.ps, r.level, w, true);
        ASSERT_EQ(got.size(), r.bands.size()) << r.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].x0, r.bands[i].x0, 0.1) << r.what << " band " << i;
            EXPECT_NEAR(got[i].x1, r.bands[i].x1, 0.1) << r.what << " band " << i;
            EXPECT_EQ(got[i].colour, r.bands[i].colour) << r.what << " band " << i;
        }
    }
    // A disabled meter halves every colour once more.
    std::vector<gui_meter_band> off = gui_level_meter_bands(ps_with(0.1, false, 0), 0.01, w, false);
    // The level band, the last in the list, keeps one halving. The green background, first in the
    // list, is halved twice.
    EXPECT_EQ(off.back().colour, half(GUI_METER_RED));
    EXPECT_EQ(off.front().colour, half(half(GUI_METER_GREEN)));
}

TEST(ViewRules, MarkerStoreAndOverlap) {
    // The tolerance lies between 5e-8 and 2e-7. A change smaller than that is not stored as a new
    // threshold.
    EXPECT_FALSE(gui_threshold_differs(0.1, 0.1 + 5e-8));
    EXPECT_TRUE(gui_threshold_differs(0.1, 0.1 + 2e-7));
    EXPECT_TRUE(gui_threshold_differs(2e-7, 0.0));  // down to nothing counts, however small
    // Marker positions 16 px apart still overlap; 17 px apart they no longer do.
    EXPECT_TRUE(gui_markers_overlap(100, 116));
    EXPECT_FALSE(gui_markers_overlap(100, 117));
}

// Only the voice-activity and tap modes enable the voice controls, and only the two tap modes
// enable the key and window controls. The unknown mode 9 enables none of them.
TEST(ViewRules, AudioControlsByMode) {
    struct row {
        uint32_t mode;
        bool voice, tap;
    };
    const row rows[] = {{VA, true, false},   {TAP, true, true},   {PTT, false, false},
                        {OM_TAP, true, true}, {OM_PTT, false, false}, {9, false, false}};
    for (const row& r : rows) {
        morvane_profile_settings_t ps = ps_with(0.1, false, 0);
        // The mode field is written through the enum setter, not by assigning it directly.
        morvane_pb_enum_set(&ps.activation_mode, int32_t(r.mode));
        ps.release_delay_ms = 500;
        ps.activation_window_ms = 200;  // shorter than the release delay
        ps.activation_window_enabled = false;
        // The second argument is the chosen device index and the third tells whether that device
        // is connected.
        gui_audio_rules a = gui_audio_rules_for(ps, 0, false);
        EXPECT_EQ(a.voice_controls, r.voice) << r.mode;
        EXPECT_EQ(a.consume_key, r.tap) << r.mode;
        EXPECT_EQ(a.activation_window, r.tap) << r.mode;
        EXPECT_FALSE(a.window_length) << r.mode;  // the window is off
        EXPECT_EQ(a.window_note, r.tap) << r.mode;  // the note only in the tap modes
        ps.activation_window_enabled = true;
        EXPECT_EQ(gui_audio_rules_for(ps, 0, false).window_length, r.tap) << r.mode;
    }
    morvane_profile_settings_t ps = ps_with(0.01, true, 0.1);
    // The warning is raised when a deactivation threshold is used and lies above the activation
    // threshold. Turning the deactivation threshold off clears it.
    EXPECT_TRUE(gui_audio_rules_for(ps, 0, false).deact_warning);
    ps.use_deact_threshold = false;
    EXPECT_FALSE(gui_audio_rules_for(ps, 0, false).deact_warning);
    // A chosen device that is not connected; "NONE" is no error.
    EXPECT_TRUE(gui_audio_rules_for(ps, 2, false).device_error);
    EXPECT_FALSE(gui_audio_rules_for(ps, 2, true).device_error);
    EXPECT_FALSE(gui_audio_rules_for(ps, 0, false).device_error);
}

TEST(ViewRules, TextsAndNamesOfStoredValues) {
    // The second argument is in milliseconds and is shown in seconds with two decimals, so 1234
    // becomes 1.23.
    EXPECT_EQ(gui_seconds_text(75, 500), "Release Delay: 0.50 s");
    EXPECT_EQ(gui_seconds_text(70, 1234), "Activation Window: 1.23 s");
    EXPECT_EQ(gui_activation_mode_name(VA), "Voice Activity");
    EXPECT_EQ(gui_activation_mode_name(OM_PTT), "Open Mic to PTT");
    // A record from an old or foreign client is shown, not fatal.
    EXPECT_EQ(gui_activation_mode_name(5), "Unknown (5)");
    // The unknown code is printed as a signed number, so the largest uint32_t shows as -1.
    EXPECT_EQ(gui_activation_mode_name(uint32_t(-1)), "Unknown (-1)");
}

// The bar uses the same -50 to 0 dB scale as the meter, over 0 to 50e6. The text is not capped:
// 4.0 shows as 12.0 dB while its bar stops at the full 50e6. A muted active group draws its bar in
// the muted colour and its text in red. A state the window does not know adds no suffix and no
// colour.
TEST(ViewRules, OverviewLevelBar) {
    struct row {
        double value;
        bool muted;
        uint32_t state;
        float bar;
        const char* text;
        bool coloured;
        gui_rgba bar_colour, text_colour;
    };
    const row rows[] = {
        {0.0, false, MORVANE_KEY_GROUP_STATE_INACTIVE, 0, "-inf dB", false, {}, {}},
        {1.0, false, MORVANE_KEY_GROUP_STATE_INACTIVE, 50e6f, "0.0 dB", false, {}, {}},
        {4.0, false, MORVANE_KEY_GROUP_STATE_INACTIVE, 50e6f, "12.0 dB", false, {}, {}},
        {0.1, false, MORVANE_KEY_GROUP_STATE_ACTIVE, 30e6f, "-20.0 dB (ACTIVE)", true, GUI_GREEN, GUI_GREEN},
        {0.1, true, MORVANE_KEY_GROUP_STATE_ACTIVE, 30e6f, "-20.0 dB (muted)", true, GUI_MUTED_LINE, GUI_RED},
        {0.1, false, MORVANE_KEY_GROUP_STATE_ACTIVE_RELEASE_DELAY, 30e6f, "-20.0 dB (release delay)", true, GUI_AMBER,
         GUI_AMBER},
        {0.1, false, MORVANE_KEY_GROUP_STATE_ACTIVE_TAP_ACTIVATION_WINDOW, 30e6f, "-20.0 dB (activation window)", true,
         GUI_AMBER, GUI_AMBER},
        {0.001, false, 42, 0, "-60.0 dB", false, {}, {}},  // a state this window does not know
    };
    for (const row& r : rows) {
        gui_current_value v = gui_current_value_for(r.value, r.muted, r.state);
        // A tolerance of 1 covers float rounding on a scale of tens of millions.
        EXPECT_NEAR(v.bar, r.bar, 1) << r.text;
        EXPECT_EQ(v.text, r.text);
        EXPECT_EQ(v.has_bar_colour, r.coloured) << r.text;
        if (r.coloured) {
            EXPECT_EQ(v.bar_colour, r.bar_colour) << r.text;
            EXPECT_EQ(v.text_colour, r.text_colour) << r.text;
        }
    }
}

TEST(ViewRules, MovableRowsAndTheOrderDuringADrag) {
    EXPECT_FALSE(gui_profile_row_movable(0, 1, true));   // the Default alone
    EXPECT_FALSE(gui_profile_row_movable(0, 2, false));  // the only other profile
    EXPECT_TRUE(gui_profile_row_movable(0, 3, false));
    EXPECT_TRUE(gui_profile_row_movable(1, 3, false));
    EXPECT_FALSE(gui_profile_row_movable(2, 3, true));

    using order = std::vector<size_t>;
    // While a drag is on, the row at the third argument is shown at the position given by the
    // fourth, and the rows between shift by one: moving 2 to 0 in four rows gives 2, 0, 1, 3. With
    // no drag, the same index, or a target outside the list, the order stays unchanged.
    EXPECT_EQ(gui_profile_display_order(3, true, 0, 1), (order{1, 0, 2}));
    EXPECT_EQ(gui_profile_display_order(4, true, 2, 0), (order{2, 0, 1, 3}));
    EXPECT_EQ(gui_profile_display_order(3, true, 1, 1), (order{0, 1, 2}));
    EXPECT_EQ(gui_profile_display_order(3, false, 0, 1), (order{0, 1, 2}));
    EXPECT_EQ(gui_profile_display_order(2, true, 0, 5), (order{0, 1}));  // a row outside the list
}

// The default settings hold one profile at index 0, so the extra profiles go at indices 1 and 2.
TEST(ViewRules, ProposedNewProfileName) {
    settings_ptr s(settings_v3_new_defaults_v11());
    EXPECT_EQ(gui_new_profile_name(s.get()), "New Profile 1");
    morvane_profile_t extra[2];
    for (morvane_profile_t& p : extra) settings_v3_default_profile(&p);
    strcpy(extra[0].name, "New Profile 1");
    strcpy(extra[1].name, "New Profile 3");
    s->profiles = static_cast<morvane_profile_t*>(xrealloc(s->profiles, 3 * sizeof(morvane_profile_t)));
    s->profiles[1] = extra[0];
    s->profiles[2] = extra[1];
    s->profiles_count = 3;
    // The proposal takes the lowest number not yet used. With 1 and 3 taken, that is 2.
    EXPECT_EQ(gui_new_profile_name(s.get()), "New Profile 2");
}

// Only an empty address or a TCP address on 127.x.x.x or [::1] with an explicit nonzero port is
// stored. Wildcards, other hosts, host names, the ipc transport and an overlong address are all
// refused.
TEST(ViewRules, IpcAddressOnlyLoopback) {
    struct row {
        const char* addr;
        bool store;
    };
    const row rows[] = {
        {"", true},  // the default
        {"tcp://127.1.2.3:4000", true},
        {"tcp://127.0.0.1:5555", true},
        {"tcp://[::1]:4000", true},
        {"tcp://0.0.0.0:4000", false},
        {"tcp://*:4000", false},
        {"tcp://127.0.0.1:0", false},  // a port the system picks: no client could find it
        {"tcp://127.0.0.1:*", false},
        {"tcp://[::1]:*", false},
        {"tcp://192.168.1.20:4000", false},
        {"tcp://localhost:4000", false},
        {"ipc:///tmp/morvane", false},
        {"tcp://127.0.0.1:4000/with-a-very-long-tail-padding-padding-padding-padding-padding-padding-padding-padding-"
         "padding-padding-padding",
         false},
    };
    for (const row& r : rows) {
        gui_ipc_addr_result got = gui_ipc_addr_check(r.addr);
        EXPECT_EQ(got.store, r.store) << r.addr;
        // An address is stored exactly when the check returns no error text.
        EXPECT_EQ(got.error.empty(), r.store) << r.addr;
    }
}

// The size counts the terminating byte. A size of 3 leaves room for two text bytes, so "a" fits
// but the two-byte é does not.
TEST(ViewRules, CutsNeverSplitAUtf8Character) {
    struct row {
        const char* src;
        size_t size;
        const char* expect;
    };
    const row rows[] = {
        {"a\xC3\xA9", 3, "a"},                   // é needs two bytes, one is left
        {"a\xC3\xA9", 4, "a\xC3\xA9"},           // fits whole
        {"ab\xF0\x9F\x8E\xA4", 5, "ab"},         // a four-byte character, three bytes left
        {"ab\xF0\x9F\x8E\xA4", 7, "ab\xF0\x9F\x8E\xA4"},
        {"abc", 1, ""},
        {nullptr, 8, ""},
    };
    for (const row& r : rows) {
        char dst[16];
        // Filling the buffer with 'x' makes any missing terminator show up as a string mismatch.
        memset(dst, 'x', sizeof dst);
        gui_copy_text(dst, r.size, r.src);
        EXPECT_STREQ(dst, r.expect) << r.size;
    }
    char buf[32] = "  name \t";
    // Trimming reports whether it removed anything, so a second call on the trimmed text returns
    // false.
    EXPECT_TRUE(gui_trim_buffer(buf));
    EXPECT_STREQ(buf, "name");
    EXPECT_FALSE(gui_trim_buffer(buf));
}

}  // namespace
