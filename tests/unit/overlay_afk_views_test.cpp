// The Overlay, AFK Auto Mute and Mic Inactivity Alert views without a display: their rules, and
// their frames drawn headless with the pointer placed by the test, against a fake main that
// records the settings the window sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "tests/support/gui_headless.h"
#include "tests/support/settings_records.h"
#include "ui/view_afk.h"
#include "ui/view_overlay.h"

namespace {

// Returns the push-to-talk variant of key group n in the first profile, so n must name a group
// that exists there.
const morvane_key_push_to_talk_t& group(const morvane_settings_t* s, size_t n) {
    return morvane_key_group_get(&s->profiles[0].settings, n)->variant.key_push_to_talk;
}

}  // namespace

// ---- Rules --------------------------------------------------------------------------------------

TEST(AfkViewRules, InputAgeAndMethodTexts) {
    // The age is the difference from now in whole seconds: 100000 - 58000 = 42000 ms, shown as
    // 42s. Method 0 reads the third argument.
    EXPECT_EQ(gui_afk_source_text(0, 100000, 58000, 0), "Any Input (42s ago)");
    // Method 1 reads the fourth argument instead; 1 ms ago truncates to 0s.
    EXPECT_EQ(gui_afk_source_text(1, 100000, 0, 99999), "Physical Input (0s ago)");
    // An input tick later than now shows 0s instead of a wrapped or negative age.
    EXPECT_EQ(gui_afk_source_text(1, 1000, 0, 5000), "Physical Input (0s ago)");  // a tick after now
    // A method number with no name is shown as "Unknown" with the number itself.
    EXPECT_EQ(gui_afk_source_text(7, 1000, 0, 0), "Unknown (7)");
    EXPECT_EQ(gui_mic_inactivity_header(MORVANE_MIC_INACTIVITY_DETECTION_NONE, 100000, 0), "Disabled");
    EXPECT_EQ(gui_mic_inactivity_header(MORVANE_MIC_INACTIVITY_DETECTION_ACTIVITY, 100000, 58000),
              "By Activity (42s ago)");
    EXPECT_EQ(gui_mic_inactivity_header(MORVANE_MIC_INACTIVITY_DETECTION_CURRENT_VALUE, 100000, 100001),
              "By Audio (0s ago)");
    // The milliseconds are shown in whole seconds: 5000 gives 5 sec and 600000 gives 600 sec.
    EXPECT_EQ(gui_threshold_label(125, 5000), "AFK Threshold (5 sec)");
    EXPECT_EQ(gui_threshold_label(117, 600000), "Inactivity Threshold (600 sec)");
}

// Each row sets the two switches and the detection method on default settings, then checks which
// of the three control groups the view leaves enabled.
TEST(AfkViewRules, GreyingFollowsTheSwitchesAndTheMethod) {
    struct row {
        bool afk_auto_mute;
        int32_t detection;
        bool no_alert_while_afk;
        gui_afk_enables want;
    } rows[] = {
        {false, 0, false, {false, false, false}},
        {true, 0, true, {true, false, false}},  // "Disabled" greys all below the method
        {false, 1, false, {false, true, false}},
        {false, 2, true, {false, true, true}},
    };
    for (const row& r : rows) {
        // Fresh default settings for each row, so no value carries over from the row before.
        settings_ptr s(settings_v3_new_defaults_v11());
        morvane_profile_settings_t& ps = s->profiles[0].settings;
        ps.afk_auto_mute = r.afk_auto_mute;
        morvane_pb_enum_set(&ps.mic_inactivity_detection, r.detection);
        ps.no_alert_while_afk = r.no_alert_while_afk;
        gui_afk_enables got = gui_afk_enables_for(ps);
        EXPECT_EQ(got.afk_controls, r.want.afk_controls);
        EXPECT_EQ(got.inactivity_controls, r.want.inactivity_controls);
        EXPECT_EQ(got.inactivity_afk_source, r.want.inactivity_afk_source);
    }
}

// The drag is tested without drawing: a commit should come only on a release after the row's place
// has changed.
TEST(OverlayViewRules, RowDragFramesAndOrder) {
    // Frames of a three-row list: (row under the pointer or -1, button held). Each frame visits the
    // rows in order, as the view draws them.
    struct row {
        std::vector<std::pair<int, bool>> frames;
        bool commits;
        std::vector<size_t> order_at_commit;
    } rows[] = {
        {{{1, true}, {1, true}, {1, false}}, false, {}},                    // pressed without moving
        {{{1, true}, {0, true}, {-1, false}}, true, {1, 0, 2}},             // second above first
        {{{0, true}, {1, true}, {2, true}, {2, false}}, true, {1, 2, 0}},   // first to the end
        {{{2, true}, {0, true}, {2, true}, {2, false}}, false, {}},         // and back again
        {{{-1, true}, {1, true}, {1, false}}, false, {}},                   // held outside: no drag
    };
    for (size_t c = 0; c < std::size(rows); ++c) {
        // Zeroed state means no drag is active when the first frame starts.
        gui_row_drag drag{};
        int commits = 0;
        std::vector<size_t> order;
        for (auto [pointer, down] : rows[c].frames) {
            // The order is taken before the cells are visited, as the view does, so a commit
            // records the order shown in that same frame.
            std::vector<size_t> shown = gui_row_drag_order(3, drag);
            for (uint64_t j = 0; j < 3; ++j) {
                bool commit = false;
                // Row three, traced: press on row 0 ({0,1,2}), move over 1 ({1,0,2}), move over 2
                // ({1,2,0}), then release there. That release commits {1,2,0}.
                gui_row_drag_cell(&drag, j, int(j) == pointer, down, &commit);
                if (commit) {
                    ++commits;
                    order = shown;
                }
            }
        }
        // Returning to the starting place or pressing outside every row must not commit.
        EXPECT_EQ(commits, rows[c].commits ? 1 : 0) << c;
        if (rows[c].commits) {
            EXPECT_EQ(order, rows[c].order_at_commit) << c;
        }
        // Every sequence ends with the drag inactive, whether it committed or not.
        EXPECT_FALSE(drag.active) << c;
    }
    // An active drag of row 2 shown at position 0 puts it first and keeps the rest in their order.
    EXPECT_EQ(gui_row_drag_order(3, {true, 2, 0}), (std::vector<size_t>{2, 0, 1}));
    // A dragged row beyond the count of three leaves the plain order.
    EXPECT_EQ(gui_row_drag_order(3, {true, 5, 0}), (std::vector<size_t>{0, 1, 2}));  // a row that is gone
}

TEST(OverlayViewRules, NamesAreCutAtACharacterBoundary) {
    // Eight bytes hold seven bytes of text plus the terminator.
    char box[8];
    struct row {
        std::string name, want;
    } rows[] = {
        {"", ""},
        {"1234567", "1234567"},
        {"12345678", "1234567"},
        {"123456\xC3\xA4", "123456"},          // a two-byte character that would be split
        {"12345\xC3\xA4x", "12345\xC3\xA4"},   // one that fits whole
        {"1234\xE2\x82\xAC\xE2\x82\xAC", "1234\xE2\x82\xAC"},
    };
    // "123456" followed by a two-byte character needs nine bytes, so the whole character is
    // dropped. A partial UTF-8 sequence is never kept.
    for (const row& r : rows) {
        gui_text_to_box(box, sizeof box, r.name.c_str());
        EXPECT_EQ(std::string(box), r.want) << r.name;
    }
}

// ---- Frames -------------------------------------------------------------------------------------

using OverlayAfkViews = gui_headless;

// Stored thresholds are clamped to 10000–600000 ms on the first frame. Each change is sent once,
// and an in-range value causes no send.
TEST_F(OverlayAfkViews, ThresholdsOutsideTheRangeAreBroughtIntoItAndSentOnce) {
    struct row {
        bool enabled;
        uint32_t stored, want;
    } rows[] = {
        {true, 5000, 10000},
        {true, 10000, 10000},
        {true, 700000, 600000},
        {false, 0, 10000},  // also while the slider is disabled
        {true, 30000, 30000},
    };
    for (const row& r : rows) {
        settings_ptr s(settings_v3_new_defaults_v11());
        morvane_profile_settings_t& p = s->profiles[0].settings;
        p.afk_auto_mute = r.enabled;
        p.afk_auto_mute_threshold_ms = r.stored;
        // Detection 1 is used when enabled, so the inactivity sliders are live. The disabled row
        // still expects clamping.
        morvane_pb_enum_set(&p.mic_inactivity_detection, r.enabled ? 1 : 0);
        p.no_alert_while_afk = r.enabled;
        p.mic_inactivity_threshold_ms = r.stored;
        p.afk_threshold_ms = r.stored;
        // Hands the settings to the fake main. The views read and change them through ps().
        use(s.get());

        frame(gui_render_afk_view);
        std::vector<settings_ptr> sent = sent_settings();
        // A send happens only when clamping changed the stored value: 5000 becomes 10000 and
        // 700000 becomes 600000.
        ASSERT_EQ(sent.size(), r.stored == r.want ? 0u : 1u) << r.stored;
        EXPECT_EQ(ps().afk_auto_mute_threshold_ms, r.want);
        if (!sent.empty()) {
            EXPECT_EQ(sent[0]->profiles[0].settings.afk_auto_mute_threshold_ms, r.want);
        }
        // The second frame finds the value already in range, so nothing more is sent.
        frame(gui_render_afk_view);
        EXPECT_TRUE(sent_settings().empty());

        frame(gui_render_mic_inactivity_view);
        sent = sent_settings();
        // The inactivity view clamps two thresholds, and each change is sent as its own settings
        // record.
        ASSERT_EQ(sent.size(), r.stored == r.want ? 0u : 2u) << r.stored;  // both of its thresholds
        EXPECT_EQ(ps().mic_inactivity_threshold_ms, r.want);
        EXPECT_EQ(ps().afk_threshold_ms, r.want);
        frame(gui_render_mic_inactivity_view);
        EXPECT_TRUE(sent_settings().empty());
    }
}

TEST_F(OverlayAfkViews, DraggingTheSecondKeyAboveTheFirstRenumbersAndSendsOnceOnRelease) {
    settings_ptr s = settings_with_groups(3);
    s->profiles[0].settings.overlay_enabled = true;
    use(s.get());
    ImVec2 row0, row1;
    // The y positions of the first two name boxes, found by index, serve as the pointer rows.
    ASSERT_TRUE(find(gui_render_overlay_view, "##name", &row0, 0));
    ASSERT_TRUE(find(gui_render_overlay_view, "##name", &row1, 1));
    ASSERT_GT(row1.y, row0.y);

    // Pressed and released in the same row: nothing is sent.
    frame(gui_render_overlay_view, 5, row1.y, true);
    // Pressing on a row starts the drag even before the pointer moves.
    EXPECT_TRUE(gui.overlay_key_drag_active);
    frame(gui_render_overlay_view, 5, row1.y, false);
    EXPECT_FALSE(gui.overlay_key_drag_active);
    EXPECT_TRUE(sent_settings().empty());

    frame(gui_render_overlay_view, 5, row1.y, true);
    // While the button is held, moving over another row reorders only what is shown and sends
    // nothing.
    frame(gui_render_overlay_view, 5, row0.y, true);
    frame(gui_render_overlay_view, 5, row0.y, true);
    EXPECT_TRUE(sent_settings().empty());
    // The release over row 0 commits. The single record gives the first two groups each other's
    // order.
    frame(gui_render_overlay_view, 5, row0.y, false);
    std::vector<settings_ptr> sent = sent_settings();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(group(sent[0].get(), 0).order, 1);
    EXPECT_EQ(group(sent[0].get(), 1).order, 0);
    EXPECT_EQ(group(sent[0].get(), 2).order, 2);
    // A second released frame must not commit again.
    frame(gui_render_overlay_view, 5, row0.y, false);
    EXPECT_TRUE(sent_settings().empty());

    // Switched off, the list does nothing.
    ps().overlay_enabled = false;
    // With the overlay off, the same press, move and release start no drag.
    frame(gui_render_overlay_view, 5, row1.y, true);
    frame(gui_render_overlay_view, 5, row0.y, true);
    frame(gui_render_overlay_view, 5, row0.y, false);
    EXPECT_FALSE(gui.overlay_key_drag_active);
    EXPECT_TRUE(sent_settings().empty());
}

TEST_F(OverlayAfkViews, UnlockAndResetMarkTheOverlayRecordPresent) {
    for (const char* label : {"Unlock for moving", "Reset Position"}) {
        settings_ptr s(settings_v3_new_defaults_v11());
        morvane_profile_settings_t& p = s->profiles[0].settings;
        p.overlay_enabled = true;
        // The record is marked absent but has coordinates. Either button must mark it present in
        // what is sent.
        p.has_overlay = false;
        p.overlay = MORVANE_OVERLAY_SETTINGS_INIT_ZERO;
        p.overlay.x = 500;
        p.overlay.y = -20;
        use(s.get());
        frame(gui_render_overlay_view);
        ImVec2 at;
        ASSERT_TRUE(find(gui_render_overlay_view, label, &at)) << label;
        click(gui_render_overlay_view, at.x, at.y);
        std::vector<settings_ptr> sent = sent_settings();
        ASSERT_EQ(sent.size(), 1u) << label;
        const morvane_profile_settings_t& got = sent[0]->profiles[0].settings;
        EXPECT_TRUE(got.has_overlay) << label;
        if (std::string(label) == "Reset Position") {
            // Reset Position moves the overlay to (10, 10), replacing (500, -20).
            EXPECT_EQ(got.overlay.x, 10);
            EXPECT_EQ(got.overlay.y, 10);
        } else {
            EXPECT_TRUE(got.overlay.unlock_for_moving);
        }
    }
}

TEST_F(OverlayAfkViews, DisplayNamesTakeUpTo255BytesAndAreSentOnCommit) {
    settings_ptr s = settings_with_groups(1);
    s->profiles[0].settings.overlay_enabled = true;
    use(s.get());
    // A new group starts with no display name.
    ASSERT_EQ(group(gui.settings, 0).name, nullptr);
    ImVec2 at;
    ASSERT_TRUE(find(gui_render_overlay_view, "##name", &at, 0));
    // The click focuses the first name box before typing.
    click(gui_render_overlay_view, at.x, at.y);
    ImGuiIO& io = ImGui::GetIO();
    // One character per frame, 300 in all, beyond what the box accepts.
    for (int i = 0; i < 300; ++i) {
        io.AddInputCharacter('a');
        frame(gui_render_overlay_view, at.x, at.y);
    }
    EXPECT_TRUE(sent_settings().empty());  // nothing until the edit is committed
    // A click far from the box takes its focus away, which commits the edit.
    click(gui_render_overlay_view, 600, 5);  // the box loses the focus
    // The name was cut to 255 bytes, and the committed name is sent in one record.
    EXPECT_EQ(strlen(group(gui.settings, 0).name), 255u);
    std::vector<settings_ptr> sent = sent_settings();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(group(sent[0].get(), 0).name), std::string(255, 'a'));
}
