// The settings window's handling of main's messages, without a display: a gui_state whose
// internal socket talks to a fake main's end of "inproc://internal-ipc", and a stand-in for the
// sound server's device list.
#include <gtest/gtest.h>

#include <zmq.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/xmalloc.h"
#include "engine/devices.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "tests/support/gui_socket.h"
#include "ui/gui.h"
#include "ui/gui_frame.h"
#include "ui/gui_keybind.h"
#include "ui/gui_rules.h"

namespace {

// Counts calls of fake_list. SetUp resets it because the counter is file-scoped and shared by
// every test. SettingsEqualToTheCopyChangeNothing expects exactly one call, which shows that an
// equal settings record does not read the device list again.
int device_list_calls = 0;
// Counts calls of count_setup, the world hook that first-time setup calls.
// FirstStartSelectsTheDefaultDeviceOnceOnly expects it to stay at 1 after two hellos.
int setup_starts = 0;
// This is the id that fake_default hands out. It equals the id of fake_list's second entry, so the
// first-start test can expect "usb-1" in both the capture-device message and the settings update.
const char* default_device = "usb-1";

// Allocates a new list on every call: a "NONE" row and one microphone, with all strings from
// xstrdup. SetUp puts it in the world record together with devices_list_free.
std::vector<devices_list_entry>* fake_list() {
    ++device_list_calls;
    return new std::vector<devices_list_entry>{{xstrdup("NONE"), xstrdup("NONE"), 0},
                                               {xstrdup("USB Mic"), xstrdup("usb-1"), 1}};
}
// Returns a fresh xstrdup copy on each call, so every caller gets its own string.
char* fake_default() { return xstrdup(default_device); }
void count_setup() { ++setup_starts; }
void no_url(const char*) {}
// Answers false for every value it is given.
bool nothing_refused(uint32_t) { return false; }

// Builds on gui_socket_test's gui state and main_end socket. Tests drive the window with deliver
// and deliver_settings, read what it sent with sent, and must hand those messages back with
// release.
class GuiMessages : public gui_socket_test {
protected:
    void SetUp() override {
        // Field order follows gui_world: list, free, default device, setup start, URL opener,
        // refusal query.
        gui_world w = {fake_list, devices_list_free, fake_default, count_setup, no_url, nothing_refused};
        // The world and the counters are set before gui_socket_test::SetUp runs, so nothing from
        // an earlier test leaks into this one.
        gui_set_world(&w);
        device_list_calls = setup_starts = 0;
        gui_socket_test::SetUp();
        // Starting from GUI_STATE_ICON_none lets SharedValuesFollowTheWindow prove that a lone
        // hello leaves the icon untouched.
        gui.state_icon = GUI_STATE_ICON_none;
    }

    // Wraps the aggregate state and the per-group states into one activity message and pushes it
    // through the window's socket.
    void deliver_activity(uint32_t aggregate, std::vector<morvane_key_group_state_t> states) {
        deliver(ipc_activity_states(morvane_key_group_state_t(aggregate), states));
    }

    static settings_ptr with_groups(size_t groups) { return settings_with_groups(groups); }

    // Two profiles: a copy of the Default profile with another id, then the Default profile.
    static settings_ptr with_two_profiles() {
        settings_ptr s(settings_v3_new_defaults_v11());
        // Inserts one element at index 0, so the Default profile moves from profiles[0] to
        // profiles[1].
        s->profiles = static_cast<morvane_profile_t*>(xarray_insert(s->profiles, 0, 1, sizeof(morvane_profile_t)));
        s->profiles_count = 2;
        EXPECT_TRUE(morvane_profile_copy(&s->profiles[0], &s->profiles[1]));
        // XOR with 0xFF always changes the byte, so the copy's id can never equal the Default id.
        s->profiles[0].id[0] ^= 0xFF;
        return s;
    }
};

// The window holds two groups. Main reports four, then none, and the toggle-mute messages use
// indices inside and far outside the range. Only in-range indices may be written.
TEST_F(GuiMessages, ActivityAndToggleMuteIndicesStayInsideTheWindowsGroups) {
    settings_ptr s = with_groups(2);
    set_settings(&gui, s.get());
    // The size must be exactly two for the later checks on the truncated vector and the per-index
    // ticks to mean anything.
    ASSERT_EQ(gui.key_group_states.size(), 2u);

    // More groups than the window's profile holds (main applied a change the window lacks).
    deliver_activity(MORVANE_KEY_GROUP_STATE_ACTIVE,
                     {MORVANE_KEY_GROUP_STATE_ACTIVE, MORVANE_KEY_GROUP_STATE_INACTIVE, MORVANE_KEY_GROUP_STATE_ACTIVE,
                      MORVANE_KEY_GROUP_STATE_ACTIVE});
    // The third and fourth reported states are dropped, so key_group_states stays sized to the
    // window's own profile.
    EXPECT_EQ(gui.key_group_states, (std::vector<uint32_t>{MORVANE_KEY_GROUP_STATE_ACTIVE, MORVANE_KEY_GROUP_STATE_INACTIVE}));
    // Group 0 went from inactive to active, so its change tick is stamped. Group 1 reported the
    // state it already had.
    EXPECT_NE(gui.key_group_state_change_ticks[0], 0u);
    EXPECT_EQ(gui.key_group_state_change_ticks[1], 0u);  // unchanged
    EXPECT_EQ(gui.aggregate_state, uint32_t(MORVANE_KEY_GROUP_STATE_ACTIVE));

    // Fewer: the missing groups read as inactive.
    deliver_activity(MORVANE_KEY_GROUP_STATE_INACTIVE, {});
    // An empty list sets every group inactive, including group 0, which was active.
    EXPECT_EQ(gui.key_group_states[0], uint32_t(MORVANE_KEY_GROUP_STATE_INACTIVE));

    morvane_ipc_message_t t = msg(MORVANE_IPC_MESSAGE_TOGGLE_MUTE_CHANGED_TAG);
    t.message.toggle_mute_changed.key_group_index = 1;
    t.message.toggle_mute_changed.toggle_mute = true;
    deliver(t);
    // The same message is reused, so only the index changes between the three deliveries.
    t.message.toggle_mute_changed.key_group_index = 120;  // beyond the groups: not stored
    deliver(t);
    // The largest uint32 index must be rejected like 120.
    t.message.toggle_mute_changed.key_group_index = 0xFFFFFFFF;
    deliver(t);
    // Only index 1, set by the first delivery, is stored. The two out-of-range deliveries leave
    // the vector at two entries.
    EXPECT_EQ(gui.toggle_mute_states, (std::vector<uint8_t>{0, 1}));
    // The aggregate state is now inactive, and one group has toggle-mute on, so the icon is
    // toggle_mute. This agrees with the rules table in gui_rules_test.
    EXPECT_EQ(gui_state_icon_for(gui.is_muted, gui.aggregate_state, gui.toggle_mute_states),
              GUI_STATE_ICON_toggle_mute);
}

// set_settings makes a single device-choice request. Delivering a record equal to the window's
// copy must neither list devices again (the count stays 1) nor send anything.
TEST_F(GuiMessages, SettingsEqualToTheCopyChangeNothing) {
    settings_ptr s = with_groups(1);
    set_settings(&gui, s.get());
    std::vector<morvane_ipc_internal_message_t> out = sent();
    ASSERT_EQ(out.size(), 1u);  // the device choice
    EXPECT_EQ(out[0].message.external_message.which_message, MORVANE_IPC_MESSAGE_REQUEST_SELECT_CAPTURE_DEVICE_TAG);
    // Messages taken with sent() must be released before the next check.
    release(out);
    deliver_settings(s.get());
    EXPECT_EQ(device_list_calls, 1);
    EXPECT_TRUE(sent().empty());
}

// The profile names a device that fake_list does not return. It is appended after the two server
// rows as index 2 and marked as not existing. The select request carries a null uuid, so main is
// not told to switch to a missing device.
TEST_F(GuiMessages, AnUnpluggedDeviceStaysListedAndNoIdIsAskedFor) {
    settings_ptr s = with_groups(0);
    s->profiles[0].settings.device_name = xstrdup("Old Mic");
    s->profiles[0].settings.device_uuid = xstrdup("old-3");
    set_settings(&gui, s.get());
    ASSERT_EQ(gui.devices.size(), 3u);
    EXPECT_EQ(gui.devices[2].name, "Old Mic");
    EXPECT_EQ(gui.device_index, 2);
    EXPECT_FALSE(gui.current_device_exists);
    std::vector<morvane_ipc_internal_message_t> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].message.external_message.message.request_select_capture_device.device_uuid, nullptr);
    release(out);
}

namespace {

// The server's list before and after a microphone came back, and its change count.
bool mic_back = false;
// The server's change count starts at 1. The window lists devices again only when the value
// returned by change_count differs from the one it last saw.
uint64_t server_changes = 1;
// Returns only the "NONE" row until mic_back is set. Then it also returns "Old Mic" under id
// "old-3", which is the id the test's profile holds.
std::vector<devices_list_entry>* list_with_mic_when_back() {
    auto* list = new std::vector<devices_list_entry>{{xstrdup("NONE"), xstrdup("NONE"), 0}};
    if (mic_back) list->push_back({xstrdup("Old Mic"), xstrdup("old-3"), 1});
    return list;
}
uint64_t change_count() { return server_changes; }

}  // namespace

TEST_F(GuiMessages, AMicrophoneThatComesBackIsShownConnectedOnceTheServerListsIt) {
    // Copies the current world so that only the list and change-count hooks are replaced. The
    // other hooks set in SetUp stay in place.
    gui_world w = gui_get_world();
    w.list_devices = list_with_mic_when_back;
    w.device_changes = change_count;
    gui_set_world(&w);
    mic_back = false;
    settings_ptr s = with_groups(0);
    // Only the uuid is set, so the device can later be found by id alone.
    s->profiles[0].settings.device_uuid = xstrdup("old-3");
    set_settings(&gui, s.get());
    // The count is 1 and the mic is absent, so after this call the device is still shown as
    // missing.
    gui_follow_device_changes(&gui);
    EXPECT_FALSE(gui.current_device_exists);
    std::vector<morvane_ipc_internal_message_t> out = sent();
    // Clears the device-choice request from set_settings, so the next sent() sees only what the
    // follow calls produce.
    release(out);

    // The window hears of the new source before the server's list holds it: the list does not
    // change, nor does the count. Nothing is read again until the count moves.
    gui_follow_device_changes(&gui);
    EXPECT_TRUE(sent().empty());
    // The list content and the count change together. Only when both have moved does the next
    // follow re-read the list and find "old-3" at index 1.
    mic_back = true;
    ++server_changes;
    gui_follow_device_changes(&gui);
    EXPECT_TRUE(gui.current_device_exists);
    EXPECT_EQ(gui.device_index, 1);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    const char* uuid = out[0].message.external_message.message.request_select_capture_device.device_uuid;
    // The request now names the device, unlike the null uuid sent while it was missing.
    EXPECT_STREQ(uuid, "old-3");
    release(out);
}

// A first-start hello opens first-time setup, remembers the view to return to, and selects the
// default device. It sends an internal capture-device selection plus a settings update with manual
// activation, no deactivation threshold and the device id. A second hello repeats none of this.
TEST_F(GuiMessages, FirstStartSelectsTheDefaultDeviceOnceOnly) {
    settings_ptr s = with_groups(0);
    set_settings(&gui, s.get());
    std::vector<morvane_ipc_internal_message_t> out = sent();
    release(out);
    // The view is set to audio so the test can check that setup records it as the return view.
    gui.gui_view = GUI_VIEW_audio;

    morvane_ipc_message_t hello = msg(MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG);
    hello.message.server_hello.is_first_start = true;
    deliver(hello);
    EXPECT_TRUE(gui.server_hello_received);
    EXPECT_EQ(gui.gui_view, uint32_t(GUI_VIEW_first_time_setup));
    EXPECT_EQ(gui.first_time_setup_return_view, uint32_t(GUI_VIEW_audio));
    EXPECT_TRUE(gui.default_device_selected);
    EXPECT_EQ(setup_starts, 1);
    out = sent();
    // Order matters: the internal selection comes first, then the external settings update.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].which_message, MORVANE_IPC_INTERNAL_MESSAGE_SELECT_CAPTURE_DEVICE_TAG);
    EXPECT_STREQ(out[0].message.select_capture_device.device_uuid, "usb-1");
    const auto& update = out[1].message.external_message.message.request_update_settings;
    ASSERT_TRUE(update.has_settings);
    const morvane_profile_settings_t& ps = update.settings.profiles[0].settings;
    EXPECT_EQ(ps.activation_mode, MORVANE_ACTIVATION_MODE_MANUAL);
    EXPECT_FALSE(ps.use_deact_threshold);
    EXPECT_STREQ(ps.device_uuid, "usb-1");
    release(out);

    // A later hello (main reconnected) starts nothing again.
    gui.gui_view = GUI_VIEW_overview;
    // default_device_selected is already true, so the repeated hello leaves the view, the setup
    // counter and the outgoing queue unchanged.
    deliver(hello);
    EXPECT_EQ(gui.gui_view, uint32_t(GUI_VIEW_overview));
    EXPECT_EQ(setup_starts, 1);
    EXPECT_TRUE(sent().empty());
}

// A success state stamps update_success_tick, and a later failure clears it and stores its text. A
// finished check stores its result, and a failed check removes it.
TEST_F(GuiMessages, UpdaterStatesAndCheckResults) {
    morvane_ipc_message_t u = msg(MORVANE_IPC_MESSAGE_UPDATER_STATE_CHANGED_TAG);
    u.message.updater_state_changed.state = MORVANE_UPDATER_STATE_UPDATE_SUCCESS;
    u.message.updater_state_changed.percent = 100;
    deliver(u);
    EXPECT_NE(gui.update_success_tick, 0u);
    u.message.updater_state_changed.state = MORVANE_UPDATER_STATE_UPDATE_FAILED;
    // The message fields are char*, so the literals are cast to fit them.
    u.message.updater_state_changed.text = const_cast<char*>("no space");
    deliver(u);
    // The failure message clears the success tick set by the previous delivery.
    EXPECT_EQ(gui.update_success_tick, 0u);
    EXPECT_EQ(gui.updater_text, "no space");

    morvane_ipc_message_t f = msg(MORVANE_IPC_MESSAGE_UPDATE_CHECK_FINISHED_TAG);
    f.message.update_check_finished.is_newer = true;
    f.message.update_check_finished.version = const_cast<char*>("6.1.0");
    f.message.update_check_finished.archive_url = const_cast<char*>("https://h/Morvane.zip");
    deliver(f);
    ASSERT_TRUE(gui.has_update_check_result);
    EXPECT_EQ(gui.update_check_result.version, "6.1.0");
    // A failed check after a successful one clears has_update_check_result rather than keeping the
    // old result.
    deliver(msg(MORVANE_IPC_MESSAGE_UPDATE_CHECK_FAILED_TAG));
    EXPECT_FALSE(gui.has_update_check_result);
}

// A key capture follows its profile by id across settings replacements. A rename keeps the id, so
// the captured key lands in the new copy and an update is sent. A replacement whose profile has
// another id ends the capture without storing or sending anything.
TEST_F(GuiMessages, ACaptureEndsOnTheKeyItBeganOnAfterTheSettingsWereReplaced) {
    settings_ptr s = with_groups(1);
    set_settings(&gui, s.get());
    std::vector<morvane_ipc_internal_message_t> out = sent();
    release(out);
    // Begins capturing for key group 0 of the current profile.
    keybind_begin(&gui, 0);
    handle_keybind_vk(&gui, 0x7C, true);  // F13

    // Main's copy arrives during the capture with another name: the old copy is freed.
    settings_ptr s2 = with_groups(1);
    // Only the name differs. with_groups gives the same profile id, so the capture's profile is
    // still found.
    strcpy(s2->profiles[0].name, "Renamed");
    deliver_settings(s2.get());
    out = sent();
    release(out);

    // Releasing the key ends the capture and writes it into gui.settings, which by now is the
    // renamed copy.
    handle_keybind_vk(&gui, 0x7C, false);
    EXPECT_FALSE(gui.is_keybind_active);
    // Reads from gui.settings after the replacement, which shows the key was stored in the new
    // record and not in the freed one.
    const morvane_key_t& key = gui.settings->profiles[0].settings.keys[0];
    ASSERT_TRUE(key.variant.key_push_to_talk.has_key);
    EXPECT_EQ(key.variant.key_push_to_talk.key.keys_count, 1u);
    EXPECT_EQ(key.variant.key_push_to_talk.key.keys[0], 0x7Cu);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].message.external_message.which_message, MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
    release(out);

    // A capture whose profile disappeared stores nothing.
    keybind_begin(&gui, 0);
    handle_keybind_vk(&gui, 0x41, true);
    settings_ptr other = with_groups(1);
    // The new first id byte means the capture's profile no longer exists in the delivered
    // settings.
    other->profiles[0].id[0] ^= 0xFF;
    deliver_settings(other.get());
    out = sent();
    release(out);
    handle_keybind_vk(&gui, 0x41, false);
    EXPECT_FALSE(gui.is_keybind_active);
    // Nothing is sent for the abandoned capture.
    EXPECT_TRUE(sent().empty());
}

// The sound modal finds its profile by id. The pointer moves to profiles[1] when a profile is
// inserted before it, and becomes null when no profile has that id.
TEST_F(GuiMessages, TheSoundModalFollowsItsProfileNotARecordOffset) {
    settings_ptr s(settings_v3_new_defaults_v11());
    set_settings(&gui, s.get());
    std::vector<morvane_ipc_internal_message_t> out = sent();
    release(out);
    // Slot 2 is the push-to-mute down sound. The pointer check below confirms this mapping.
    gui_open_sound_modal(&gui, 2, "Push-to-Mute DOWN");
    ASSERT_EQ(gui_sound_modal_sound(&gui), &gui.settings->profiles[0].settings.sound_on_push_to_mute_down);

    // A profile inserted before it: the modal still edits its own profile's sound.
    settings_ptr two = with_two_profiles();
    // The original Default profile, which the modal is editing, is now profiles[1].
    deliver_settings(two.get());
    ASSERT_EQ(gui.settings->profiles_count, 2u);
    EXPECT_EQ(gui_sound_modal_sound(&gui), &gui.settings->profiles[1].settings.sound_on_push_to_mute_down);

    // Its profile gone: no sound to edit (the modal closes).
    settings_ptr without(settings_v3_new_defaults_v11());
    // XOR with 0x0F changes the id, so the only profile in this record is not the modal's.
    without->profiles[0].id[0] ^= 0x0F;
    deliver_settings(without.get());
    EXPECT_EQ(gui_sound_modal_sound(&gui), nullptr);
    out = sent();
    release(out);
}

// Two profiles make index 1 valid. After a record with one profile arrives, the confirmation is
// invalid and closed, and no delete is left pending, so a shrinking list cannot delete the wrong
// profile.
TEST_F(GuiMessages, TheDeleteConfirmationSurvivesTheListShrinking) {
    settings_ptr two = with_two_profiles();
    set_settings(&gui, two.get());
    gui.show_profile_delete_confirmation = true;
    gui.show_profile_delete_confirmation_index = 1;
    EXPECT_TRUE(gui_delete_confirmation_valid(&gui));

    settings_ptr one(settings_v3_new_defaults_v11());
    deliver_settings(one.get());
    EXPECT_FALSE(gui_delete_confirmation_valid(&gui));
    EXPECT_FALSE(gui.show_profile_delete_confirmation);
    EXPECT_FALSE(gui.profile_delete_pending);  // nothing deleted
    std::vector<morvane_ipc_internal_message_t> out = sent();
    release(out);
}

// Two hundred key groups, each with a 400-character name, push the encoded record above 64 KiB.
// The test then checks that the window receives and applies it unchanged.
TEST_F(GuiMessages, ASettingsRecordLargerThan64KiBArrivesWhole) {
    settings_ptr big(settings_v3_new_defaults_v11());
    for (int i = 0; i < 200; ++i) {
        morvane_key_t k;
        morvane_key_group_new(&k, &big->profiles[0].settings);
        k.variant.key_push_to_talk.name = xstrdup(std::string(400, 'k').c_str());
        morvane_keys_append(&big->profiles[0].settings, &k);
    }
    // This guard keeps the test meaningful: if the record were not larger than 64 KiB, it would
    // pass without exercising large messages.
    ASSERT_GT(encode(big.get()).size(), 65536u);
    morvane_ipc_internal_message_t m = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG;
    m.message.external_message.which_message = MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG;
    m.message.external_message.message.settings_changed.has_settings = true;
    m.message.external_message.message.settings_changed.settings = *big;
    // Written directly from main's end instead of through deliver, so the receive below is done by
    // hand with its own timeout.
    internal_ipc_write(main_end, &m);

    morvane_ipc_internal_message_t got;
    // A 1000 ms receive timeout turns a lost or truncated message into a failed assertion instead
    // of a hung test.
    int timeout = 1000;
    zmq_setsockopt(gui.zmq_internal_ipc_socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    ASSERT_EQ(ipc_internal_recv(gui.zmq_internal_ipc_socket, &got, 0, false), IPC_RECV_OK);
    gui_handle_internal_message(&gui, &got);
    // The message is released before the equality check, so the check also shows that gui.settings
    // does not depend on got's storage.
    ipc_internal_message_release(&got);
    EXPECT_TRUE(settings_v3_equal(gui.settings, big.get()));
    // One state per key group is kept, so the 200 groups give 200 entries.
    EXPECT_EQ(gui.key_group_states.size(), 200u);
    std::vector<morvane_ipc_internal_message_t> out = sent();
    release(out);
}

// ui_state stays STARTING until main's hello arrives, then becomes NORMAL. The icon only changes
// once main reports a state, here global mute, which also sets the taskbar badge.
TEST_F(GuiMessages, SharedValuesFollowTheWindow) {
    settings_ptr s = with_groups(0);
    s->auto_profile_switch = true;
    set_settings(&gui, s.get());
    std::vector<morvane_ipc_internal_message_t> out = sent();
    release(out);
    // Recomputes ui_state from the hello flag and the updater state. gui_ui_state_for in the rules
    // test covers the same cases.
    gui_update_frame_state(&gui);
    EXPECT_EQ(gui.ui_state, uint32_t(GUI_UI_STATE_STARTING));
    deliver(msg(MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG));
    gui_update_frame_state(&gui);
    EXPECT_EQ(gui.ui_state, uint32_t(GUI_UI_STATE_NORMAL));
    gui_apply_state_icon(&gui);  // a lone greeting: main's state is not there yet
    EXPECT_EQ(gui.state_icon, uint32_t(GUI_STATE_ICON_none));
    morvane_ipc_message_t mute = msg(MORVANE_IPC_MESSAGE_GLOBAL_MUTE_CHANGED_TAG);
    mute.message.global_mute_changed.is_muted = true;
    deliver(mute);
    gui_apply_state_icon(&gui);
    EXPECT_EQ(gui.state_icon, uint32_t(GUI_STATE_ICON_muted));
    EXPECT_EQ(gui.taskbar_badge, IDI_BADGE_MUTED);
}

}  // namespace
