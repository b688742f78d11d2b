// The main program's settings record changing hands, with the main loop's rig: a new record
// from a client (equal ones skipped), another current profile, the away mute lifted with its
// option, the settings window's edits of the profile list, and when automatic switching runs.
#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>

#include "app/main_settings.h"
#include "app/process_monitor.h"
#include "core/strxcpy.h"
#include "tests/support/main_rig.h"

using namespace main_test;

namespace {

// Appends profiles with default settings, ids of their own and the given names.
void add_profiles(morvane_settings_t* s, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        s->profiles = static_cast<morvane_profile_t*>(xrealloc(s->profiles, (s->profiles_count + 1) * sizeof *s->profiles));
        morvane_profile_t* p = &s->profiles[s->profiles_count++];
        settings_v3_default_profile(p);
        // The XOR value is never zero and differs per position, so profiles made from equal
        // default ids get ids that differ in their first byte from the default's and from each
        // other's.
        p->id[0] ^= (uint8_t)(0x40 + s->profiles_count);
        strxcpy(p->name, name, sizeof p->name);
    }
}

// Lists the profile names in array order, so a test can compare the whole order after an edit in
// one expectation.
std::vector<std::string> names(const morvane_settings_t* s) {
    std::vector<std::string> out;
    for (pb_size_t i = 0; i < s->profiles_count; i++) out.push_back(s->profiles[i].name);
    return out;
}

// Counts the rig's commands of the given kind. It frees the states array of every key_group_states
// command it meets, whichever kind is being counted.
size_t count_commands(rig& r, uint32_t kind) {
    size_t n = 0;
    for (monitor_command& c : r.commands()) {
        n += c.kind == kind;
        if (c.kind == MONITOR_COMMAND_key_group_states) xfree(c.payload.key_group_states.states);
    }
    return n;
}

// Returns a pointer into the record's current profile, so writes through it change that record in
// place.
morvane_profile_settings_t* current(morvane_settings_t* s) { return &settings_v3_get_current_profile(s)->settings; }

}  // namespace

TEST(main_settings, a_new_record_is_applied_and_an_equal_one_skipped) {
    rig r;
    auto c = r.client();
    // A clone equal to the live record has to be recognised and dropped: no log of a change and no
    // message to the client.
    settings_ptr same(settings_v3_clone(g_main.settings));
    testing::internal::CaptureStdout();
    on_settings_changed(same.get());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("equal to current --> skip"), std::string::npos) << log;
    EXPECT_TRUE(received(*c).empty());

    settings_ptr next(settings_v3_clone(g_main.settings));
    // Any differing value makes the records unequal, so this record is applied and announced once.
    current(next.get())->threshold = 0.125;
    on_settings_changed(next.get());
    EXPECT_TRUE(settings_v3_equal(g_main.settings, next.get()));
    EXPECT_EQ(received(*c), (std::vector<pb_size_t>{MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG}));
}

TEST(main_settings, a_record_with_another_current_profile_switches_and_announces_both_ids) {
    rig r;
    add_profiles(g_main.settings, {"Game"});
    auto c = r.client();
    // The old profile does not watch the microphone and the new one does. Switching is what starts
    // the watch, which the tick reset below shows.
    current(g_main.settings)->mic_inactivity_detection = MORVANE_MIC_INACTIVITY_DETECTION_NONE;
    last_mic_activity_tick.store(1);
    settings_ptr next(settings_v3_clone(g_main.settings));
    // profile is an index into profiles: 0 is Default and 1 is the added Game.
    next->profile = 1;
    next->profiles[1].settings.mic_inactivity_detection = MORVANE_MIC_INACTIVITY_DETECTION_ACTIVITY;
    testing::internal::CaptureStdout();
    on_settings_changed(next.get());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("change profile: 0 (Default) --> 1 (Game)"), std::string::npos) << log;
    EXPECT_EQ(g_main.settings->profile, 1u);
    // Watching the microphone starts: its clock starts afresh.
    EXPECT_EQ(last_mic_activity_tick.load(), r.now);

    std::vector<pb_size_t> tags;
    morvane_ipc_message_t msg;
    // Collects every message that arrives within 100 ms of the last one, releasing each in turn.
    while (c->next(&msg, 100)) {
        tags.push_back(msg.which_message);
        if (msg.which_message == MORVANE_IPC_MESSAGE_PROFILE_CHANGED_TAG) {
            // The 16-byte ids name the old profile (index 0) as from and the new one (index 1) as
            // to.
            EXPECT_EQ(std::memcmp(msg.message.profile_changed.from_profile_id, g_main.settings->profiles[0].id, 16), 0);
            EXPECT_EQ(std::memcmp(msg.message.profile_changed.to_profile_id, g_main.settings->profiles[1].id, 16), 0);
        }
        ipc_message_release(&msg);
    }
    // The settings message comes first and the profile message second.
    EXPECT_EQ(tags, (std::vector<pb_size_t>{MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG,
                                            MORVANE_IPC_MESSAGE_PROFILE_CHANGED_TAG}));
}

TEST(main_settings, switching_the_away_mute_off_lifts_only_the_mute_it_holds) {
    struct scenario {
        const char* what;
        bool toggle_mute_global_on, muted_by_afk, by_profile_switch;
        // The number of toggle_mute_global commands the change is expected to send.
        size_t commands;
    } const scenarios[] = {
        {"the away mute holds the toggle mute", true, true, false, 1},
        {"the same through another profile", true, true, true, 1},
        {"the user's own toggle mute", true, false, false, 0},
        {"no toggle mute on", false, true, false, 0},
    };
    for (const scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        // A fresh rig for each scenario keeps one scenario's mute flags out of the next.
        rig r;
        add_profiles(g_main.settings, {"Quiet"});
        // The away mute is on in every profile, so turning it off in profile 1 is a change in the
        // switch case too.
        for (pb_size_t i = 0; i < g_main.settings->profiles_count; i++)
            g_main.settings->profiles[i].settings.afk_auto_mute = true;
        g_main.is_toggle_mute_global_active = s.toggle_mute_global_on;
        g_main.timed.muted_by_afk = s.muted_by_afk;
        settings_ptr next(settings_v3_clone(g_main.settings));
        if (s.by_profile_switch) next->profile = 1;
        // Turns the option off in whichever profile next makes current: 0 normally, 1 when
        // switching.
        current(next.get())->afk_auto_mute = false;
        on_settings_changed(next.get());
        EXPECT_EQ(count_commands(r, MONITOR_COMMAND_toggle_mute_global), s.commands);
    }
}

TEST(main_settings, profile_list_edits_keep_the_current_profile_and_ignore_bad_indices) {
    rig r;
    add_profiles(g_main.settings, {"A", "B", "C"});  // Default, A, B, C
    g_main.settings->profile = 2;                      // B
    auto c = r.client();

    // Negative and past-the-end indices (there are 4 profiles) and a move onto itself must all
    // leave the list as it is.
    for (auto [from, to] : std::vector<std::pair<int32_t, int32_t>>{{-1, 0}, {0, -1}, {4, 0}, {0, 4}, {1, 1}})
        main_move_profile(from, to);
    // Index 2 is B, the current profile, which is not deleted. Indices 4 and UINT64_MAX are out of
    // range.
    for (uint64_t index : {uint64_t{2}, uint64_t{4}, UINT64_MAX}) main_delete_profile(index);
    EXPECT_EQ(names(g_main.settings), (std::vector<std::string>{"Default", "A", "B", "C"}));
    // Rejected edits send no message.
    EXPECT_TRUE(received(*c).empty());

    // Moving the current profile's neighbour past it: B stays current.
    main_move_profile(3, 0);
    // C goes from the end to the front, so B shifts from index 2 to 3 and the current index
    // follows it.
    EXPECT_EQ(names(g_main.settings), (std::vector<std::string>{"C", "Default", "A", "B"}));
    EXPECT_STREQ(settings_v3_get_current_profile(g_main.settings)->name, "B");
    // This moves B itself from index 3 to 1. The current index follows the moved profile.
    main_move_profile(3, 1);
    EXPECT_EQ(names(g_main.settings), (std::vector<std::string>{"C", "B", "Default", "A"}));
    EXPECT_STREQ(settings_v3_get_current_profile(g_main.settings)->name, "B");
    // Deleting a profile before the current one: B stays current, one place earlier.
    main_delete_profile(0);
    EXPECT_EQ(names(g_main.settings), (std::vector<std::string>{"B", "Default", "A"}));
    EXPECT_EQ(g_main.settings->profile, 0u);
    // One settings message for each of the three edits that took effect.
    EXPECT_EQ(received(*c), (std::vector<pb_size_t>(3, MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG)));

    main_select_capture_device("Headset", "uuid-1");
    EXPECT_STREQ(current(g_main.settings)->device_name, "Headset");
    EXPECT_STREQ(current(g_main.settings)->device_uuid, "uuid-1");
    // Null arguments clear both fields to null rather than keeping the old device.
    main_select_capture_device(nullptr, nullptr);
    EXPECT_EQ(current(g_main.settings)->device_name, nullptr);
    EXPECT_EQ(current(g_main.settings)->device_uuid, nullptr);
}

// No program matches any trigger here, so automatic switching always picks the last profile.
TEST(main_settings, automatic_switching_waits_while_paused_and_looks_once_on_resume) {
    static const process_monitor_world nothing = {
        [] { return static_cast<void*>(nullptr); },
        [](void*) {},
        [](void*, process_monitor_reading*) {},
        [](void*, int terminate_fd, uint32_t timeout_ms) {
            // The wait blocks until the terminate fd is readable or the timeout passes. It reports
            // a terminate wake only in the first case.
            pollfd p = {terminate_fd, POLLIN, 0};
            return poll(&p, 1, (int)timeout_ms) > 0 ? uint32_t{PROCESS_MONITOR_WAKE_TERMINATE} : 0u;
        },
        [](void*, std::vector<uint32_t>*) {},
        [](void*, uint32_t, char*, size_t) { return size_t{0}; },
        [](void*) { return uint64_t{0}; },
    };
    rig r;
    add_profiles(g_main.settings, {"Fallback"});
    process_monitor_init_with(r.ctx, &nothing);
    // Runs at scope exit even after a failed expectation, so later tests start with the monitor
    // stopped and both window flags cleared.
    struct restore {
        ~restore() {
            process_monitor_deinit();
            gui_window_running.store(0);
            gui_auto_profile_switch_allowed.store(0);
        }
    } restore_globals;

    // The settings window runs and pauses switching: the monitor's notice changes nothing.
    gui_window_running.store(1);
    g_main.settings->auto_profile_switch = true;
    // While the window runs without allowing switching, the monitor's notice leaves profile 0
    // current.
    r.settle();
    EXPECT_EQ(g_main.settings->profile, 0u);
    auto c = r.client();
    gui_auto_profile_switch_allowed.store(1);
    // Once switching is allowed, the next turn picks Fallback, the last profile. It announces the
    // change with the same two messages as a client-made switch.
    r.turn();
    EXPECT_EQ(g_main.settings->profile, 1u);
    EXPECT_EQ(received(*c), (std::vector<pb_size_t>{MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG,
                                                    MORVANE_IPC_MESSAGE_PROFILE_CHANGED_TAG}));

    // Without the window the settings' switch rules: off, nothing moves; on, the next turn looks.
    gui_window_running.store(0);
    g_main.settings->profile = 0;
    g_main.settings->auto_profile_switch = false;
    r.settle();
    // A direct call with switching off changes nothing either.
    auto_switch_profile();
    EXPECT_EQ(g_main.settings->profile, 0u);
    g_main.settings->auto_profile_switch = true;
    // With the window gone and the setting on, the next loop turn switches by itself.
    r.turn();
    EXPECT_EQ(g_main.settings->profile, 1u);
}
