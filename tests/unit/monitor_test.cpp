// The voice monitor's state machine, driven through scenario tables with virtual time. A rig
// (tests/support/monitor_rig.h) plays the outside world: a microphone level and endpoint mute,
// the keys the user holds, the keys the system sees down (the user's, other programs' and the
// engine's own presses), and it records what the monitor does in one ordered trace.
//
// A row is: the clock, its inputs (";"-separated), the expected trace of the inputs and the tick
// that follows, and optionally the expected log lines ("[function] text", one per line).
// Inputs: level X | press K / release K (physical key, through a hook event) | hrelease K (the
// user's release held back by the hooks: a copy stays down until the engine releases it) |
// urelease K (the user's release not held back: it lifts the key, the engine's copy too) |
// early K (the user's press, published and down before its hook event) | vpress K /
// vrelease K (another program's synthetic key) | endpoint 0/1 (changed outside) | mutefail 0/1
// (endpoint writes fail) | device 0/1 (a device route is in effect) | disable / enable |
// force (a forced tick) | notick | cmd toggle_mute_global | cmd toggle_mute N | cmd play N |
// cmd modes M... | cmd states A B ... [ptm] (IPC bytes, two per group; "ptm" holds the global
// push-to-mute).
#include "engine/monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/meter.h"
#include "engine/monitor_io.h"
#include "foundation/cli_args.h"
#include "tests/support/monitor_rig.h"

namespace {

// ---- Voice activity -------------------------------------------------------------------------

TEST(MonitorVoice, ThresholdIsStrictAndTheReleaseDelayEndsOnTime) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    run(p, {
               {0, "level 0.5", ""},  // equal to the threshold: not speech
               {5, "level 0.6", "states active [active]; down F1",
                "[set_activity_state] activity_state[0]: inactive --> active\n"
                "[update_ptt_key_state_single] ptt[0] active but key not down --> press"},
               // The engine's own press is seen as the system sees it: it sounds and counts.
               {10, "level 0.4", "sfx ptt_down; stat ptt_press; states release_delay [release_delay]",
                "[read_ptt_key_state_single] ptt[0]: 0 --> 1\n"
                "[set_activity_state] activity_state[0]: active --> release_delay"},
               {499, "", ""},
               {505, "", "states inactive [inactive]; up F1",
                "[set_activity_state] activity_state[0]: release_delay --> inactive\n"
                "[update_ptt_key_state_single] ptt[0] inactive but key virtually down --> release"},
               {510, "", "sfx ptt_up"},
               // Speech during the delay makes the group active again, without a second press.
               {600, "level 0.9", "states active [active]; down F1"},
               {605, "level 0", "sfx ptt_down; stat ptt_press; states release_delay [release_delay]"},
               {900, "level 0.51", "states active [active]"},
               {905, "level 0", "states release_delay [release_delay]"},
               {1405, "", "states inactive [inactive]; up F1"},
           });
}

TEST(MonitorVoice, DeactivationThresholdHoldsAnActiveGroupOnly) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.ps->use_deact_threshold = true;
    p.ps->deact_threshold = 0.25;
    p.group("F1");
    run(p, {
               {0, "level 0.4", ""},  // above the lower threshold, but the group is inactive
               {5, "level 0.6", "states active [active]; down F1"},
               {10, "level 0.3", "sfx ptt_down; stat ptt_press"},  // held by the lower threshold
               {15, "level 0.25", "states release_delay [release_delay]"},  // strict
               {20, "level 0.3", "states active [active]"},
           });
}

TEST(MonitorVoice, GroupToggleMuteSilencesSpeech) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    run(p, {
               {0, "cmd toggle_mute 0; level 0.9", "sfx toggle_mute_on; stat toggle_mute; toggle[0] 1",
                "[toggle_mute] toggle_mute[0]: 0 --> 1"},
               {5, "", ""},
               {10, "cmd toggle_mute 0", "sfx toggle_mute_off; toggle[0] 0; states active [active]; down F1"},
           });
}

// ---- Tap modes ------------------------------------------------------------------------------

TEST(MonitorTap, ActivationWindowWaitsForSpeechAfterATap) {
    Profile p(MORVANE_ACTIVATION_MODE_TAP_PTT);
    p.ps->activation_window_enabled = true;
    p.ps->activation_window_ms = 1000;
    p.group("F1");
    run(p, {
               {0, "level 0.9", ""},  // speech alone never activates an inactive group
               {5, "level 0; press F1", "sfx ptt_down; stat ptt_press; states active [active]"},
               // The tap is over; the key is held back for the group.
               {100, "hrelease F1", "states tap_activation_window [tap_activation_window]"},
               {105, "", ""},
               {1000, "", ""},
               {1005, "", "states inactive [inactive]; up F1",  // 1000 ms after the key was last held
                "[set_activity_state] activity_state[0]: tap_activation_window --> inactive\n"
                "[update_ptt_key_state_single] ptt[0] inactive but virtually down --> release"},
               {1010, "", "sfx ptt_up"},
               // Another tap, then speech inside the window.
               {2000, "press F1", "sfx ptt_down; stat ptt_press; states active [active]"},
               {2010, "hrelease F1", "states tap_activation_window [tap_activation_window]"},
               {2015, "", ""},
               {2500, "level 0.6", "states active [active]"},
               {2505, "level 0", "states release_delay [release_delay]"},
               {2995, "", ""},
               {3000, "", "states inactive [inactive]; up F1"},
           });
}

TEST(MonitorTap, WithoutAUsableWindowATapEndsAfterTheReleaseDelay) {
    for (auto [enabled, window] : {std::pair{false, 1000u}, std::pair{true, 500u}, std::pair{true, 400u}}) {
        SCOPED_TRACE(testing::Message() << "window " << enabled << " " << window);
        Profile p(MORVANE_ACTIVATION_MODE_TAP_PTT);
        p.ps->activation_window_enabled = enabled;
        p.ps->activation_window_ms = window;  // not longer than the 500 ms release delay
        p.group("F1");
        run(p, {
                   {0, "press F1", "sfx ptt_down; stat ptt_press; states active [active]"},
                   {100, "hrelease F1", "states release_delay [release_delay]"},
                   {495, "", ""},
                   {500, "", "states inactive [inactive]; up F1"},
               });
    }
}

TEST(MonitorTap, OpenMicTapUnmutesWhileActive) {
    Profile p(MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT);
    p.group("F1");
    run(p, {
               {0, "", "set_muted 1"},
               {5, "", "muted 1; sfx ptt_up"},
               {10, "press F1", "states active [active]; set_muted 0"},  // no key sound in open mic
               {15, "release F1; level 0.7", "muted 0; sfx ptt_down"},     // speech keeps it active
               {20, "level 0", "states release_delay [release_delay]"},
               {520, "", "states inactive [inactive]; set_muted 1"},
           });
}

// ---- Combined state -------------------------------------------------------------------------

TEST(MonitorCombined, HighestPriorityWinsAndTheFirstGroupWinsATie) {
    using S = std::vector<uint32_t>;
    const uint32_t I = 0, A = 1, R = 2, T = 3;
    struct Case {
        S states;
        uint32_t combined;
    };
    for (const Case& c : std::vector<Case>{{{}, I},
                                           {{I, I}, I},
                                           {{R, T}, R},
                                           {{T, R}, T},
                                           {{I, T, A, R}, A},
                                           {{I, R}, R}}) {
        Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
        for (size_t i = 0; i < c.states.size(); i++) p.group("");
        Rig rig(p);
        testing::internal::CaptureStdout();
        for (size_t j = 0; j < c.states.size(); j++) set_activity_state(rig.m, j, c.states[j]);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(monitor_combined_state(rig.m), c.combined);
        monitor_on_activity_state_changed(rig.m);
        std::string expected = std::string("states ") + k_states[c.combined];
        EXPECT_EQ(rig.trace.back().substr(0, expected.size()), expected);
    }
}

TEST(MonitorCombined, NoGroupsSendAnEmptyButRealStatesArray) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    Rig rig(p);
    monitor_on_activity_state_changed(rig.m);
    EXPECT_EQ(rig.trace, std::vector<std::string>{"states inactive []"});
}

// ---- Mutes ----------------------------------------------------------------------------------

TEST(MonitorMute, GlobalToggleMuteMutesTheEndpointButThePhysicalKeyStillTalks) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    p.plain(MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG, "F9");
    run(p, {
               {0, "cmd toggle_mute_global", "sfx toggle_mute_global_on; stat toggle_mute_global; toggle_global 1; set_muted 1",
                "[handle_key_toggle_mute_global] toggle_mute_global: 0 --> 1"},
               {5, "", "muted 1", "[read_mute_state] is_muted: 0 --> 1"},
               {10, "level 0.9", ""},
               {15, "press F1", "sfx ptt_down; stat ptt_press; states active [active]"},
               {20, "release F1", "sfx ptt_up; states inactive [inactive]"},
               // The key: rising edges only, and only while enabled.
               {30, "press F9", "sfx toggle_mute_global_off; toggle_global 0",
                "[update_hotkeys] Toggle Mute (Global): 0 --> 1\n"
                "[handle_key_toggle_mute_global] toggle_mute_global: 1 --> 0"},
               {35, "", "states active [active]; down F1; set_muted 0"},
               {40, "release F9", "muted 0; sfx ptt_down; stat ptt_press"},
               {45, "disable; press F9", "states inactive [inactive]; up F1"},
               {50, "release F9; enable; level 0", ""},
               // A command toggles even while disabled.
               {55, "disable; cmd toggle_mute_global",
                "up F1; sfx toggle_mute_global_on; stat toggle_mute_global; toggle_global 1"},
           });
}

TEST(MonitorMute, OpenMicUnmutesWhileAnyGroupIsActive) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT);
    p.group("F1");
    p.group("F2");
    run(p, {
               {0, "", "set_muted 1"},
               {5, "", "muted 1; sfx ptt_up"},
               {10, "press F1", "states active [active inactive]; set_muted 0"},
               {15, "press F2", "muted 0; sfx ptt_down; states active [active active]"},
               {20, "release F1", "states active [inactive active]"},
               {25, "release F2", "states inactive [inactive inactive]; set_muted 1"},
               {30, "", "muted 1; sfx ptt_up"},
               // Under the global mute the keys do nothing in open mic.
               {35, "cmd toggle_mute_global; press F1", "sfx toggle_mute_global_on; stat toggle_mute_global; toggle_global 1"},
           });
}

TEST(MonitorMute, OpenMicWithoutGroupsKeepsTheEndpointMuted) {
    Profile p(MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT);
    run(p, {
               {0, "", "set_muted 1"},
               {5, "", "muted 1; sfx ptt_up"},
               {10, "endpoint 0", "muted 0; sfx ptt_down; set_muted 1"},  // unmuted outside: muted again
           });
}

TEST(MonitorMute, GroupPushToMuteAndToggleMuteGiveWayToThePhysicalKey) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    uint64_t g = p.group("F1");
    p.bind(MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG, g, "F4");
    p.bind(MORVANE_KEY_KEY_TOGGLE_MUTE_TAG, g, "F5");
    run(p, {
               {0, "level 0.9", "states active [active]; down F1"},
               {5, "press F4", "sfx push_to_mute_down; stat push_to_mute; sfx ptt_down; stat ptt_press; states inactive [inactive]; up F1",
                "[read_push_to_mute_state_single] push_to_mute[0]: 0 --> 1\n"
                "[read_ptt_key_state_single] ptt[0]: 0 --> 1\n"
                "[set_activity_state] activity_state[0]: active --> inactive\n"
                "[update_ptt_key_state_single] ptt[0] inactive but key virtually down --> release"},
               {10, "press F1", "states active [active]"},  // the physical key wins
               {15, "release F1", "sfx ptt_up; states inactive [inactive]"},
               {20, "release F4", "sfx push_to_mute_up; states active [active]; down F1"},
               {25, "press F5", "sfx toggle_mute_on; stat toggle_mute; toggle[0] 1; sfx ptt_down; stat ptt_press; states inactive [inactive]; up F1",
                "[toggle_mute] toggle_mute[0]: 0 --> 1\n"
                "[read_ptt_key_state_single] ptt[0]: 0 --> 1\n"
                "[set_activity_state] activity_state[0]: active --> inactive\n"
                "[update_ptt_key_state_single] ptt[0] inactive but key virtually down --> release"},
               {30, "", "sfx ptt_up"},  // held: no second edge
               {35, "press F1", "sfx ptt_down; stat ptt_press; states active [active]"},
               {40, "release F1", "sfx ptt_up; states inactive [inactive]"},
               {45, "release F5; disable; press F5", "up F1"},  // an edge while disabled is consumed
               {50, "enable", ""},
           });
}

TEST(MonitorMute, GlobalPushToMuteFromAKeyOrAnIpcClient) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    p.plain(MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG, "F8");
    run(p, {
               {0, "press F8; level 0.9", "sfx push_to_mute_global_down; stat push_to_mute_global; set_muted 1",
                "[read_push_to_mute_global_state] push_to_mute_global: 0 --> 1"},
               {5, "release F8", "muted 1; sfx push_to_mute_global_up; states active [active]; down F1; set_muted 0"},
               {10, "cmd states 0 0 ptm", "muted 0; sfx push_to_mute_global_down; stat push_to_mute_global; sfx ptt_down; stat ptt_press; states inactive [inactive]; up F1; set_muted 1"},
               {15, "cmd states 0 0", "muted 1; sfx push_to_mute_global_up; sfx ptt_up; states active [active]; down F1; set_muted 0"},
           });
}

TEST(MonitorMute, IpcBytesActAsPushToMuteAndSecondaryTriggerPerGroup) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL);
    p.group("F1");
    p.group("F2");
    run(p, {
               {0, "cmd states 0 0 1 0", "states active [inactive active]; down F2"},
               {5, "cmd states 0 0 1 1",
                "sfx push_to_mute_down; stat push_to_mute; sfx ptt_down; stat ptt_press; states inactive [inactive inactive]; up F2"},
               // An array that covers one group only: the second reads as 0.
               {10, "cmd states 1 0", "sfx push_to_mute_up; sfx ptt_up; states active [active inactive]; down F1"},
           });
}

// An endpoint mute that does not take is written again at most once a second, and logged once
// per failure streak (not on every tick), when the first retry is due: the server's own delay in
// telling of a change is no failure.
TEST(MonitorMute, AFailingEndpointWriteIsRetriedAtABoundedRate) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT);
    p.group("F1");
    run(p, {
               {0, "mutefail 1", "set_muted 1", ""},
               {5, "", "", ""},
               {10, "", "", ""},
               {995, "", "", ""},
               {1000, "", "set_muted 1",
                "[write_endpoint_mute] WARN: endpoint mute still 0 after setting it to 1 --> retry every 1000 ms"},
               {1500, "", "", ""},
               // Wanted unmuted, which it is; then muted again: written at once, and the streak
               // goes on without a second line.
               {1600, "press F1", "states active [active]"},
               {1700, "release F1", "states inactive [inactive]; set_muted 1"},
               {1705, "", "", ""},
               {2695, "mutefail 0", "", ""},
               {2700, "", "set_muted 1", ""},
               {2705, "", "muted 1; sfx ptt_up",
                "[read_mute_state] endpoint mute 1 took after retrying\n[read_mute_state] is_muted: 0 --> 1"},
               // Changed outside after it took: corrected at once.
               {2710, "endpoint 0", "muted 0; sfx ptt_down; set_muted 1"},
           });
}

// The server tells of a mute change some milliseconds after the write (more under load): the
// engine waits for it without a warning and without writing again.
TEST(MonitorMute, AServerThatTellsOfTheChangeLateIsNoFailure) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT);
    p.group("F1");
    run(p, {
               {0, "mutefail 1", "set_muted 1", ""},
               {5, "", "", ""},
               {10, "", "", ""},
               {400, "endpoint 1", "muted 1; sfx ptt_up", "[read_mute_state] is_muted: 0 --> 1"},
               {405, "", "", ""},
           });
}

// ---- Modes ----------------------------------------------------------------------------------

TEST(MonitorModes, SetAndSwapKeys) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.plain(MORVANE_KEY_KEY_SET_MODE_TO_MANUAL_TAG, "F5");
    p.plain(MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_TAP_TAG, "F6");
    p.plain(MORVANE_KEY_KEY_SET_MODE_TO_TAP_OPEN_MIC_TO_PTT_TAG, "LCTRL-F7");
    run(p, {
               {0, "press F5", "sfx set_mode_to_manual; mode MANUAL", "[update_hotkeys] Mode: Push-to-Talk: 0 --> 1"},
               {5, "release F5", "", "[update_hotkeys] Mode: Push-to-Talk: 1 --> 0"},
               {10, "press F5", "sfx set_mode_to_manual"},  // already MANUAL: the sound only
               {15, "release F5; press F6", "mode TAP_PTT; sfx set_mode_to_tap",
                "[update_hotkeys] Mode: Push-to-Talk: 1 --> 0\n[update_hotkeys] Swap Mode: PTT / Tap: 0 --> 1"},
               {20, "release F6", ""},
               {25, "press F6", "mode MANUAL; sfx set_mode_to_manual"},
               {30, "release F6", ""},
               {35, "press F6", "mode TAP_PTT; sfx set_mode_to_tap"},
               {40, "press LCTRL", ""},
               {45, "press F7", "sfx set_mode_to_tap_open_mic_to_ptt; mode TAP_OPEN_MIC_TO_PTT"},
               {50, "release F7; release LCTRL; release F6; disable", ""},
               {55, "press F5", ""},  // disabled: no mode change
           });
}

TEST(MonitorModes, SwapFromAnOpenMicModeGoesToManual) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT);
    p.plain(MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_VOICE_ACTIVITY_TAG, "F6");
    run(p, {
               {0, "", "set_muted 1"},
               {5, "press F6", "muted 1; sfx ptt_up; mode MANUAL; sfx set_mode_to_manual"},
               {10, "", "set_muted 0"},
           });
}

TEST(MonitorModes, SetModeCommandTakesTheFirstDifferentMode) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    run(p, {
               {0, "cmd modes AUTOMATIC MANUAL; notick", "sfx set_mode_to_manual; mode MANUAL"},
               {5, "cmd modes AUTOMATIC MANUAL; notick", "sfx set_mode_to_voice_activity; mode AUTOMATIC"},
               {10, "cmd modes; notick", "sfx set_mode_to_voice_activity"},
               {15, "cmd modes AUTOMATIC; notick", "sfx set_mode_to_voice_activity"},
               // Unknown modes are skipped with a line.
               {20, "cmd modes 7 TAP_PTT; notick", "sfx set_mode_to_tap; mode TAP_PTT",
                "[set_activation_mode_from_list] WARN: unknown activation mode 7 --> ignored"},
           });
}

TEST(MonitorModes, SetModeCommandNeverReadsPastItsTwentyModes) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    Rig rig(p);
    monitor_command c{};
    c.kind = MONITOR_COMMAND_set_activation_mode;
    // Twenty times the current mode, and a count whose low half, read as a 21st mode, would be
    // MANUAL.
    c.count = 0x100000002ull;
    testing::internal::CaptureStdout();
    monitor_handle_command(rig.m, &c);
    std::string logs = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.trace, std::vector<std::string>{"sfx set_mode_to_voice_activity"});
    EXPECT_EQ(join(log_lines(logs), "\n"), "[set_activation_mode_from_list] WARN: 4294967298 modes --> only the first 20");
}

// ---- Key output -----------------------------------------------------------------------------

TEST(MonitorKeyOutput, ReleasesAKeyHeldByAnotherProgramWhileInactive) {
    struct Case {
        uint32_t mode;
        const char* out;
        const char* log;
    };
    for (const Case& c : std::vector<Case>{
             {MORVANE_ACTIVATION_MODE_AUTOMATIC, "sfx ptt_down; stat ptt_press; up F1",
              "[read_ptt_key_state_single] ptt[0]: 0 --> 1\n"
              "[update_ptt_key_state_single] ptt[0] inactive but key virtually down --> release"},
             {MORVANE_ACTIVATION_MODE_TAP_PTT, "sfx ptt_down; stat ptt_press; up F1",
              "[read_ptt_key_state_single] ptt[0]: 0 --> 1\n"
              "[update_ptt_key_state_single] ptt[0] inactive but virtually down --> release"},
             {MORVANE_ACTIVATION_MODE_MANUAL, "sfx ptt_down; stat ptt_press; up F1",
              "[read_ptt_key_state_single] ptt[0]: 0 --> 1\n"
              "[update_ptt_key_state_single] ptt[0] inactive but virtually down --> release"},
             {MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT, "up F1; set_muted 1",
              "[read_ptt_key_state_single] ptt[0]: 0 --> 1\n"
              "[update_ptt_key_state_single] ptt[0] virtually down by physically up --> release"},
         }) {
        SCOPED_TRACE(c.mode);
        Profile p(c.mode);
        p.group("F1");
        run(p, {{0, "vpress F1", c.out, c.log}});
    }
}

TEST(MonitorKeyOutput, ManualPressesForASecondaryTriggerAndOpenMicNeverPresses) {
    const std::string activated = "[read_extra_triggers_single] ptt[0].extra[0]: 0 --> 1\n"
                                  "[read_extra_triggers_single] ptt[0].extra[any]: 0 --> 1\n"
                                  "[set_activity_state] activity_state[0]: inactive --> active";
    const std::string pressed = "\n[update_ptt_key_state_single] ptt[0] active but key not down --> press";
    for (uint32_t mode : {MORVANE_ACTIVATION_MODE_MANUAL, MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT}) {
        SCOPED_TRACE(mode);
        bool open_mic = mode != MORVANE_ACTIVATION_MODE_MANUAL;
        Profile p(mode);
        uint64_t g = p.group("F1");
        p.bind(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, g, "F3");
        std::string log = open_mic ? activated : activated + pressed;
        run(p, {{0, "press F3",
                 open_mic ? "stat extra_trigger; states active [active]"
                          : "stat extra_trigger; states active [active]; down F1",
                 log.c_str()}});
    }
}

TEST(MonitorKeyOutput, OpenMicKeepsAKeyHeldWhileASecondaryTriggerHoldsTheGroup) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT);
    uint64_t g = p.group("F1");
    p.bind(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, g, "F3");
    run(p, {
               {0, "press F3; vpress F1", "stat extra_trigger; states active [active]"},
               {5, "release F3", "stat extra_trigger; states inactive [inactive]; up F1; set_muted 1"},
           });
}

// The press is repeated on every active step, and logged once per activation.
TEST(MonitorKeyOutput, ADeviceRouteIsPressedAgainOnEveryActiveTick) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    run(p, {
               {0, "device 1; level 0.9", "states active [active]; down F1"},
               {5, "", "sfx ptt_down; stat ptt_press; down F1",
                "[read_ptt_key_state_single] ptt[0]: 0 --> 1\n"
                "[update_ptt_key_state_single] ptt[0] active and using device --> press"},
               {10, "", "down F1", ""},
               {15, "press F1", "down F1"},  // physically held too
               {20, "level 0; release F1", "states release_delay [release_delay]; down F1"},
               {25, "", "down F1", ""},
               {520, "", "states inactive [inactive]; up F1"},
               {525, "", "sfx ptt_up", "[read_ptt_key_state_single] ptt[0]: 1 --> 0"},
               {530, "level 0.9", "states active [active]; down F1", nullptr},
               {535, "", "sfx ptt_down; stat ptt_press; down F1",
                "[read_ptt_key_state_single] ptt[0]: 0 --> 1\n"
                "[update_ptt_key_state_single] ptt[0] active and using device --> press"},
               {540, "", "down F1", ""},
           });
}

// The user's press is in the system's key state (and published as the user's) before its hook
// event arrives: a tick in between must not take it for the engine's own key and release it.
TEST(MonitorKeyOutput, AUsersPressNotYetToldByTheHooksIsNeverReleased) {
    for (uint32_t mode : {MORVANE_ACTIVATION_MODE_MANUAL, MORVANE_ACTIVATION_MODE_AUTOMATIC,
                          MORVANE_ACTIVATION_MODE_TAP_PTT}) {
        SCOPED_TRACE(mode);
        Profile p(mode);
        p.group("F1");
        run(p, {
                   {0, "early F1", "sfx ptt_down; stat ptt_press"},
                   {5, "", ""},
                   {10, "press F1", "states active [active]"},
               });
    }
}

// A release that reached the focused program (a mouse button, or a key the hooks could not hold
// back) ends the user's click. What is still to be sent after it presses the key again, one
// short gap and no speech lost: speech after the release, or the tap window. The release delay
// of the hold itself, with no speech since, is not: that would be a stray second click.
TEST(MonitorKeyOutput, AReleaseThatReachedTheProgramIsFollowedByAPressOnlyForWhatIsLeftToSend) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    run(p, {
               // A click in silence: nothing more.
               {0, "press F1", "sfx ptt_down; stat ptt_press; states active [active]"},
               {100, "urelease F1", "sfx ptt_up; states release_delay [release_delay]"},
               {105, "", ""},
               // Speech after the click, inside the release delay: pressed again.
               {200, "level 0.9", "states active [active]; down F1",
                "[set_activity_state] activity_state[0]: release_delay --> active\n"
                "[update_ptt_key_state_single] ptt[0] active but key not down --> press"},
               {205, "level 0", "sfx ptt_down; stat ptt_press; states release_delay [release_delay]"},
               {705, "", "states inactive [inactive]; up F1"},
               {710, "", "sfx ptt_up"},
               // Let go mid-sentence, while the engine holds the key for the speech too: the
               // user's release lifts it, the engine presses it again on the next step.
               {1000, "level 0.9", "states active [active]; down F1"},
               {1005, "press F1", "sfx ptt_down; stat ptt_press"},
               {1100, "urelease F1", "sfx ptt_up; down F1"},
               {1105, "", "sfx ptt_down; stat ptt_press"},
               {1500, "level 0", "states release_delay [release_delay]"},
               {2000, "", "states inactive [inactive]; up F1"},
               {2005, "", "sfx ptt_up"},
               // Never while the user holds it: held from before the speech, no press of ours.
               {3000, "press F1", "sfx ptt_down; stat ptt_press; states active [active]"},
               {3005, "level 0.9", ""},
               {3100, "urelease F1", "sfx ptt_up; down F1"},
           });
    Profile tap(MORVANE_ACTIVATION_MODE_TAP_PTT);
    tap.ps->activation_window_enabled = true;
    tap.ps->activation_window_ms = 1000;
    tap.group("F1");
    run(tap, {
                 // The click opens the tap window, which the key holds as a held-back one would.
                 {0, "press F1", "sfx ptt_down; stat ptt_press; states active [active]"},
                 {100, "urelease F1", "sfx ptt_up; states tap_activation_window [tap_activation_window]; down F1"},
                 {105, "", "sfx ptt_down; stat ptt_press"},
                 {500, "level 0.9", "states active [active]"},
                 {505, "level 0", "states release_delay [release_delay]"},
                 {1005, "", "states inactive [inactive]; up F1"},
             });
    // Without a usable window a click in silence is all.
    tap.ps->activation_window_enabled = false;
    run(tap, {
                 {0, "press F1", "sfx ptt_down; stat ptt_press; states active [active]"},
                 {100, "urelease F1", "sfx ptt_up; states release_delay [release_delay]"},
                 {200, "level 0.9", "states active [active]; down F1"},
             });
}

// A key in two groups: both groups follow the user's key; groups held by other means differ.
// The key stays down while either group wants it and goes up once neither does, once; two
// groups that want it in the same step press it once.
TEST(MonitorKeyOutput, AKeyInTwoGroupsStaysDownWhileEitherWantsIt) {
    for (uint32_t mode : {MORVANE_ACTIVATION_MODE_AUTOMATIC, MORVANE_ACTIVATION_MODE_TAP_PTT}) {
        SCOPED_TRACE(mode);
        Profile p(mode);
        p.ps->activation_window_enabled = true;
        p.ps->activation_window_ms = 1000;
        p.group("F1");
        p.group("F1");
        bool tap = mode == MORVANE_ACTIVATION_MODE_TAP_PTT;
        const std::string delay = tap ? "tap_activation_window" : "release_delay";
        const std::string after = "states active [" + delay + " active]; states " + delay + " [" + delay + " " + delay + "]";
        const std::string end = "states " + delay + " [inactive " + delay + "]; states inactive [inactive inactive]; up F1";
        run(p, {
                   {0, "press F1", "sfx ptt_down; stat ptt_press; sfx ptt_down; stat ptt_press; "
                                   "states active [active inactive]; states active [active active]"},
                   {100, "hrelease F1", after.c_str()},
                   {105, "", ""},
                   {110, "", ""},
                   {400, "", ""},
                   {tap ? 1100u : 600u, "", end.c_str()},
                   {tap ? 1105u : 605u, "", "sfx ptt_up; sfx ptt_up"},
               });
    }
    // Held by one group's secondary trigger (an IPC client), the other group inactive; then
    // speech in both.
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("LCTRL-F1");
    p.group("F1");
    run(p, {
               {0, "cmd states 1 0 0 0", "states active [active inactive]; down LCTRL-F1"},
               // Both groups' keys are down now (the second's F1 is part of the first's); the
               // second group, inactive, leaves F1 to the first.
               {5, "", "sfx ptt_down; stat ptt_press; sfx ptt_down; stat ptt_press"},
               {10, "", ""},
               {15, "cmd states 0 0 0 0", "states release_delay [release_delay inactive]"},
               {515, "", "states inactive [inactive inactive]; up LCTRL-F1"},
               {520, "", "sfx ptt_up; sfx ptt_up"},
               {600, "cmd states 0 0 1 0", "states active [inactive active]; down F1"},
               {605, "", "sfx ptt_down; stat ptt_press"},
               {610, "cmd states 0 0 0 0", "states release_delay [inactive release_delay]"},
               {1110, "", "states inactive [inactive inactive]; up F1"},
               {1115, "", "sfx ptt_up"},
               {2000, "level 0.9", "states active [active inactive]; states active [active active]; down LCTRL-F1"},
               {2005, "level 0", "sfx ptt_down; stat ptt_press; sfx ptt_down; stat ptt_press; "
                                 "states active [release_delay active]; "
                                 "states release_delay [release_delay release_delay]"},
               {2505, "", "states release_delay [inactive release_delay]; states inactive [inactive inactive]; "
                          "up LCTRL-F1"},
               {2510, "", "sfx ptt_up; sfx ptt_up"},
               // Another program holds LCTRL while the second group holds F1: the first group lets
               // go of LCTRL alone, and the second group's F1 is still down (not pressed again).
               {3000, "cmd states 0 0 1 0", "states active [inactive active]; down F1"},
               {3005, "vpress LCTRL", "sfx ptt_down; stat ptt_press; sfx ptt_down; stat ptt_press; up LCTRL",
                "[read_ptt_key_state_single] ptt[0]: 0 --> 1\n"
                "[read_ptt_key_state_single] ptt[1]: 0 --> 1\n"
                "[update_ptt_key_state_single] ptt[0] inactive but key virtually down --> release"},
               {3010, "", "sfx ptt_up"},
           });
}

// The program is ending: after the push-to-talk-up request the engine presses nothing, not for
// a group in its release delay nor for new speech, and still lets go of nothing the user holds.
TEST(MonitorKeyOutput, NothingIsPressedAfterTheKeysWereStopped) {
    for (uint32_t mode : {MORVANE_ACTIVATION_MODE_AUTOMATIC, MORVANE_ACTIVATION_MODE_MANUAL}) {
        SCOPED_TRACE(mode);
        Profile p(mode);
        uint64_t g = p.group("F1");
        p.bind(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, g, "F3");
        Rig rig(p);
        bool manual = mode == MORVANE_ACTIVATION_MODE_MANUAL;
        rig.run({
            {0, manual ? "press F3" : "level 0.9", nullptr},
            {5, manual ? "" : "level 0", nullptr},
        });
        EXPECT_TRUE(rig.engine_down.count(vk("F1")));
        monitor_stop_keys(rig.m);
        EXPECT_EQ(rig.take(), std::vector<std::string>{"up F1"});
        rig.run({
            {10, "", "sfx ptt_up"},
            {15, "level 0.9", manual ? "" : "states active [active]"},
            {20, "force", ""},
            {600, manual ? "release F3" : "level 0",
             manual ? "stat extra_trigger; states inactive [inactive]" : "states inactive [inactive]"},
        });
        EXPECT_FALSE(rig.engine_down.count(vk("F1")));
    }
}

// At the end (the push-to-talk-up request, then the steps until the engine is gone, and its
// destruction) the engine lets go of what its key output holds and of nothing else. Its view of
// the user's keys may lag behind a press that just came, and a release of a key that only the
// user holds lets the user's key up; the hooks' copy of a held-back release goes with the hook
// thread's stop, and another program's key is that program's.
TEST(MonitorKeyOutput, AtTheEndOnlyWhatTheKeyOutputHoldsGoesUp) {
    const uint32_t A = MORVANE_ACTIVATION_MODE_AUTOMATIC, M = MORVANE_ACTIVATION_MODE_MANUAL;
    struct end_case {
        const char* what;
        uint32_t mode;
        std::vector<std::string> before, after;  // inputs of one step each, before and after the stop
        const char* up;                          // the releases from the stop on
    };
    const end_case cases[] = {
        {"a press the engine has not heard of", M, {}, {"", "force"}, ""},
        {"the engine's own press", A, {"level 0.9", "level 0"}, {"", "force"}, "up F1"},
        {"the engine's own press, the user holding it too", A, {"level 0.9", "early F1"}, {"force"}, ""},
        {"the hooks' copy of a held-back release", A, {"press F1", "hrelease F1"}, {"force", "force"}, ""},
        {"another program's key", M, {}, {"vpress F1", "force"}, ""},
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.what);
        Profile p(c.mode);
        p.group("F1");
        Rig rig(p);
        uint64_t t = 0;
        for (const std::string& in : c.before) rig.step(t += 5, in);
        rig.take();
        monitor_stop_keys(rig.m);
        for (const std::string& in : c.after) rig.step(t += 600, in);
        std::vector<std::string> ups;
        for (const std::string& line : rig.take())
            if (line.rfind("up ", 0) == 0) ups.push_back(line);
        EXPECT_EQ(join(ups, "; "), c.up);
        // Destroyed: nothing more goes up.
        monitor_destroy(rig.m);
        rig.m = nullptr;
        for (const std::string& line : rig.take()) EXPECT_NE(line.rfind("up ", 0), 0u) << line;
    }
}

TEST(MonitorKeyOutput, ReleaseSparesTheKeysTheUserHolds) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("LCTRL-F1");
    run(p, {
               {0, "level 0.9", "states active [active]; down LCTRL-F1"},
               {5, "press LCTRL; level 0", "sfx ptt_down; stat ptt_press; states release_delay [release_delay]"},
               {505, "", "states inactive [inactive]; up F1"},
           });
    // The same on a release request.
    Rig rig(p);
    rig.step(0, "press LCTRL; notick");
    monitor_release_ptt_keys(rig.m);
    EXPECT_EQ(rig.trace, std::vector<std::string>{"up F1"});
}

TEST(MonitorKeyOutput, ReleaseRequestCoversEverySetGroupKey) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL);
    p.group("F1");
    p.group("");
    p.group("F2");
    Rig rig(p);
    monitor_release_ptt_keys(rig.m);
    EXPECT_EQ(rig.trace, (std::vector<std::string>{"up F1", "up F2"}));
}

TEST(MonitorKeyOutput, AnUnboundKeyClearsItsGroupAndSendsNothing) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("");
    Rig rig(p);
    // A stale physical state and a key seen down, as a reconfiguration can leave behind.
    rig.m->key_groups[0].is_ptt_key_down_physical = 1;
    rig.m->key_groups[0].is_ptt_key_down = 1;
    rig.run({{0, "level 0.9", "sfx ptt_up; states active [active]",
              "[read_ptt_key_state_single] ptt[0]: 1 --> 0\n"
              "[read_ptt_key_state_single] ptt[0]: empty ptt key --> clear\n"
              "[read_ptt_key_state_single] ptt[0].is_ptt_key_down_physical: 1 --> 0\n"
              "[set_activity_state] activity_state[0]: inactive --> active"}});
}

// ---- Disable, gate, forced ticks, refresh ---------------------------------------------------

// Disabling lasts as long as the settings window captures a key or shows a modal: a key the
// engine held must not stay down system-wide all that time. The endpoint mute stays.
TEST(MonitorEnabled, DisablingReleasesTheEngineKeysAtOnceButKeepsTheMute) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    p.group("F2");
    run(p, {
               {0, "level 0.9; endpoint 1",
                "muted 1; states active [active inactive]; states active [active active]; down F1; down F2; set_muted 0"},
               {5, "press F2; disable", "states active [inactive active]; states inactive [inactive inactive]; up F1; muted 0",
                "[set_physical_ptt_key_down] ptt[1].is_ptt_key_down_physical: 0 --> 1\n"
                "[monitor_set_enabled] disable\n"
                "[set_activity_state] activity_state[0]: active --> inactive\n"
                "[set_activity_state] activity_state[1]: active --> inactive\n"
                "[release_engine_keys] disabled --> release push-to-talk keys\n"
                "[read_mute_state] is_muted: 1 --> 0\n"
                "[read_ptt_key_state_single] ptt[1]: 0 --> 1"},  // F2 is the user's: it stays down
               {10, "endpoint 1", "muted 1"},
               {15, "release F2; level 0", ""},
               {20, "enable", "up F2; set_muted 0"},  // the engine's own press of F2 goes too
               {25, "", "muted 0; sfx ptt_up"},
           });
}

// A reader is sent the level of the first step, then only a level that moved by what it shows
// (a tenth of a decibel): a steady level sends nothing, however many steps run.
TEST(MonitorTick, GateForcedTicksAndTheLevelOnlyWhenItMoves) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    Rig rig(p);
    rig.show_levels = true;
    rig.run({
        {90, "cmd levels 1", "level 0"},  // a reader came: it gets the level as it is
        {95, "", ""},
        {100, "level 0.6", "level 0.6; states active [active]; down F1"},
        {104, "level 0", ""},  // within 5 ms: nothing
        {104, "force", "level 0; sfx ptt_down; stat ptt_press; states release_delay [release_delay]"},
        {108, "", ""},
        {109, "", ""},
        {109, "force", ""},
        {114, "level 0.05", "level 0.05"},
        {119, "level 0.05005", ""},  // 0.009 dB: shows the same
        {124, "level 0.0506", "level 0.0506"},  // 0.1 dB
        {129, "level 0.0506", ""},
        {134, "cmd levels 0; level 0.07", ""},
        {139, "cmd levels 1", "level 0.07"},  // a new reader gets the level, moved or not
    });
    for (uint64_t t = 144; t < 1000; t += 5) {
        const char* out = t == 604 ? "states inactive [inactive]; up F1" : t == 609 ? "sfx ptt_up" : "";
        rig.run({{t, "", out}});
    }
    // A level main could not take (it lagged) is sent again on the next step.
    rig.level_send_fails = true;
    rig.run({{1004, "level 0.5", ""}});
    EXPECT_EQ(monitor_wait_ms(rig.m, k_clock_base + 1004), 5);
    rig.level_send_fails = false;
    rig.run({{1009, "", "level 0.5"}, {1014, "", ""}});
}

// The thread's wait before the next step counts from the last step: a key event 1 ms after it
// (a wake-up that ran no step) used to start a fresh 5 ms wait, so steps came up to 10 ms apart.
// A release delay that ends between two steps is waited for exactly.
TEST(MonitorTick, TheWaitCountsFromTheLastStepAndEndsWithTheReleaseDelay) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.ps->release_delay_ms = 12;
    p.group("F1");
    Rig rig(p);
    auto wait = [&](uint64_t t) { return monitor_wait_ms(rig.m, k_clock_base + t); };
    rig.run({{0, "level 0", ""}});
    EXPECT_EQ(wait(0), -1);  // silence, nothing held
    rig.run({{1, "press F9; level 0.6", ""}});  // a key event inside the gate: no step
    EXPECT_EQ(wait(1), 4);
    EXPECT_EQ(wait(5), 0);
    EXPECT_EQ(wait(9), 0);
    rig.run({{5, "", "states active [active]; down F1"},
             {10, "level 0", "sfx ptt_down; stat ptt_press; states release_delay [release_delay]"}});
    EXPECT_EQ(wait(10), 5);
    rig.run({{15, "", ""}});
    EXPECT_EQ(wait(15), 2);  // the delay (last speech at 5) ends at 17, before the next 5 ms
    rig.run({{17, "force", "states inactive [inactive]; up F1"}});
    EXPECT_EQ(wait(17), 5);  // the engine's key is still down as the system sees it
    rig.run({{22, "", "sfx ptt_up"}});
    EXPECT_EQ(wait(22), -1);  // nothing can change before an input
    EXPECT_EQ(wait(5000), -1);
    // Without a meter a step does nothing: the thread only wakes to look for the device, and only
    // when there is one to look for.
    rig.m->meter = nullptr;
    EXPECT_EQ(wait(40), -1);
    rig.m->settings->profiles[0].settings.device_uuid = xstrdup("mic");
    EXPECT_EQ(wait(40), (int)MONITOR_NO_METER_LOOK_MS);
    rig.m->meter_retry.active = 1;
    rig.m->meter_retry.next_ms = k_clock_base + 140;
    EXPECT_EQ(wait(40), 100);
    rig.m->meter = reinterpret_cast<meter*>(&rig);
}

// In silence with nothing held the thread waits without a limit; each kind of activity brings
// back the 5 ms steps while it lasts, and a failed mute write, the report refresh and a release
// delay are waited for exactly.
TEST(MonitorTick, TheStepsFollowActivityAndStopInSilence) {
    struct Case {
        const char* what;
        std::function<void(Profile&)> profile;
        const char* in;  // at 0, after a first step at -100
        int wait;        // at 1 after the step at 0
    };
    auto group = [](Profile& p) { p.group("F1"); };
    const Case cases[] = {
        {"silence", group, "", -1},
        {"level under the threshold", group, "level 0.09", -1},
        {"level over the threshold", group, "level 0.2", 4},
        {"mic activity level for the alert",
         [](Profile& p) {
             p.group("F1");
             p.ps->mic_inactivity_detection = MORVANE_MIC_INACTIVITY_DETECTION_CURRENT_VALUE;
         },
         "level 0.01", 4},
        {"a reader of levels, silence", group, "cmd levels 1", -1},
        {"a reader of levels, a steady level under the threshold", group, "cmd levels 1; level 0.05",
         (int)MONITOR_LEVEL_RECHECK_MS - 1},
        {"push-to-talk key held", group, "press F1", 4},
        {"key held by another program", group, "vpress F1", 4},
        {"an unbound key held", group, "press F7", -1},
        {"mode key held",
         [](Profile& p) {
             p.group("F1");
             p.plain(MORVANE_KEY_KEY_SET_MODE_TO_MANUAL_TAG, "F5");
         },
         "press F5", 4},
        {"IPC push-to-mute", group, "cmd states 0 1", 4},
        {"IPC global push-to-mute", group, "cmd states 0 0 ptm", 4},
        {"a mute write to be seen", group, "endpoint 1", 999},
        {"joystick part bound",
         [](Profile& p) {
             p.group("F1");
             morvane_joy_button_t b = MORVANE_JOY_BUTTON_INIT_ZERO;
             b.has_joy_id = true;
             b.button_index = 3;
             hotkey_v3_add_joy_button(&p.ps->keys[0].variant.key_push_to_talk.key, &b);
         },
         "", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
        p.ps->threshold = 0.1f;
        c.profile(p);
        Rig rig(p);
        rig.run({{0, "", nullptr}});
        rig.run({{100, c.in, nullptr}});
        EXPECT_EQ(monitor_wait_ms(rig.m, k_clock_base + 101), c.wait);
    }
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.ps->release_delay_ms = 300;
    p.group("F1");
    Rig rig(p);
    auto wait = [&](uint64_t t) { return monitor_wait_ms(rig.m, k_clock_base + t); };
    // A write that does not take is tried again after a second, not on every step.
    rig.run({{0, "mutefail 1; endpoint 1", "muted 1; set_muted 0"}, {5, "", nullptr}});
    EXPECT_EQ(wait(5), 1000 - 5);
    rig.run({{1000, "", "set_muted 0"}, {1005, "mutefail 0; endpoint 0", "muted 0"}});
    EXPECT_EQ(wait(1005), -1);
    // The device report is written again every 50 ms with the option.
    rig.m->refresh_ext_input_on_timer = 1;
    rig.run({{2000, "", "refresh"}});
    EXPECT_EQ(wait(2000), 51);
}

TEST(MonitorTick, TheMeterInUseWakesTheNextStepWhenItsLevelCrossesTheThreshold) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.ps->threshold = 0.3f;
    Rig rig(p);
    auto type = [&](uint32_t t) { morvane_pb_enum_set(&rig.m->settings->profiles[0].settings.meter_type, t); };
    rig.run({{0, "level 0", ""}});
    EXPECT_FLOAT_EQ(rig.wake_above.load(), 0.3f);
    EXPECT_EQ(rig.wake_above_peak.load(), INFINITY);
    type(MORVANE_METER_TYPE_PEAK_VALUE_API);
    rig.run({{5, "", ""}});
    EXPECT_EQ(rig.wake_above.load(), INFINITY);
    EXPECT_FLOAT_EQ(rig.wake_above_peak.load(), 0.3f);
    type(9);  // a level nobody reads wakes nobody
    rig.run({{10, "", ""}});
    EXPECT_EQ(rig.wake_above.load(), INFINITY);
    EXPECT_EQ(rig.wake_above_peak.load(), INFINITY);
    // Over the threshold the steps run anyway: nothing to wake for.
    type(MORVANE_METER_TYPE_CAPTURE_API);
    rig.run({{15, "level 0.5", ""}});
    EXPECT_EQ(rig.wake_above.load(), INFINITY);
    EXPECT_EQ(rig.wake_below.load(), 0);
    // A reader: the level leaving what it was sent (a twentieth of a decibel either way) wakes
    // the next step, rising or falling.
    rig.run({{20, "level 0.1; cmd levels 1", ""}});
    EXPECT_NEAR(rig.wake_above.load(), 0.1 * std::pow(10.0, 0.05 / 20), 1e-6);
    EXPECT_NEAR(rig.wake_below.load(), 0.1 * std::pow(10.0, -0.05 / 20), 1e-6);
    EXPECT_EQ(rig.wake_below_peak.load(), 0);
    rig.run({{25, "level 0", ""}});  // silence: any level wakes
    EXPECT_EQ(rig.wake_above.load(), 0);
    EXPECT_EQ(rig.wake_below.load(), 0);
}

// The engine on its thread, in virtual time, fed by a peak meter as the sound server gives it: a
// value every 10 ms, none while the server is stopped. Each value wakes the engine or not by the
// meter's own rule (meter_peak_value_wakes) against what the engine last set its wake-up for; the
// engine reads the level as the meter gives it (silence once no value came for the stale age) and
// otherwise sleeps until its wait ends. Sound that comes back after a gap, or goes on across one,
// must press the key within two steps, with or without a reader of levels.
TEST(MonitorTick, SoundAfterAGapInThePeakMetersValuesWakesTheEngine) {
    struct part {
        uint64_t until;  // ms
        float level;     // of each value; negative: no values (the server stopped)
    };
    struct Case {
        const char* what;
        bool reader;
        std::vector<part> sound;
        uint64_t back;        // when the speech comes back (or starts after the gap)
        bool up_in_the_gap;   // the key was down before the gap and comes up in it
    };
    const float quiet = 0.01f, speech = 0.3f;  // the threshold is 0.1
    const Case cases[] = {
        {"a reader, a quiet tone, a gap of 600 ms, speech", true,
         {{1000, quiet}, {1600, -1}, {2000, quiet}, {3000, speech}, {4000, quiet}}, 2000, false},
        {"a reader, a gap of 300 ms straight into speech", true,
         {{1000, quiet}, {1300, -1}, {2300, speech}, {3000, quiet}}, 1300, false},
        {"no reader, speech across a gap of 1 s", false, {{600, speech}, {1600, -1}, {2600, speech}, {3000, quiet}},
         1600, true},
        {"a reader, speech across a gap of 1 s", true, {{600, speech}, {1600, -1}, {2600, speech}, {3000, quiet}},
         1600, true},
        {"a reader, a gap shorter than the stale age", true,
         {{1000, quiet}, {1150, -1}, {1500, quiet}, {2500, speech}, {3000, quiet}}, 1500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
        p.ps->meter_type = MORVANE_METER_TYPE_PEAK_VALUE_API;
        p.ps->threshold = 0.1f;
        p.ps->release_delay_ms = 300;
        p.group("F1");
        Rig rig(p);
        float last = 0;
        uint64_t last_ms = 0;
        std::vector<std::pair<uint64_t, std::string>> keys;  // time, "down F1" / "up F1"
        int quiet_steps = 0;  // steps while a steady quiet tone plays (after the first second)
        auto step = [&](uint64_t t) {
            const uint64_t now = k_clock_base + t;
            rig.level = meter_ring_peak(&last, &last_ms, 1, now, METER_STALE_MS);  // as the meter reads it
            monitor_tick(rig.m, true, now);
            for (const std::string& e : rig.take())
                if (e == "down F1" || e == "up F1") keys.push_back({t, e});
        };
        if (c.reader) rig.apply("cmd levels 1");
        step(0);
        size_t at = 0;
        for (uint64_t t = 1; t < c.sound.back().until; t++) {
            while (t >= c.sound[at].until) at++;
            bool woken = false;
            if (t % 10 == 0 && c.sound[at].level >= 0) {
                const uint64_t now = k_clock_base + t;
                woken = meter_peak_value_wakes(last, last_ms, c.sound[at].level, now, METER_STALE_MS,
                                               rig.wake_below_peak.load(), rig.wake_above_peak.load());
                last = c.sound[at].level;
                last_ms = now;
            }
            if (woken || monitor_wait_ms(rig.m, k_clock_base + t) == 0) {
                if (t >= 1000 && t < c.back && c.sound[at].level == quiet && !c.up_in_the_gap) quiet_steps++;
                step(t);
            }
        }
        std::string seen;
        for (const auto& [t, e] : keys) seen += " " + e + " @" + std::to_string(t);
        auto first_after = [&](const std::string& what, uint64_t from) {
            for (const auto& [t, e] : keys)
                if (e == what && t >= from) return (int64_t)t;
            return (int64_t)-1;
        };
        const int64_t down = first_after("down F1", c.back);
        EXPECT_GE(down, (int64_t)c.back) << seen;
        EXPECT_LE(down, (int64_t)(c.back + 2 * MONITOR_TICK_INTERVAL_MS + 10)) << seen;  // the next value, two steps
        if (c.up_in_the_gap) {
            const int64_t up = first_after("up F1", 600);
            EXPECT_GT(up, 600) << seen;
            EXPECT_LT(up, (int64_t)c.back) << seen;
        }
        // A steady quiet tone wakes the engine only for the reader's look for a gone source.
        EXPECT_LE(quiet_steps, 8) << seen;
    }
}

// A level only wakes main when something there reads it: a reader that asked for levels, or the
// inactivity alert that follows the level, for levels over its mark.
TEST(MonitorTick, LevelsGoToMainOnlyWhenSomethingReadsThem) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    Rig rig(p);
    rig.show_levels = true;
    rig.run({
        {0, "level 0.25", ""},
        {5, "cmd levels 1", "level 0.25"},
        {10, "level 0", "level 0"},
        {15, "cmd levels 0", ""},
    });
    rig.m->settings->profiles[0].settings.mic_inactivity_detection = MORVANE_MIC_INACTIVITY_DETECTION_CURRENT_VALUE;
    rig.run({
        {20, "level 0.003", ""},  // -50.5 dBFS: not activity
        {25, "level 0.004", "level 0.004"},
    });
}

// Without a meter the level is silence, and a reader is told so: main passes on the last level it
// has (an IPC client at its interval, for good), so a level from a meter that is gone would stay
// on show, and a reader that came while no meter was open got none at all. The 0 waits for a main
// that lags (no step follows to send it again); a reader that already has it gets nothing more.
TEST(MonitorTick, AReaderIsToldSilenceWhenTheEngineHasNoMeter) {
    enum what { pulled, device_change, profile_switch, other_device, no_reader };
    struct Case {
        const char* name;
        what loss;
        const char* told;   // level events of the loss
        const char* after;  // what a step at 0.2 after it sends
    };
    const Case cases[] = {
        {"the device is pulled", pulled, "level 0", ""},
        {"a device change to one that does not open", device_change, "level 0", ""},
        {"a profile switch to a device that does not open", profile_switch, "level 0", ""},
        {"a device change to one that opens: the next step reads it", other_device, "", "level 0.2"},
        {"no reader: main is not woken", no_reader, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Profile p = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
        p.group("F1");
        Rig rig;
        rig.endpoints = {"mic", "other"};
        rig.show_levels = true;
        testing::internal::CaptureStdout();
        rig.create(p);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(rig.m->meter, nullptr);
        rig.run({{0, c.loss == no_reader ? "level 0.3" : "cmd levels 1; level 0.3",
                  c.loss == no_reader ? "" : "level 0.3"}});
        rig.level_send_fails = true;  // main lags
        testing::internal::CaptureStdout();
        switch (c.loss) {
            case pulled:
            case no_reader:
                rig.meter_dead = true;
                rig.unopenable.insert("mic");
                monitor_retry_meter(rig.m, k_clock_base + 10);
                break;
            case device_change:
            case profile_switch:
            case other_device:
                if (c.loss == profile_switch) p.s->profiles[0].id[0] ^= 1;
                xfree(p.ps->device_uuid);
                p.ps->device_uuid = xstrdup(c.loss == other_device ? "other" : "gone");
                monitor_configure(rig.m, settings_v3_clone(p.s.get()));
                break;
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rig.m->meter != nullptr, c.loss == other_device);
        EXPECT_EQ(entries_starting(rig.take(), "level"), c.told);
        rig.level_send_fails = false;
        rig.run({{20, "level 0.2", c.after}});
    }
}

// A reader that comes while no meter is open is told silence at once, each time it comes.
TEST(MonitorTick, AReaderThatComesWithoutAMeterIsToldSilence) {
    Profile p = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    Rig rig;
    rig.show_levels = true;
    testing::internal::CaptureStdout();
    rig.create(p);  // "mic" is not there
    monitor_retry_meter(rig.m, k_clock_base);  // looked for from now on
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rig.m->meter, nullptr);
    rig.take();
    rig.level_send_fails = true;  // main lags: the 0 waits for it
    rig.run({
        {0, "cmd levels 1", "level 0"},
        {5, "cmd levels 0", ""},
        {10, "cmd levels 1", "level 0"},
    });
    rig.level_send_fails = false;
    // The device comes: the reader follows its level.
    rig.endpoints.insert("mic");
    rig.device_changes++;
    testing::internal::CaptureStdout();
    monitor_retry_meter(rig.m, k_clock_base + 20);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(rig.m->meter, nullptr);
    rig.run({{25, "level 0.2", "level 0.2"}});
}

TEST(MonitorTick, OtherMeterTypesKeepTheLastLevel) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    Rig rig(p);
    rig.show_levels = true;
    rig.run({{0, "level 0.25; cmd levels 1", "level 0.25"}});
    rig.m->settings->profiles[0].settings.meter_type = MORVANE_METER_TYPE_PEAK_VALUE_API;
    rig.run({{5, "level 0.5", "level 0.5"}});
    morvane_pb_enum_set(&rig.m->settings->profiles[0].settings.meter_type, 9);
    rig.run({{10, "level 0.75", ""}});  // unchanged: nothing sent
    EXPECT_EQ(rig.m->level, 0.5);
}

TEST(MonitorTick, WithoutAMeterNothingHappensButInputStillCounts) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    Rig rig(p);
    rig.show_levels = true;
    rig.m->meter = nullptr;
    rig.run({
        {0, "level 0.9; endpoint 1", ""},
        {10, "force; press F1", ""},
        {20, "cmd play 3; cmd toggle_mute 0", "sfx push_to_mute_up; sfx toggle_mute_on; stat toggle_mute; toggle[0] 1"},
    });
    EXPECT_EQ(rig.m->key_groups[0].is_ptt_key_down_physical, 1);
    EXPECT_EQ(rig.m->keys_physical[vk("F1")], 1);
    monitor_tick(nullptr, true, 0);  // a null monitor is ignored
}

// The main thread may lag: level events may be dropped, every other event waits.
TEST(MonitorTick, OnlyLevelEventsMayBeDropped) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    p.plain(MORVANE_KEY_KEY_SET_MODE_TO_MANUAL_TAG, "F5");
    Rig rig(p);
    rig.level_send_fails = true;
    rig.run({
        {0, "level 0.9; endpoint 1; cmd toggle_mute 0; cmd toggle_mute_global; cmd levels 1", nullptr},
        {5, "press F5", nullptr},
        {10, "press F1", nullptr},
    });
    std::set<uint32_t> kinds;
    for (auto [kind, may_drop] : rig.sends) {
        kinds.insert(kind);
        EXPECT_EQ(may_drop, kind == MONITOR_EVENT_current_value_changed) << kind;
    }
    EXPECT_EQ(kinds.size(), 6u);  // every kind was sent
}

TEST(MonitorTick, RefreshesTheDeviceReportOnTheOptionOnly) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    Rig rig(p);
    rig.run({{0, "", ""}, {100, "", ""}});
    rig.m->refresh_ext_input_on_timer = 1;
    rig.m->last_refresh_ms = 0;
    rig.run({{150, "", "refresh"}, {200, "", ""}, {205, "", "refresh"}, {255, "", ""}, {260, "", "refresh"}});
}

// ---- Commands -------------------------------------------------------------------------------

TEST(MonitorCommands, SoundsAndGroupTogglesAreBoundsChecked) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    run(p, {
               {0, "cmd play 15; cmd play 16; notick", "sfx mic_inactive"},
               {0, "cmd toggle_mute 1; notick", ""},
               {0, "disable; cmd toggle_mute 0; cmd play 0; notick", "up F1; sfx ptt_down"},
               {0, "enable; cmd toggle_mute 0; notick", "sfx toggle_mute_on; stat toggle_mute; toggle[0] 1"},
           });
}

TEST(MonitorCommands, NewKeyGroupStatesReplaceTheOldArray) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL);
    p.group("F1");
    Rig rig(p);
    rig.run({{0, "cmd states 1 0 ptm; notick", ""}});
    EXPECT_EQ(rig.m->ipc_key_group_states_count, 1u);
    EXPECT_EQ(rig.m->ipc_push_to_mute_global, 1);
    monitor_command c{};
    c.kind = MONITOR_COMMAND_key_group_states;
    c.payload.key_group_states.count = 3;  // no array: nothing is covered
    monitor_handle_command(rig.m, &c);
    EXPECT_EQ(rig.m->ipc_key_group_states, nullptr);
    EXPECT_EQ(rig.m->ipc_key_group_states_count, 0u);
    EXPECT_EQ(rig.m->ipc_push_to_mute_global, 0);
    rig.run({{0, "", ""}});
}

// ---- Secondary triggers ---------------------------------------------------------------------

TEST(MonitorExtra, EveryChangeCountsAndAnyTriggerHoldsTheGroup) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL);
    uint64_t g = p.group("F1");
    p.bind(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, g, "F2", /*has_key=*/false);  // rank 0, never held
    p.bind(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, g, "F3");
    p.bind(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, g, "F4");
    run(p, {
               {0, "press F2", ""},
               {5, "press F3", "stat extra_trigger; states active [active]; down F1",
                "[read_extra_triggers_single] ptt[0].extra[1]: 0 --> 1\n"
                "[read_extra_triggers_single] ptt[0].extra[any]: 0 --> 1\n"
                "[set_activity_state] activity_state[0]: inactive --> active\n"
                "[update_ptt_key_state_single] ptt[0] active but key not down --> press"},
               {10, "press F4", "sfx ptt_down; stat ptt_press; stat extra_trigger"},
               {15, "release F3", "stat extra_trigger"},
               {20, "release F4", "stat extra_trigger; states inactive [inactive]; up F1",
                "[read_extra_triggers_single] ptt[0].extra[2]: 1 --> 0\n"
                "[read_extra_triggers_single] ptt[0].extra[any]: 1 --> 0\n"
                "[set_activity_state] activity_state[0]: active --> inactive\n"
                "[update_ptt_key_state_single] ptt[0] inactive but virtually down --> release"},
           });
}

TEST(MonitorExtra, AGroupMuteStopsASecondaryTrigger) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL);
    uint64_t g = p.group("F1");
    p.bind(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, g, "F3");
    run(p, {
               {0, "cmd toggle_mute 0; press F3", "sfx toggle_mute_on; stat toggle_mute; toggle[0] 1; stat extra_trigger"},
               {5, "cmd toggle_mute 0", "sfx toggle_mute_off; toggle[0] 0; states active [active]; down F1"},
           });
}

TEST(MonitorExtra, OnlyTheFirstTwentyKeysOfAKindCount) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL);
    uint64_t g = p.group("F1");
    for (int i = 0; i < 20; i++) p.bind(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, g, "F2", /*has_key=*/false);
    p.bind(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, g, "F3");  // the 21st
    for (int i = 0; i < 20; i++) p.bind(MORVANE_KEY_KEY_TOGGLE_MUTE_TAG, g, "F5");
    p.bind(MORVANE_KEY_KEY_TOGGLE_MUTE_TAG, g, "F6");  // the 21st
    run(p, {
               {0, "press F3; press F6", ""},
               {5, "press F5", "sfx toggle_mute_on; stat toggle_mute; toggle[0] 1"},  // one flip for 20 keys
           });
}

// ---- Hook events ----------------------------------------------------------------------------

TEST(MonitorHook, TablesFollowPassedAndPhysicalInput) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL);
    p.group("F1");
    Rig rig(p);
    uint8_t* passed = rig.m->keys_passed;
    uint8_t* physical = rig.m->keys_physical;
    const uint32_t A = vk("A");
    struct Case {
        bool down, physical, blocked;
        uint8_t passed_after, physical_after;
    };
    for (const Case& c : std::vector<Case>{
             {true, true, false, 1, 1},    // the user's key, let through
             {false, true, true, 1, 0},    // its release swallowed: the system still has it down
             {false, false, false, 0, 0},  // a synthetic release
             {true, false, true, 0, 0},    // a synthetic press swallowed
         }) {
        rig.hook(A, c.down, c.physical, c.blocked);
        EXPECT_EQ(passed[A], c.passed_after);
        EXPECT_EQ(physical[A], c.physical_after);
    }
    // Codes beyond the tables are ignored (and never wrap onto a table entry).
    rig.hook(0x10000 + A, true, true);
    rig.hook(0xFFFFFFFF, true, true);
    EXPECT_EQ(passed[A], 0);
    EXPECT_EQ(physical[A], 0);
}

// Every group whose hotkey holds the key follows it, each by its own hotkey; a group without it
// does not.
TEST(MonitorHook, EveryGroupWithTheKeyFollowsIt) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL);
    p.group("LCTRL-F1");
    p.group("F1");
    p.group("F2");
    Rig rig(p);
    testing::internal::CaptureStdout();
    rig.hook(vk("F1"), true, true);
    rig.hook(vk("LCTRL"), true, true);
    rig.hook(vk("F1"), false, true);
    std::string logs = testing::internal::GetCapturedStdout();
    EXPECT_EQ(join(log_lines(logs), "\n"), "[set_physical_ptt_key_down] ptt[1].is_ptt_key_down_physical: 0 --> 1\n"
                                           "[set_physical_ptt_key_down] ptt[0].is_ptt_key_down_physical: 0 --> 1\n"
                                           "[set_physical_ptt_key_down] ptt[0].is_ptt_key_down_physical: 1 --> 0\n"
                                           "[set_physical_ptt_key_down] ptt[1].is_ptt_key_down_physical: 1 --> 0");
    EXPECT_EQ(rig.m->key_groups[2].is_ptt_key_down_physical, 0);
}

// The key output hears of each of the user's releases that reached the focused program (its
// own copy of the key went up with it), and of nothing else.
TEST(MonitorHook, TheKeyOutputHearsOfTheUsersReleasesThatReachedTheProgram) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    Rig rig(p);
    rig.m->io.user_let_go = [](monitor_engine* m, uint32_t key) { Rig::self(m).record("let_go " + std::to_string(key)); };
    testing::internal::CaptureStdout();
    rig.hook(vk("F1"), true, true);         // a press
    rig.hook(vk("F1"), false, true, true);  // a release held back
    rig.hook(vk("F1"), false, false);       // synthetic
    rig.hook(vk("A"), false, true);         // the user's, passed: any key (the output knows its own)
    rig.hook(vk("F1"), false, true);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(join(rig.trace, "; "), "let_go 65; let_go 112");
}

TEST(MonitorHook, DebugKeysLogsEveryPhysicalKey) {
    Profile p(MORVANE_ACTIVATION_MODE_MANUAL);
    p.group("F1");
    Rig rig(p);
    rig.m->debug_keys = 1;
    testing::internal::CaptureStdout();
    rig.hook(vk("A"), true, true);
    rig.hook(vk("F1"), true, true);
    rig.hook(vk("F1"), false, false);  // not physical: no line
    std::string logs = testing::internal::GetCapturedStdout();
    EXPECT_EQ(join(log_lines(logs), "\n"), "[monitor_receive_hook_event] physical key: A DOWN\n"
                                           "[monitor_receive_hook_event]   not part of any key group\n"
                                           "[monitor_receive_hook_event] physical key: F1 DOWN\n"
                                           "[monitor_receive_hook_event]   key group index 0 DOWN\n"
                                           "[set_physical_ptt_key_down] ptt[0].is_ptt_key_down_physical: 0 --> 1");
}

// ---- The real outside world -----------------------------------------------------------------

TEST(MonitorIo, RealTableReadsSilenceAndNoMuteWithoutAMeter) {
    monitor_io io = monitor_io_real();
    EXPECT_EQ(io.send_event, nullptr);  // the thread's to set
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    auto m = std::make_unique<monitor_engine>();
    m->settings = p.s.get();
    EXPECT_EQ(io.get_peak(m.get()), 0.0f);
    EXPECT_EQ(io.get_capture_peak(m.get()), 0.0f);
    EXPECT_FALSE(io.is_muted(m.get()));
    io.set_muted(m.get(), true);
    io.play_sound(m.get(), SFX_SLOT_ptt_down);  // not loaded: silent
    io.play_sound(m.get(), 99);

    const char* argv[] = {"morvane", "--debug-keys", "--refresh-ext-input-on-timer"};
    cli_args_init_at(3, argv, "/opt/morvane/morvane");
    monitor_io_apply_cli_options(m.get());
    EXPECT_EQ(m->debug_keys, 1);
    EXPECT_EQ(m->refresh_ext_input_on_timer, 1);
    EXPECT_FALSE(io.uses_input_device(m.get()));  // the profile's VIRTUAL route
    cli_args_deinit();
}

}  // namespace
