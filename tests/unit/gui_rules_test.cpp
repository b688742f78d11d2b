// The settings window's display-free rules: icons, shared values, footer rows and heights,
// notices, the update offer, the level line, state bars, page addresses, modals, special keys,
// volume, the restart countdown, the device list and the sound slots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/devices.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "tests/support/settings_records.h"
#include "ui/gui_rules.h"

namespace {

// Short aliases keep the table rows below readable.
constexpr uint32_t INACTIVE = MORVANE_KEY_GROUP_STATE_INACTIVE;
constexpr uint32_t ACTIVE = MORVANE_KEY_GROUP_STATE_ACTIVE;
constexpr uint32_t DELAY = MORVANE_KEY_GROUP_STATE_ACTIVE_RELEASE_DELAY;
constexpr uint32_t TAP = MORVANE_KEY_GROUP_STATE_ACTIVE_TAP_ACTIVATION_WINDOW;

// Icon precedence: global mute first, then release delay or tap window, then active, then any
// toggled group, and otherwise inactive. Each row's toggles would lead to a lower-ranked icon if
// the higher rule did not win. An unknown aggregate falls back to inactive, whose badge is 0.
TEST(GuiRules, StateIconAndItsIcons) {
    struct row {
        bool muted;
        uint32_t aggregate;
        std::vector<uint8_t> toggles;
        uint32_t icon;
        int window_icon, badge;
    };
    // The tap-window row has a toggled group, yet it still shows the release-delay icon, because
    // that outranks toggle-mute.
    const row rows[] = {
        {true, ACTIVE, {1}, GUI_STATE_ICON_muted, IDI_STATE_MUTED, IDI_BADGE_MUTED},
        {false, DELAY, {}, GUI_STATE_ICON_release_delay, IDI_STATE_RELEASE_DELAY, IDI_BADGE_RELEASE_DELAY},
        {false, TAP, {1}, GUI_STATE_ICON_release_delay, IDI_STATE_RELEASE_DELAY, IDI_BADGE_RELEASE_DELAY},
        {false, ACTIVE, {1}, GUI_STATE_ICON_active, IDI_STATE_ACTIVE, IDI_BADGE_ACTIVE},
        {false, INACTIVE, {0, 1}, GUI_STATE_ICON_toggle_mute, IDI_STATE_TOGGLE_MUTE, IDI_BADGE_TOGGLE_MUTE},
        {false, INACTIVE, {0, 0}, GUI_STATE_ICON_inactive, IDI_STATE_INACTIVE, 0},
        {false, 7, {1}, GUI_STATE_ICON_inactive, IDI_STATE_INACTIVE, 0},  // unknown state
    };
    for (const row& r : rows) {
        uint32_t icon = gui_state_icon_for(r.muted, r.aggregate, r.toggles);
        EXPECT_EQ(icon, r.icon) << r.aggregate;
        EXPECT_EQ(gui_state_icon_info_of(icon).icon, r.window_icon);
        EXPECT_EQ(gui_state_icon_info_of(icon).badge, r.badge);
    }
    EXPECT_STREQ(gui_state_icon_info_of(GUI_STATE_ICON_release_delay).description,
                 "release delay or activation window");
}

// Without main's hello the UI stays STARTING whatever the updater reports. After the hello, a
// failed update shows the update screen, and idle shows the normal UI.
TEST(GuiRules, UiStateAndSharedValues) {
    EXPECT_EQ(gui_ui_state_for(false, MORVANE_UPDATER_STATE_UPDATING), GUI_UI_STATE_STARTING);
    EXPECT_EQ(gui_ui_state_for(true, MORVANE_UPDATER_STATE_UPDATE_FAILED), GUI_UI_STATE_UPDATE);
    EXPECT_EQ(gui_ui_state_for(true, MORVANE_UPDATER_STATE_IDLE), GUI_UI_STATE_NORMAL);

    // Base inputs: normal UI, no capture, no modal, an inactive window, no edit box, the overview,
    // and auto profile switching on. Each row changes one or two fields from this base.
    const gui_gate_inputs normal{GUI_UI_STATE_NORMAL, false, false, false, false, GUI_VIEW_overview, true};
    struct row {
        const char* what;
        gui_gate_inputs in;
        bool enabled, switch_allowed;
    };
    // Copies the base and applies the row's change to the copy, so the rows never affect one
    // another.
    auto with = [&](auto change) {
        gui_gate_inputs in = normal;
        change(in);
        return in;
    };
    // The app is disabled during the boot and update screens, a key capture, an open sound modal,
    // or an edit box in the active window. Automatic switching additionally needs an inactive
    // window, a view other than first-time setup, and switching turned on.
    const row rows[] = {
        {"normal, inactive window", normal, true, true},
        {"boot screen", with([](auto& i) { i.ui_state = GUI_UI_STATE_STARTING; }), false, false},
        {"update window", with([](auto& i) { i.ui_state = GUI_UI_STATE_UPDATE; }), false, false},
        {"key capture", with([](auto& i) { i.keybind_active = true; }), false, false},
        {"sound modal", with([](auto& i) { i.sound_modal_open = true; }), false, false},
        {"active window", with([](auto& i) { i.window_active = true; }), true, false},
        {"edit box, active window", with([](auto& i) { i.window_active = i.text_edit_active = true; }), false, false},
        {"edit box, inactive window", with([](auto& i) { i.text_edit_active = true; }), true, true},
        {"first-time setup", with([](auto& i) { i.gui_view = GUI_VIEW_first_time_setup; }), true, false},
        {"switching off", with([](auto& i) { i.auto_profile_switch = false; }), true, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(gui_app_enabled_for(r.in), r.enabled) << r.what;
        EXPECT_EQ(gui_auto_switch_allowed_for(r.in), r.switch_allowed) << r.what;
    }
}

// Builds the footer rows and keeps only their kinds, so a test can compare the order in one
// expression.
std::vector<gui_footer_kind> kinds(const gui_footer_inputs& in) {
    std::vector<gui_footer_row> rows;
    gui_footer_rows_build(in, &rows);
    std::vector<gui_footer_kind> out;
    for (const gui_footer_row& r : rows) out.push_back(r.kind);
    return out;
}

// Row order is IPC warning, administrator, missing FakerInput, one row per notice, then the update
// offer. With two notices that gives six rows, and each notice row's user field holds that
// notice's index.
TEST(GuiRules, FooterRowsInTheirOrderAndConditions) {
    gui_footer_inputs all{false, GUI_VIEW_overview, true, MORVANE_INPUT_METHOD_FAKER, false, false, 2, true};
    std::vector<gui_footer_row> rows;
    gui_footer_rows_build(all, &rows);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].kind, GUI_FOOTER_IPC_WARNING);
    EXPECT_EQ(rows[1].kind, GUI_FOOTER_ADMIN);
    EXPECT_EQ(rows[2].kind, GUI_FOOTER_FAKER_MISSING);
    EXPECT_EQ(rows[3].kind, GUI_FOOTER_NOTIFICATION);
    EXPECT_EQ(rows[4].user, 1u);  // the notice's index
    EXPECT_EQ(rows[5].kind, GUI_FOOTER_UPDATE_OFFER);

    // Every condition is off, so no rows are built. A missing-driver row then appears only for the
    // driver the chosen input method needs.
    gui_footer_inputs none{true, GUI_VIEW_overview, false, MORVANE_INPUT_METHOD_FAKER, true, false, 0, false};
    EXPECT_TRUE(kinds(none).empty());
    none.input_method = MORVANE_INPUT_METHOD_DORVIK;  // FakerInput present, Dorvik missing
    EXPECT_EQ(kinds(none), std::vector<gui_footer_kind>{GUI_FOOTER_DORVIK_MISSING});
    none.dorvik_connected = true;
    EXPECT_TRUE(kinds(none).empty());

    // A record from outside cannot overflow the rows: the rest is left out.
    gui_footer_inputs many = none;
    many.notification_count = 500;
    many.update_offer = true;
    // 500 notices plus an offer would exceed the limit. The build stops at GUI_MAX_FOOTER_ROWS and
    // leaves out the rest.
    gui_footer_rows_build(many, &rows);
    EXPECT_EQ(rows.size(), GUI_MAX_FOOTER_ROWS);
}

// The row is shown only when something was refused, outside first-time setup, and when not running
// elevated.
TEST(GuiRules, AdministratorRowOnlyForARefusedDeviceOutsideTheSetup) {
    EXPECT_TRUE(gui_admin_row_shown(GUI_VIEW_audio, false, true));
    EXPECT_FALSE(gui_admin_row_shown(GUI_VIEW_audio, false, false));  // nothing refused
    EXPECT_FALSE(gui_admin_row_shown(GUI_VIEW_audio, true, true));    // runs as root
    EXPECT_FALSE(gui_admin_row_shown(GUI_VIEW_first_time_setup, false, true));
}

TEST(GuiRules, BandHeights) {
    // A top bar built from 8 gives a height of 36.
    EXPECT_FLOAT_EQ(gui_top_bar_height(8), 36);
    // No rows give a zero height, not just padding.
    EXPECT_FLOAT_EQ(gui_footer_height({}, 4), 0);  // the body reaches the window's bottom
    EXPECT_FLOAT_EQ(gui_footer_height({20}, 4), 28);
    EXPECT_FLOAT_EQ(gui_footer_height({20, 17.5f}, 4), 55);  // 1 + 16 + 37.5, rounded up
}

// A notice is removed only once now is past its until tick. At 5000 only "b" (until 4000) goes. At
// 5001 "a" (until 5000) goes too. The survivors keep their order.
TEST(GuiRules, NoticesExpireAfterTheirTick) {
    std::vector<gui_notification> n = {{0, "a", 5000}, {1, "b", 4000}, {2, "c", 6000}};
    gui_notifications_expire(&n, 5000);  // a notice shows through its until tick
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].text, "a");
    gui_notifications_expire(&n, 5001);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].text, "c");
    // Notice colour follows its kind: 0 is red, 1 is yellow, and other kinds are white.
    EXPECT_EQ(gui_notification_colour(0), GUI_RED);
    EXPECT_EQ(gui_notification_colour(1), GUI_YELLOW);
    EXPECT_EQ(gui_notification_colour(9), GUI_WHITE);
}

// The offer needs main's hello, a result, update checks turned on, and an archive URL. The result
// must also be newer, unless an update is forced.
TEST(GuiRules, UpdateOffer) {
    gui_update_result newer{true, "6.1.0", "https://h/Morvane.zip", "https://h/Morvane.zip.sig"};
    gui_update_result same = newer;
    same.is_newer = false;
    gui_update_result no_archive = newer;
    no_archive.archive_url.clear();
    struct row {
        bool hello;
        const gui_update_result* result;
        bool update_check, force, shown;
    };
    const row rows[] = {
        {true, &newer, true, false, true},
        {false, &newer, true, false, false},
        {true, nullptr, true, true, false},
        {true, &newer, false, true, false},  // updates off in the settings
        {true, &same, true, false, false},
        {true, &same, true, true, true},  // "--force-update"
        {true, &no_archive, true, true, false},
    };
    for (const row& r : rows) EXPECT_EQ(gui_update_offer_shown(r.hello, r.result, r.update_check, r.force), r.shown);
}

// The value is a linear amplitude. At -50 dB or below, no line is drawn. -25 dB gives half of the
// 600 width, and 0 dB or above gives the full width. The colour follows mute and state, and a
// setup step that hides the state suppresses the line.
TEST(GuiRules, LevelLine) {
    const gui_rgba grey{100, 100, 100, 255};
    struct row {
        double value;
        bool muted;
        uint32_t state;
        bool hides;
        bool draw;
        float width;
        gui_rgba colour;
    };
    const row rows[] = {
        {0.0, false, INACTIVE, false, false, 0, grey},
        {std::pow(10.0, -50.0 / 20), false, INACTIVE, false, false, 0, grey},  // -50 dB
        {std::pow(10.0, -25.0 / 20), false, INACTIVE, false, true, 300, grey},
        {1.0, false, ACTIVE, false, true, 600, GUI_GREEN},
        {4.0, false, DELAY, false, true, 600, GUI_AMBER},  // above 0 dB: clamped
        {1.0, true, ACTIVE, false, true, 600, GUI_MUTED_LINE},
        {1.0, false, TAP, true, false, 0, grey},  // first steps of the setup
    };
    for (const row& r : rows) {
        gui_level_line line = gui_level_line_for(r.value, r.muted, r.state, r.hides, 600, grey);
        EXPECT_EQ(line.draw, r.draw) << r.value;
        if (!r.draw) continue;
        EXPECT_NEAR(line.width, r.width, 0.01) << r.value;
        EXPECT_EQ(line.colour, r.colour) << r.value;
    }
    // Step 2 of first-time setup hides the state and step 3 does not. Outside the setup nothing is
    // hidden.
    EXPECT_TRUE(gui_setup_hides_state(GUI_VIEW_first_time_setup, 2));
    EXPECT_FALSE(gui_setup_hides_state(GUI_VIEW_first_time_setup, 3));
    EXPECT_FALSE(gui_setup_hides_state(GUI_VIEW_overview, 0));
    // Mute turns the label red and the tap window turns it amber. Otherwise the caller's colour is
    // used.
    EXPECT_EQ(gui_top_label_colour(true, ACTIVE, GUI_WHITE), GUI_RED);
    EXPECT_EQ(gui_top_label_colour(false, TAP, GUI_WHITE), GUI_AMBER);
    EXPECT_EQ(gui_top_label_colour(false, INACTIVE, grey), grey);
    // The profile name, the activation mode's short form and the device are joined with " | ".
    EXPECT_EQ(gui_top_label("Default", MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT, "Mic"), "Default | OM2PTT | Mic");
    // 3 keys give 25 and 30 keys give 50.
    EXPECT_FLOAT_EQ(gui_top_bar_key_width(3), 25);
    EXPECT_FLOAT_EQ(gui_top_bar_key_width(30), 50);
}

// Arguments are the state, the toggle flag, now, the state's change tick, the release delay and
// the tap window. Inactive draws only when toggled, in a fixed translucent colour. Active fills
// the whole bar, and unknown states draw nothing.
TEST(GuiRules, KeyGroupStateBars) {
    EXPECT_FALSE(gui_ptt_state_bar_for(INACTIVE, false, 0, 0, 100, 100).draw);
    gui_ptt_bar toggled = gui_ptt_state_bar_for(INACTIVE, true, 0, 0, 100, 100);
    EXPECT_TRUE(toggled.draw);
    EXPECT_EQ(toggled.colour, (gui_rgba{200, 20, 200, 50}));
    EXPECT_FLOAT_EQ(gui_ptt_state_bar_for(ACTIVE, false, 50, 0, 100, 100).fraction, 1);
    // Release delay and tap window shrink over their length.
    EXPECT_FLOAT_EQ(gui_ptt_state_bar_for(DELAY, false, 1250, 1000, 1000, 0).fraction, 0.75f);
    // 2000 ms have passed, longer than the 1000 ms delay, so the fraction is clamped to 0 rather
    // than going negative.
    EXPECT_FLOAT_EQ(gui_ptt_state_bar_for(DELAY, false, 3000, 1000, 1000, 0).fraction, 0);
    // 100 of the 200 ms tap window have passed, so half remains.
    EXPECT_FLOAT_EQ(gui_ptt_state_bar_for(TAP, false, 1100, 1000, 0, 200).fraction, 0.5f);
    EXPECT_FLOAT_EQ(gui_ptt_state_bar_for(TAP, false, 1100, 1000, 0, 0).fraction, 0);  // zero length
    EXPECT_FALSE(gui_ptt_state_bar_for(9, false, 0, 0, 100, 100).draw);
}

// utm_source is added when a source is given, and cid only when the id is exactly 16 bytes. The
// first parameter follows "?" and the second follows "&". With neither, the base URL is returned
// unchanged.
TEST(GuiRules, PageAddresses) {
    uint8_t id[16] = {};
    id[15] = 1;
    struct row {
        const char* source;
        size_t id_size;
        const char* url;
    };
    const row rows[] = {
        {"Morvane_app_changelog", 16, "https://w/changelog/?utm_source=Morvane_app_changelog&cid=00000000000000000000000001"},
        {"Morvane_app_changelog", 0, "https://w/changelog/?utm_source=Morvane_app_changelog"},
        {nullptr, 16, "https://w/changelog/?cid=00000000000000000000000001"},
        {nullptr, 8, "https://w/changelog/"},  // not a client id
    };
    for (const row& r : rows) EXPECT_EQ(gui_url_build("https://w/changelog/", r.source, id, r.id_size), r.url);
}

// A running capture wins. After it, the capture modal stays until now reaches the given end tick:
// 1099 stays, 1100 moves on. Delete confirmation comes next, then the sound modal, then none.
TEST(GuiRules, ModalChoiceOrder) {
    EXPECT_EQ(gui_modal_choose(true, 0, 0, true, true), GUI_MODAL_KEYBIND);
    EXPECT_EQ(gui_modal_choose(false, 1099, 1100, true, true), GUI_MODAL_KEYBIND);  // 100 ms after the capture
    EXPECT_EQ(gui_modal_choose(false, 1100, 1100, true, true), GUI_MODAL_DELETE_PROFILE);
    EXPECT_EQ(gui_modal_choose(false, 0, 0, false, true), GUI_MODAL_SOUND);
    EXPECT_EQ(gui_modal_choose(false, 0, 0, false, false), GUI_MODAL_NONE);
    // The sound modal may close only when now is more than 100 ms after its opening tick: 1100 is
    // refused and 1101 is allowed.
    EXPECT_FALSE(gui_sound_modal_may_close(1100, 1000));  // the opening click cannot close it
    EXPECT_TRUE(gui_sound_modal_may_close(1101, 1000));
}

TEST(GuiRules, SpecialKeysOfTheBindingModal) {
    // Indices 1 to 12 map to F13 to F24. Index 0 and anything above 12 give 0.
    EXPECT_EQ(gui_special_key_vk(0), 0u);
    EXPECT_EQ(gui_special_key_vk(1), 0x7Cu);   // F13
    EXPECT_EQ(gui_special_key_vk(12), 0x87u);  // F24
    EXPECT_EQ(gui_special_key_vk(13), 0u);

    morvane_hotkey_t chord = MORVANE_HOTKEY_INIT_ZERO;
    EXPECT_TRUE(gui_keybind_take_special(&chord, 0x7C));
    ASSERT_EQ(chord.keys_count, 1u);
    EXPECT_EQ(chord.keys[0], 0x7Cu);
    // A key already in the chord is not added again, but taking it still reports that the capture
    // should end.
    EXPECT_TRUE(gui_keybind_take_special(&chord, 0x7C));  // already held: still ends the capture
    EXPECT_EQ(chord.keys_count, 1u);

    morvane_hotkey_t full = MORVANE_HOTKEY_INIT_ZERO;
    // Fills the chord with ten keys, which the test treats as full.
    for (uint32_t k = 0x41; k < 0x41 + 10; ++k) full.keys[full.keys_count++] = k;
    EXPECT_FALSE(gui_keybind_take_special(&full, 0x7D));  // a full chord takes nothing
    EXPECT_EQ(full.keys_count, 10u);
}

// The linear slider spans 0 to 1e6, with the volume scaled by 1e6. The decibel slider spans 0 to
// 50e6: -60 dB and silence both sit at 0, 0 dB is at 50e6 and -20 dB is at 30e6. The round trip of
// 0.37 shows the two directions invert each other.
TEST(GuiRules, VolumeSlider) {
    EXPECT_DOUBLE_EQ(gui_volume_slider_max(false), 1e6);
    EXPECT_DOUBLE_EQ(gui_volume_slider_max(true), 50e6);
    EXPECT_DOUBLE_EQ(gui_volume_to_slider(0.5, false), 500000);
    EXPECT_DOUBLE_EQ(gui_volume_from_slider(250000, false), 0.25);
    EXPECT_DOUBLE_EQ(gui_volume_to_slider(0.0, true), 0);  // left end, not -inf
    EXPECT_DOUBLE_EQ(gui_volume_to_slider(0.001, true), 0);  // -60 dB
    EXPECT_NEAR(gui_volume_to_slider(1.0, true), 50e6, 1e-6);
    EXPECT_NEAR(gui_volume_to_slider(0.1, true), 30e6, 1e-3);  // -20 dB
    EXPECT_NEAR(gui_volume_from_slider(30e6, true), 0.1, 1e-12);
    EXPECT_NEAR(gui_volume_from_slider(gui_volume_to_slider(0.37, true), true), 0.37, 1e-12);
}

// The countdown shows the remaining seconds of a five-second window, rounded to the nearest
// second: 600 ms left shows 1 and 400 ms left shows 0. From 5000 ms on, the text is empty and the
// restart is due. A start tick of 0 means no countdown.
TEST(GuiRules, RestartCountdown) {
    const uint64_t t = 10000;
    EXPECT_EQ(gui_restart_countdown_text(t, t), "Restarting in 5 seconds...");
    EXPECT_EQ(gui_restart_countdown_text(t, t + 4400), "Restarting in 1 seconds...");
    EXPECT_EQ(gui_restart_countdown_text(t, t + 4600), "Restarting in 0 seconds...");
    EXPECT_EQ(gui_restart_countdown_text(t, t + 5000), "");
    EXPECT_EQ(gui_restart_countdown_text(0, t), "");
    EXPECT_FALSE(gui_restart_due(t, t + 4999));
    EXPECT_TRUE(gui_restart_due(t, t + 5000));
    EXPECT_FALSE(gui_restart_due(0, t + 5000));  // cleared
}

// The list points at string literals, and these entries are not freed anywhere in this test.
std::vector<devices_list_entry> server_list() {
    return {{const_cast<char*>("NONE"), const_cast<char*>("NONE"), 0},
            {const_cast<char*>("USB Mic"), const_cast<char*>("usb-1"), 1},
            {const_cast<char*>("Headset"), const_cast<char*>("hs-2"), 2}};
}

// The profile's device is looked up by id first, then by name. An unmatched device is appended as
// a row that does not exist and has no selectable id. Nothing set, or "NONE" chosen, selects row
// 0, and no second "NONE" row is added.
TEST(GuiRules, DeviceListKeepsAnUnpluggedDevice) {
    std::vector<devices_list_entry> list = server_list();
    struct row {
        const char* name;
        const char* uuid;
        size_t entries;
        bool exists;
        int index;
        const char* selected;
    };
    const row rows[] = {
        {"Headset", "hs-2", 3, true, 2, "hs-2"},
        {"Renamed", "usb-1", 3, true, 1, "usb-1"},        // found by id
        {"Headset", "gone-uuid", 3, true, 2, "hs-2"},     // found by name
        {"Old Mic", "old-3", 4, false, 3, nullptr},       // unplugged: listed at the end, no id asked
        {nullptr, nullptr, 3, false, 0, nullptr},         // none set
        {"NONE", "NONE", 3, false, 0, nullptr},           // "NONE" chosen: no second NONE row
    };
    for (const row& r : rows) {
        gui_device_choice c = gui_devices_choose(&list, r.name, r.uuid);
        EXPECT_EQ(c.entries.size(), r.entries) << r.uuid;
        EXPECT_EQ(c.current_device_exists, r.exists) << r.uuid;
        EXPECT_EQ(c.device_index, r.index) << r.uuid;
        const char* sel = gui_devices_selected_uuid(c);
        EXPECT_EQ(sel == nullptr, r.selected == nullptr) << r.uuid;
        if (sel && r.selected) {
            EXPECT_STREQ(sel, r.selected);
        }
    }
    // No list from the server: the profile's device is still shown.
    gui_device_choice c = gui_devices_choose(nullptr, "Old Mic", "old-3");
    ASSERT_EQ(c.entries.size(), 1u);
    EXPECT_EQ(c.entries[0].name, "Old Mic");
    EXPECT_FALSE(c.current_device_exists);
}

// 150 groups with the first left unbound leave 149 bound keys. The top bar takes the first 100 in
// profile order and reports the other 49 as left out.
TEST(GuiRules, TopBarShowsAtMostAHundredBoundKeys) {
    settings_ptr s(settings_v3_new_defaults_v11());
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    for (int i = 0; i < 150; ++i) {
        morvane_key_t k;
        morvane_key_group_new(&k, ps);
        k.variant.key_push_to_talk.has_key = i != 0;  // the first one is not bound
        morvane_keys_append(ps, &k);
    }
    size_t left_out = 0;
    std::vector<const morvane_key_t*> keys = gui_top_bar_keys(ps, &left_out);
    ASSERT_EQ(keys.size(), GUI_MAX_TOP_BAR_KEYS);
    EXPECT_EQ(left_out, 49u);
    EXPECT_EQ(keys[0], &ps->keys[1]);  // profile order, unbound keys skipped
}

// Each slot index maps to one sound field and its has-flag, and reports whether the slot has a
// built-in sound. Slot 0 is PTT down (built-in), slot 4 is global push-to-mute down (not
// built-in), and slot 15 is the microphone-inactivity sound. Slot 16 is past the end and gives
// null.
TEST(GuiRules, SoundSlots) {
    settings_ptr s(settings_v3_new_defaults_v11());
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    bool* has = nullptr;
    bool builtin = false;
    EXPECT_EQ(gui_profile_sound(ps, 0, &has, &builtin), &ps->sound_on_ptt_down);
    EXPECT_EQ(has, &ps->has_sound_on_ptt_down);
    EXPECT_TRUE(builtin);
    EXPECT_EQ(gui_profile_sound(ps, 4, &has, &builtin), &ps->sound_on_push_to_mute_global_down);
    EXPECT_FALSE(builtin);
    EXPECT_EQ(gui_profile_sound(ps, 15, &has, &builtin), &ps->mic_inactivity_sound);
    EXPECT_EQ(gui_profile_sound(ps, 16, &has, &builtin), nullptr);
}

}  // namespace

// Whether a frame is due now, and, for a shown window that sleeps meanwhile, from when it is
// due if nothing else changes.
TEST(GuiRules, FramesAreDrawnOnlyWhenSomethingMayHaveChanged) {
    // Each row's inputs are now, the last frame's tick, frames asked for, animation, live view,
    // level moved, the next change tick, and optionally a seconds-counting view. Rows with seven
    // values leave that last flag false.
    constexpr uint64_t t = 100000;
    struct row {
        gui_redraw_inputs in;
        bool due;
        uint64_t at;
        const char* why;
    } rows[] = {
        {{t, 0, 0, false, false, false, 0}, true, t, "the first frame"},
        {{t, t - 8, 0, false, false, false, 0}, false, UINT64_MAX, "nothing changed"},
        {{t, t - 50000, 0, false, false, false, 0}, false, UINT64_MAX, "nothing changed for long"},
        {{t, t - 8, 2, false, false, false, 0}, true, t, "frames asked for after a change"},
        {{t, t - 8, 0, true, false, false, 0}, true, t, "an animation"},
        {{t, t - 8, 0, false, false, false, t}, true, t, "a change due now"},
        {{t, t - 8, 0, false, false, false, t + 1}, false, t + 1, "a change due later"},
        {{t, t - GUI_LEVEL_REDRAW_MS, 0, false, false, true, 0}, true, t, "a level that moved"},
        {{t, t - 8, 0, false, false, true, 0}, false, t - 8 + GUI_LEVEL_REDRAW_MS, "a level that moved, drawn a moment ago"},
        {{t, t - GUI_LIVE_REDRAW_MS, 0, false, true, false, 0}, true, t, "a live view's interval"},
        {{t, t - GUI_LIVE_REDRAW_MS + 1, 0, false, true, false, 0}, false, t + 1, "within a live view's interval"},
        {{t, t - GUI_IDLE_REDRAW_MS, 0, false, false, false, 0, true}, true, t, "a view that counts seconds"},
        {{t, t - 8, 0, false, false, false, 0, true}, false, t - 8 + GUI_IDLE_REDRAW_MS, "within its second"},
        {{t, t + 5, 0, false, false, false, 0, true}, false, t + 5 + GUI_IDLE_REDRAW_MS, "a clock behind the last frame"},
    };
    // gui_redraw_at gives the earliest tick a frame becomes due, or UINT64_MAX when nothing is
    // pending.
    for (const row& r : rows) {
        EXPECT_EQ(gui_redraw_due(r.in), r.due) << r.why;
        EXPECT_EQ(gui_redraw_at(r.in), r.at) << r.why;
        // Moving now to the reported tick must make the frame due, so gui_redraw_at and
        // gui_redraw_due agree.
        gui_redraw_inputs then = r.in;
        then.now = r.at;
        if (r.at != UINT64_MAX) EXPECT_TRUE(gui_redraw_due(then)) << r.why;
    }

    // The level as shown: tenths of a decibel, one value for silence.
    EXPECT_EQ(gui_level_step(0.0), gui_level_step(-1.0));
    EXPECT_EQ(gui_level_step(0.1), -200);
    EXPECT_EQ(gui_level_step(0.1), gui_level_step(0.1 * 1.001));  // 0.009 dB: no visible change
    EXPECT_NE(gui_level_step(0.1), gui_level_step(0.1 * 1.02));   // 0.17 dB
}
