// The overlay's decisions without a window or a socket: its command line, the messages it
// mirrors, the icon and the text it draws, and the drag of its window.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings.h"
#include "overlay/overlay_state.h"
#include "tests/support/hotkeys.h"
#include "tests/support/ipc_messages.h"

namespace {

using S = morvane_key_group_state_t;
// Shorthand for the four group states, so the tables below read as rows of states.
constexpr S INACTIVE = MORVANE_KEY_GROUP_STATE_INACTIVE, ACTIVE = MORVANE_KEY_GROUP_STATE_ACTIVE,
            DELAY = MORVANE_KEY_GROUP_STATE_ACTIVE_RELEASE_DELAY,
            TAP_WINDOW = MORVANE_KEY_GROUP_STATE_ACTIVE_TAP_ACTIVATION_WINDOW;

// Each test gets an overlay_state built from zeroed options over the suite's default settings.
// TearDown undoes overlay_state_init. Tests that need fresh state in a loop call TearDown and then
// SetUp themselves.
class OverlayState : public ::testing::Test {
protected:
    // Runs once, before any SetUp calls overlay_state_init.
    static void SetUpTestSuite() { settings_init_defaults(); }
    void SetUp() override {
        overlay_options options{};
        overlay_state_init(&st, &options);
    }
    void TearDown() override { overlay_state_deinit(&st); }

    // The selected profile's settings, reached through st.settings, so edits made here are what
    // the overlay state reads next; valid only between SetUp and TearDown.
    morvane_profile_settings_t& ps() { return st.settings->profiles[st.settings->profile].settings; }
    morvane_overlay_settings_t& ov() { return ps().overlay; }

    // Appends a key group named `name` on virtual key `vk` to the selected profile's keys.
    void add_group(const char* name, uint32_t vk) { add_key_group(&ps(), name, vk); }
    // A key that is not a group (a global mute toggle on F12), placed between groups to check that
    // group indices count groups only.
    void add_plain_key() {
        morvane_key_t key = MORVANE_KEY_INIT_ZERO;
        key.which_variant = MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG;
        key.variant.key_toggle_mute_global = make({VK_F12});
        morvane_keys_append(&ps(), &key);
    }

    // Feeds one message to the overlay as the connection would and returns the change flags it
    // reports.
    uint32_t handle(morvane_ipc_message_t msg) { return overlay_handle_ipc_message(&st, &msg); }
    // One aggregate state plus one state per key group, matched to the groups by their place among
    // the profile's groups.
    void states(S aggregate, std::vector<S> groups) { handle(ipc_activity_states(aggregate, groups)); }
    void toggle_mute(uint32_t index, bool on) { handle(ipc_toggle_mute(index, on)); }
    // The settings as the main program sends them: a copy of ours, changed by `edit`.
    uint32_t settings_changed(void (*edit)(morvane_settings_t*)) {
        // The clone is edited instead of st.settings, so the handler compares the incoming record
        // with its own unchanged copy. The clone is freed right after the handler returns.
        morvane_settings_t* copy = settings_v3_clone_without_migrations(st.settings);
        edit(copy);
        uint32_t changes = handle(ipc_settings_changed(*copy));
        settings_v3_free(copy);
        return changes;
    }
    // Gives "(none)" when overlay_compose_text reports nothing to draw, so tables can expect the
    // empty case as a string.
    std::string text() {
        char buf[OVERLAY_TEXT_SIZE];
        return overlay_compose_text(&st, buf, sizeof buf) ? buf : "(none)";
    }

    // Value-initialised, so its pointers are null until SetUp runs overlay_state_init.
    overlay_state st{};
};

}  // namespace

// Options may stand before or after the address, and an unknown flag such as --other is skipped.
// Only the first address is kept (row 3 keeps :1, not :2), --cip takes the next argument as its
// value, and with no address the address is empty.
TEST(OverlayArgs, AddressAndOptions) {
    struct row {
        std::vector<const char*> args;
        const char* address;
        uint8_t exit_if_disconnected, child, debug_ipc;
        const char* cip;  // null: none
    } rows[] = {
        {{"--exit-if-disconnected", "--child", "tcp://127.1.2.3:4000"}, "tcp://127.1.2.3:4000", 1, 1, 0, nullptr},
        {{"tcp://127.0.0.1:9", "--debug-ipc", "--cip", "/tmp/crash", "--other"}, "tcp://127.0.0.1:9", 0, 0, 1,
         "/tmp/crash"},
        {{"--cip", "first", "tcp://127.0.0.1:1", "tcp://127.0.0.1:2"}, "tcp://127.0.0.1:1", 0, 0, 0, "first"},
        {{"--child"}, "", 0, 1, 0, nullptr},
    };
    for (const row& r : rows) {
        // argv[0] is the program name; row 4 shows it is never taken as the address.
        std::vector<const char*> argv{"Morvane_Overlay"};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        overlay_options o;
        ASSERT_TRUE(overlay_parse_args(int(argv.size()), argv.data(), &o));
        EXPECT_STREQ(o.address, r.address);
        EXPECT_EQ(o.exit_if_disconnected, r.exit_if_disconnected);
        EXPECT_EQ(o.child, r.child);
        EXPECT_EQ(o.debug_ipc, r.debug_ipc);
        // has_cip tells whether --cip was given; cip is only compared when it was.
        EXPECT_EQ(o.has_cip, r.cip ? 1 : 0);
        if (r.cip) {
            EXPECT_STREQ(o.cip, r.cip);
        }
    }
}

// Both refusals make overlay_parse_args return false: --cip as the last argument has no value, and
// the address does not fit its buffer.
TEST(OverlayArgs, ValuesThatCannotBeKeptAreRefused) {
    overlay_options o;
    const char* no_value[] = {"Morvane_Overlay", "tcp://127.0.0.1:1", "--cip"};
    EXPECT_FALSE(overlay_parse_args(3, no_value, &o));
    // The suffix alone has OVERLAY_ADDRESS_SIZE characters, so the whole string exceeds the buffer
    // whatever room its terminator needs.
    std::string long_address = "tcp://127.0.0.1:1/" + std::string(OVERLAY_ADDRESS_SIZE, 'x');
    const char* too_long[] = {"Morvane_Overlay", long_address.c_str()};
    EXPECT_FALSE(overlay_parse_args(2, too_long, &o));
}

TEST_F(OverlayState, MirrorsTheMainProgramsState) {
    states(DELAY, {ACTIVE, INACTIVE});
    EXPECT_EQ(st.aggregate_state, DELAY);
    ASSERT_EQ(st.key_group_states_count, 2u);
    EXPECT_EQ(st.key_group_states[0], ACTIVE);
    // An empty group list sets the stored count back to 0.
    states(INACTIVE, {});
    EXPECT_EQ(st.key_group_states_count, 0u);

    toggle_mute(3, true);
    // Index 98 is stored and 150 is not, so the table holds at least 99 entries and fewer than
    // 151.
    toggle_mute(150, true);  // beyond the table: not stored
    EXPECT_EQ(st.toggle_mute_states[3], 1);
    toggle_mute(98, true);
    EXPECT_EQ(st.toggle_mute_states[98], 1);

    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_MIC_INACTIVE_CHANGED_TAG;
    m.message.mic_inactive_changed.is_mic_inactive = true;
    testing::internal::CaptureStdout();  // the log goes to standard output while no writer runs
    handle(m);
    handle(m);  // unchanged: not logged again
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.is_mic_inactive, 1);
    EXPECT_NE(log.find("is_mic_inactive: 0 --> 1"), std::string::npos);
    // A search starting one past the first hit finds no second line, so the repeated message was
    // not logged.
    EXPECT_EQ(log.find("is_mic_inactive", log.find("is_mic_inactive") + 1), std::string::npos) << log;
}

// Each row makes one edit and expects its change flags. An unchanged record gives none, x gives
// position, and unlock_for_moving gives style. Dropping the profile's overlay settings gives both.
// threshold, which the window does not use, gives none.
TEST_F(OverlayState, SettingsChangesMoveAndRestyleTheWindow) {
    struct row {
        void (*edit)(morvane_settings_t*);
        uint32_t changes;
    } rows[] = {
        {[](morvane_settings_t*) {}, OVERLAY_CHANGE_NONE},
        {[](morvane_settings_t* s) { s->profiles[0].settings.overlay.x = 500; }, OVERLAY_CHANGE_POSITION},
        {[](morvane_settings_t* s) { s->profiles[0].settings.overlay.unlock_for_moving = true; },
         OVERLAY_CHANGE_STYLE},
        {[](morvane_settings_t* s) { s->profiles[0].settings.has_overlay = false; },
         OVERLAY_CHANGE_POSITION | OVERLAY_CHANGE_STYLE},
        {[](morvane_settings_t* s) { s->profiles[0].settings.threshold = 0.5; }, OVERLAY_CHANGE_NONE},
    };
    for (const row& r : rows) {
        TearDown();  // fresh defaults for each row
        SetUp();
        EXPECT_EQ(settings_changed(r.edit), r.changes);
    }
}

// The loop draws a frame in the turn that handled a message exactly when the message changed
// what the frame shows; the others make no frame.
TEST_F(OverlayState, WhatAFrameShowsChangesWithWhatIsDrawnOnly) {
    // One group, so toggle-mute index 0 belongs to the profile and index 7 does not.
    add_group("Alpha", VK_F1);
    // A nonzero peer identity length; the last row sets it to 0 and expects the view to change.
    st.peer_identity_len = 5;
    struct row {
        const char* what;
        std::function<void()> apply;
        bool shown_changes;
    };
    // A level changes only the current value, which the table expects to leave the view unchanged.
    auto current_value = [&] {
        morvane_ipc_message_t m = ipc_member(MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG);
        m.message.current_value_changed.current_value = 0.5;
        handle(m);
    };
    // Rows run in order, each on the state the previous row left. For example, "a held name"
    // changes the view only because the row before turned held names on while no group was held.
    const row rows[] = {
        {"a level", current_value, false},
        {"the same states again", [&] { states(INACTIVE, {INACTIVE}); }, false},
        {"a group active", [&] { states(ACTIVE, {ACTIVE}); }, true},
        {"release delay", [&] { states(DELAY, {DELAY}); }, true},
        {"muted", [&] { handle(ipc_global_mute(true)); }, true},
        {"unmuted, idle", [&] { handle(ipc_global_mute(false)), states(INACTIVE, {INACTIVE}); }, true},
        {"toggle mute of the group", [&] { toggle_mute(0, true); }, true},
        {"toggle mute of a group the profile lacks", [&] { toggle_mute(7, true); }, false},
        {"held names shown", [&] { settings_changed([](morvane_settings_t* s) {
                                      s->profiles[0].settings.overlay.show_ptt_key_display_name = true;
                                  }); },
         false},  // none held: the text stays
        {"a held name", [&] { states(ACTIVE, {ACTIVE}); }, true},
        {"a threshold", [&] { settings_changed([](morvane_settings_t* s) { s->profiles[0].settings.threshold = 0.2; }); },
         false},
        {"moved", [&] { settings_changed([](morvane_settings_t* s) { s->profiles[0].settings.overlay.x = 300; }); },
         true},
        {"the connection gone", [&] { st.peer_identity_len = 0; }, true},
    };
    // A known idle start, so the second row really repeats the states already stored.
    states(INACTIVE, {INACTIVE});
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Snapshots taken before and after each step; overlay_view_equal decides whether the step
        // would need a new frame.
        overlay_view before, after;
        overlay_view_of(&st, &before);
        r.apply();
        overlay_view_of(&st, &after);
        EXPECT_EQ(!overlay_view_equal(before, after), r.shown_changes);
    }
}

// A record with this version, or with a profile index of 7, is refused whole. The x of 500 in the
// same record is not applied (x stays at its default 10), and the profile stays 0.
TEST_F(OverlayState, ARecordThatIsNotValidIsRefused) {
    EXPECT_EQ(settings_changed([](morvane_settings_t* s) {
                  s->version = 10;
                  s->profiles[0].settings.overlay.x = 500;
              }),
              OVERLAY_CHANGE_NONE);
    EXPECT_EQ(ov().x, 10);
    EXPECT_EQ(settings_changed([](morvane_settings_t* s) { s->profile = 7; }), OVERLAY_CHANGE_NONE);
    EXPECT_EQ(st.settings->profile, 0u);
}

// Muted wins over everything. Otherwise active gives the active icon even with a toggle-muted
// group, and release delay or tap window both give the delay icon. An aggregate outside the enum
// (7) counts as idle. When inactive, a toggle-muted group of this profile gives the toggle-mute
// icon, index 2 does not, and with show_when_inactive off there is no icon at all.
TEST_F(OverlayState, IconPrecedence) {
    add_group("Alpha", VK_F1);
    add_group("Bravo", VK_F2);
    struct row {
        uint8_t muted;
        int32_t aggregate;  // any int32 main may send
        bool show_when_inactive;
        int toggle_muted_group;  // -1: none
        overlay_icon icon;
    } rows[] = {
        {1, ACTIVE, true, -1, OVERLAY_ICON_MUTED},
        {1, INACTIVE, false, -1, OVERLAY_ICON_MUTED},
        {0, ACTIVE, false, 1, OVERLAY_ICON_ACTIVE},
        {0, DELAY, false, -1, OVERLAY_ICON_DELAY},
        {0, TAP_WINDOW, true, -1, OVERLAY_ICON_DELAY},
        {0, 7, false, -1, OVERLAY_ICON_IDLE},
        {0, INACTIVE, true, -1, OVERLAY_ICON_IDLE},
        {0, INACTIVE, true, 1, OVERLAY_ICON_TOGGLE_MUTE},
        {0, INACTIVE, true, 2, OVERLAY_ICON_IDLE},  // not a key group of this profile
        {0, INACTIVE, false, 1, OVERLAY_ICON_NONE},
    };
    for (const row& r : rows) {
        st.is_muted = r.muted;
        std::vector<S> no_groups;
        morvane_ipc_message_t m = ipc_activity_states(INACTIVE, no_groups);
        // Sets the raw int32 so values outside the enum, like 7, reach the handler.
        morvane_pb_enum_set(&m.message.activity_state_changed.aggregate_state, r.aggregate);
        handle(m);
        ov().show_when_inactive = r.show_when_inactive;
        // The rows share one state, so the toggle flags of earlier rows are cleared first.
        for (uint8_t& t : st.toggle_mute_states) t = 0;
        if (r.toggle_muted_group >= 0) toggle_mute(uint32_t(r.toggle_muted_group), true);
        EXPECT_EQ(overlay_choose_icon(&st), r.icon) << "muted " << int(r.muted) << " state " << r.aggregate
                                                    << " toggle " << r.toggle_muted_group;
    }
    ps().has_overlay = false;  // no overlay settings: hidden when inactive
    st.is_muted = 0;
    st.aggregate_state = INACTIVE;
    EXPECT_EQ(overlay_choose_icon(&st), OVERLAY_ICON_NONE);
}

// Mode name when show_activation_mode is on, names of groups in active, delay or tap-window state
// when show_ptt_key_display_name is on, and an "[INACTIVE] " prefix when the mic is inactive. A
// mode number with no name (9) gives "unknown", and ": " joins mode and names only when some name
// is held. With nothing at all to show, compose reports none.
TEST_F(OverlayState, TextComposition) {
    add_plain_key();  // Keys before the first group do not count as groups
    add_group("Alpha", VK_F1);
    add_plain_key();
    add_group("", VK_F2);  // no name: its hotkey's text
    add_group("Bravo", VK_A);
    struct row {
        bool show_mode, show_names;
        uint8_t mic_inactive;
        int mode;
        std::vector<S> groups;
        const char* text;
    } rows[] = {
        {true, false, 0, 0, {ACTIVE, INACTIVE, ACTIVE}, "Voice Activity"},
        {true, true, 0, 2, {ACTIVE, INACTIVE, ACTIVE}, "Push-to-Talk: Alpha, Bravo"},
        {true, true, 0, 1, {INACTIVE, DELAY, INACTIVE}, "Tap: F2"},
        {true, true, 0, 4, {INACTIVE, INACTIVE, INACTIVE}, "Open Mic to PTT"},
        {false, true, 0, 0, {INACTIVE, ACTIVE, TAP_WINDOW}, "F2, Bravo"},
        {false, true, 0, 0, {INACTIVE}, "(none)"},
        {false, false, 1, 3, {ACTIVE}, "[INACTIVE] Open Mic to Tap"},
        {false, true, 1, 9, {ACTIVE}, "[INACTIVE] unknown: Alpha"},
        {true, true, 0, 0, {ACTIVE}, "Voice Activity: Alpha"},  // fewer states than groups
    };
    for (const row& r : rows) {
        ov().show_activation_mode = r.show_mode;
        ov().show_ptt_key_display_name = r.show_names;
        morvane_pb_enum_set(&ps().activation_mode, r.mode);
        st.is_mic_inactive = r.mic_inactive;
        // The aggregate is ACTIVE in every row; only the per-group states decide which names are
        // held.
        states(ACTIVE, r.groups);
        EXPECT_EQ(text(), r.text);
    }
}

// The Overlay view's order (then the id) decides where a name stands, not the place of the
// group in the Keys; the states still belong to the groups by that place.
TEST_F(OverlayState, HeldNamesFollowTheChosenOrder) {
    add_group("Alpha", VK_F1);
    // A plain key between groups must not shift which state belongs to which group.
    add_plain_key();
    add_group("Bravo", VK_F2);
    add_group("Charlie", VK_A);
    ov().show_activation_mode = false;
    ov().show_ptt_key_display_name = true;
    struct row {
        int64_t orders[3];  // of Alpha, Bravo, Charlie
        std::vector<S> groups;
        const char* text;
    } rows[] = {
        {{0, 1, 2}, {ACTIVE, ACTIVE, ACTIVE}, "Alpha, Bravo, Charlie"},
        {{2, 0, 1}, {ACTIVE, ACTIVE, ACTIVE}, "Bravo, Charlie, Alpha"},
        {{2, 0, 1}, {ACTIVE, INACTIVE, ACTIVE}, "Charlie, Alpha"},
        {{1, 1, 0}, {ACTIVE, DELAY, ACTIVE}, "Charlie, Alpha, Bravo"},  // equal orders: by id
        {{5, 3, 4}, {ACTIVE, ACTIVE}, "Bravo, Alpha"},                 // fewer states than groups
    };
    for (const row& r : rows) {
        // g counts groups only, so orders[0..2] land on Alpha, Bravo and Charlie despite the plain
        // key between them. In row 4, Charlie's order 0 puts it first, then Alpha and Bravo, both
        // 1, in id order. In row 5 only two states are given, so Bravo (3) comes before Alpha (5)
        // and Charlie is not held.
        size_t g = 0;
        for (pb_size_t k = 0; k < ps().keys_count; ++k) {
            if (ps().keys[k].which_variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) {
                ps().keys[k].variant.key_push_to_talk.order = r.orders[g++];
            }
        }
        states(ACTIVE, r.groups);
        EXPECT_EQ(text(), r.text) << r.orders[0] << " " << r.orders[1] << " " << r.orders[2];
    }
}

TEST_F(OverlayState, HeldNamesAreCutToTheBuffer) {
    add_group("Alpha", VK_F1);
    add_group("Bravo", VK_F2);
    add_group("Charlie", VK_A);
    states(ACTIVE, {ACTIVE, ACTIVE, ACTIVE});
    // 10 bytes hold "Alpha, Br" (9 characters) and the terminator. The return counts the names
    // started (2), and Charlie is not begun because the buffer is full.
    char buf[10];
    EXPECT_EQ(overlay_held_ptt_names(&st, buf, sizeof buf), 2u);  // the third does not start: full
    EXPECT_STREQ(buf, "Alpha, Br");
}

// A press records the pointer and window position, and each update moves the window by the
// pointer's offset from the press, returning true only when the position changed. The settings are
// written only on release and only when the position differs from the stored one. Press at
// (120,60) with the window at (100,50): the pointer at (150,90) gives (130,80), and the pointer at
// (220,10) gives (200,0).
TEST_F(OverlayState, DragMovesTheWindowAndStoresThePositionOnce) {
    ov().x = 100;
    ov().y = 50;
    // A release without a press on the window changes nothing (no stale or zero position).
    EXPECT_FALSE(overlay_drag_end(&st));
    EXPECT_EQ(ov().x, 100);

    // Locked: no drag.
    overlay_drag_begin(&st, 120, 60);
    // While unlock_for_moving is false, a press starts no drag and updates move nothing.
    EXPECT_EQ(st.dragging, 0);
    EXPECT_FALSE(overlay_drag_update(&st, 300, 300));

    ov().unlock_for_moving = true;
    // A click without moving: nothing to store or send.
    overlay_drag_begin(&st, 120, 60);
    EXPECT_FALSE(overlay_drag_update(&st, 120, 60));
    EXPECT_FALSE(overlay_drag_end(&st));

    // A drag that comes back to its start moves the window back; released there, nothing is sent.
    overlay_drag_begin(&st, 120, 60);
    EXPECT_TRUE(overlay_drag_update(&st, 150, 90));
    EXPECT_EQ(st.drag_pos[0], 130);
    EXPECT_EQ(st.drag_pos[1], 80);
    EXPECT_FALSE(overlay_drag_update(&st, 150, 90));
    EXPECT_TRUE(overlay_drag_update(&st, 120, 60));
    EXPECT_EQ(st.drag_pos[0], 100);
    EXPECT_FALSE(overlay_drag_end(&st));
    EXPECT_EQ(ov().x, 100);

    // A real drag: stored on release, once.
    overlay_drag_begin(&st, 120, 60);
    EXPECT_TRUE(overlay_drag_update(&st, 220, 10));
    EXPECT_EQ(ov().x, 100);  // not before the release
    EXPECT_TRUE(overlay_drag_end(&st));
    EXPECT_EQ(ov().x, 200);
    EXPECT_EQ(ov().y, 0);
    // The drag ended with the first release, so a second release stores and sends nothing.
    EXPECT_FALSE(overlay_drag_end(&st));
}
