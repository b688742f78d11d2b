// The main window's views on a real X server against a fake main: creating a profile, dragging
// a Profiles row, deleting with Shift held, changing the activation mode, dragging the threshold
// marker and the release delay, and choosing no device. Clicks go through XTest at the views'
// places in the 680 x 576 window; what the window asks for is read from its messages to main.
#include <X11/keysym.h>

#include <cmath>
#include <cstring>

#include "core/xmalloc.h"
#include "engine/devices.h"
#include "tests/support/gui_fake_main.h"

namespace {

using namespace gui_clicks;

std::vector<devices_list_entry>* two_devices() {
    return new std::vector<devices_list_entry>{{xstrdup("NONE"), xstrdup("NONE"), 0},
                                               {xstrdup("USB Mic"), xstrdup("usb-1"), 1}};
}

class GuiViewsDesktop : public fake_main::window_test {
protected:
    // Profiles A and B before the Default one, A current.
    void with_two_profiles() {
        add_profiles_before_last(settings.get(), {"A", "B"});
        settings->profile = 0;
    }
    void open(int sidebar_entry) {
        start();
        wait_ready();
        click(x_windows::sidebar_entry(sidebar_entry));
        pause(200);
    }
    std::vector<fake_main::received> moves() const { return sent(MORVANE_IPC_INTERNAL_MESSAGE_MOVE_PROFILE_TAG); }
    std::vector<fake_main::received> deletes() const { return sent(MORVANE_IPC_INTERNAL_MESSAGE_DELETE_PROFILE_TAG); }
};

TEST_F(GuiViewsDesktop, CreatingAProfileInsertsItBeforeTheDefault) {
    with_two_profiles();
    open(SIDEBAR_PROFILES);
    click(NAME_X, row_y(3));  // <Add>
    pause(200);
    click(CREATE_X, CREATE_Y);
    ASSERT_TRUE(run_until([&] { return !sent_settings().empty(); }));
    std::vector<fake_main::received> s = sent_settings();
    ASSERT_EQ(s.size(), 1u);
    const morvane_settings_t* r = s[0].settings.get();
    ASSERT_EQ(r->profiles_count, 4u);
    EXPECT_STREQ(r->profiles[2].name, "New Profile 1");
    EXPECT_EQ(r->profiles[2].activation_triggers_count, 0u);
    EXPECT_STREQ(r->profiles[3].name, "Default");
    EXPECT_EQ(r->profile, 0u);
}

TEST_F(GuiViewsDesktop, DraggingRowZeroOntoRowOneMovesOnceAndARelease) {
    with_two_profiles();
    open(SIDEBAR_PROFILES);
    drag(HANDLE_X, row_y(0), HANDLE_X, row_y(1));
    ASSERT_TRUE(run_until([&] { return !moves().empty(); }));
    pause(300);
    ASSERT_EQ(moves().size(), 1u);
    EXPECT_EQ(moves()[0].from_index, 0);
    EXPECT_EQ(moves()[0].to_index, 1);

    // Released on the row it started from: nothing moves.
    drag(HANDLE_X, row_y(0), HANDLE_X + 3, row_y(0) + 3);
    pause(300);
    EXPECT_EQ(moves().size(), 1u);
    // The Default row is no drop target.
    drag(HANDLE_X, row_y(1), HANDLE_X, row_y(2));
    pause(300);
    EXPECT_EQ(moves().size(), 1u);
    EXPECT_TRUE(sent_settings().empty());  // the list changes only when main says so
}

TEST_F(GuiViewsDesktop, DeleteWithShiftHeldSendsAtOnceAndWithoutItAsks) {
    with_two_profiles();
    open(SIDEBAR_PROFILES);
    key(XK_Shift_L, true);
    click(DELETE_X, row_y(1));
    key(XK_Shift_L, false);
    ASSERT_TRUE(run_until([&] { return !deletes().empty(); }, 2000));
    EXPECT_EQ(deletes()[0].index, 1u);

    // Without Shift the confirmation asks first.
    click(DELETE_X, row_y(0));
    pause(400);
    EXPECT_EQ(deletes().size(), 1u);
    click(CONFIRM_X, CONFIRM_Y);  // "Yes, Delete it"
    ASSERT_TRUE(run_until([&] { return deletes().size() == 2; }, 2000));
    EXPECT_EQ(deletes()[1].index, 0u);
}

TEST_F(GuiViewsDesktop, ActivationModeAndOneSettingsRecordPerThresholdDrag) {
    open(SIDEBAR_AUDIO);
    click(MODE_X, COMBO_Y);
    pause(200);
    click(MODE_X, mode_item_y(2));  // "Push-to-Talk"
    ASSERT_TRUE(run_until([&] { return !sent_settings().empty(); }));
    EXPECT_EQ(sent_settings().back().settings->profiles[0].settings.activation_mode, MORVANE_ACTIVATION_MODE_MANUAL);

    // Back to voice activity, then the marker dragged to the left.
    click(MODE_X, COMBO_Y);
    pause(200);
    click(MODE_X, mode_item_y(0));
    ASSERT_TRUE(run_until([&] { return sent_settings().size() == 2; }));
    double before = sent_settings().back().settings->profiles[0].settings.threshold;
    int marker_x = int(BAR_LEFT + BAR_WIDTH * (20 * std::log10(before) + 50) / 50);
    drag(marker_x, MARKER_Y, marker_x - 200, MARKER_Y);
    ASSERT_TRUE(run_until([&] { return sent_settings().size() == 3; }));
    pause(300);
    ASSERT_EQ(sent_settings().size(), 3u);
    double after = sent_settings().back().settings->profiles[0].settings.threshold;
    EXPECT_LT(after, before / 5);  // 200 px of 513 is about 19.5 dB

    // The release delay's slider likewise: one record when it is let go.
    uint32_t delay = sent_settings().back().settings->profiles[0].settings.release_delay_ms;
    drag(DELAY_X, DELAY_Y, DELAY_X + 100, DELAY_Y);
    ASSERT_TRUE(run_until([&] { return sent_settings().size() == 4; }));
    pause(300);
    ASSERT_EQ(sent_settings().size(), 4u);
    EXPECT_GT(sent_settings().back().settings->profiles[0].settings.release_delay_ms, delay + 1000);
}

TEST_F(GuiViewsDesktop, SelectTriggerFillsATriggerAndAProfileGoneLeavesTheViews) {
    gui_world w = gui_get_world();
    w.foreground_history = [](std::vector<gui_history_entry>* out) {
        *out = {{"game", "/usr/games/game", "The Game"}, {"xterm", "/usr/bin/xterm", "Terminal"}};
    };
    gui_set_world(&w);
    with_two_profiles();
    open(SIDEBAR_PROFILES);
    click(NAME_X, row_y(0));  // A's settings
    pause(200);
    click(ADD_TRIGGER_X, ADD_TRIGGER_Y);
    ASSERT_TRUE(run_until([&] { return sent_settings().size() == 1; }));
    EXPECT_EQ(sent_settings()[0].settings->profiles[0].activation_triggers_count, 1u);
    click(SEARCH_X, TRIGGER_Y);
    pause(200);
    click(NAME_X, HISTORY_SECOND_Y);
    ASSERT_TRUE(run_until([&] { return sent_settings().size() == 2; }));
    const morvane_profile_t& a = sent_settings()[1].settings->profiles[0];
    ASSERT_EQ(a.activation_triggers_count, 1u);
    EXPECT_STREQ(a.activation_triggers[0].text, "xterm");  // a binary name trigger

    // Back in Select Trigger, another client deletes A: the window goes back to the list.
    click(SEARCH_X, TRIGGER_Y);
    pause(200);
    settings_ptr without_a(settings_v3_clone_without_migrations(settings.get()));
    morvane_profile_release(&without_a->profiles[0]);
    without_a->profiles = static_cast<morvane_profile_t*>(
        xarray_remove(without_a->profiles, 0, without_a->profiles_count--, sizeof(morvane_profile_t)));
    send_settings(without_a.get());
    pause(300);
    key(XK_Shift_L, true);
    click(DELETE_X, row_y(0));  // B's delete button in the Profiles list
    key(XK_Shift_L, false);
    ASSERT_TRUE(run_until([&] { return !deletes().empty(); }, 2000));
    EXPECT_EQ(deletes()[0].index, 0u);
    EXPECT_EQ(sent_settings().size(), 2u);
}

TEST_F(GuiViewsDesktop, ChoosingNoneSelectsNoDevice) {
    gui_world w = gui_get_world();
    w.list_devices = two_devices;
    gui_set_world(&w);
    morvane_profile_settings_t& ps = settings->profiles[0].settings;
    ps.device_name = xstrdup("USB Mic");
    ps.device_uuid = xstrdup("usb-1");
    open(SIDEBAR_AUDIO);
    size_t before = sent(MORVANE_IPC_INTERNAL_MESSAGE_SELECT_CAPTURE_DEVICE_TAG).size();
    click(DEVICE_X, COMBO_Y);
    pause(200);
    click(DEVICE_X, device_item_y(0));  // "NONE"
    ASSERT_TRUE(run_until([&] { return sent(MORVANE_IPC_INTERNAL_MESSAGE_SELECT_CAPTURE_DEVICE_TAG).size() > before; }));
    fake_main::received r = sent(MORVANE_IPC_INTERNAL_MESSAGE_SELECT_CAPTURE_DEVICE_TAG).back();
    EXPECT_FALSE(r.has_device_name);
    EXPECT_FALSE(r.has_device_uuid);
}

}  // namespace
