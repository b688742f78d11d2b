// How a voice monitor is made, reconfigured, disabled and ended: meter choice and its retry,
// key-group records across a reconfiguration, sound slots, the output route, refused settings,
// and what the end leaves behind. The rig of tests/support/monitor_rig.h records the world.
#include "engine/monitor_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/monitor_rig.h"

namespace {

void set_text(char** field, const char* text) {
    xfree(*field);
    *field = text ? xstrdup(text) : nullptr;
}

// Log lines of the given functions ("[function] text").
std::string logs_of(const std::string& captured, const std::vector<std::string>& functions) {
    std::vector<std::string> out;
    for (const std::string& line : log_lines(captured)) {
        for (const std::string& f : functions)
            if (line.rfind("[" + f + "] ", 0) == 0) out.push_back(line);
    }
    return join(out, "\n");
}

void configure(Rig& rig, Profile& p) { monitor_configure(rig.m, settings_v3_clone(p.s.get())); }

// The trace entries that name a sound slot ("load[0] ...", "unload[0]", "volume[0] ...").
std::string slot_entries(const std::vector<std::string>& trace, uint32_t slot) {
    std::string tag = "[" + std::to_string(slot) + "]";
    std::vector<std::string> out;
    for (const std::string& t : trace)
        if (t.find(tag) != std::string::npos) out.push_back(t);
    return join(out, "; ");
}


// A monitor made as the thread makes it, on the microphone "mic", and its steps every 5 ms.
struct Stepped {
    Rig rig;
    uint64_t t = 0;
    explicit Stepped(Profile& p) {
        rig.endpoints = {"mic"};
        rig.create(p);
    }
    void until(uint64_t end) {
        for (; t < end; t += 5) rig.step(t, "");
    }
};

// ---- Meter ----------------------------------------------------------------------------------

TEST(MonitorCreate, MeterByIdThenByNameElseNone) {
    struct Case {
        const char* uuid;
        const char* name;
        std::set<std::string> endpoints;
        const char* opens;  // meter_open calls
        bool has_meter;
        const char* logs;
    };
    const Case cases[] = {
        // The id wins over a name that names another endpoint.
        {"id-1", "Other Mic", {"id-1", "Other Mic"}, "meter_open id-1", true,
         "[recreate_meter] create with device_uuid: id-1"},
        {"gone", "Pipe Mic", {"Pipe Mic"}, "meter_open gone; meter_open Pipe Mic", true,
         "[recreate_meter] create with device_uuid: gone\n"
         "[recreate_meter] WARN: failed to create with device_uuid --> fallback to device_name: Pipe Mic"},
        {"gone", "missing", {"Pipe Mic"}, "meter_open gone; meter_open missing", false,
         "[recreate_meter] create with device_uuid: gone\n"
         "[recreate_meter] WARN: failed to create with device_uuid --> fallback to device_name: missing\n"
         "[recreate_meter] WARN: failed to create by device_name also!"},
        {nullptr, nullptr, {"Pipe Mic"}, "meter_open (null); meter_open (null)", false, nullptr},
    };
    for (const Case& c : cases) {
        Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
        p.group("F1");
        set_text(&p.ps->device_uuid, c.uuid);
        set_text(&p.ps->device_name, c.name);
        Rig rig;
        rig.endpoints = c.endpoints;
        testing::internal::CaptureStdout();
        rig.create(p);
        std::string logs = testing::internal::GetCapturedStdout();
        ASSERT_NE(rig.m, nullptr);
        EXPECT_EQ(entries_starting(rig.take(), "meter_"), c.opens) << c.opens;
        EXPECT_EQ(rig.m->meter != nullptr, c.has_meter) << c.opens;
        EXPECT_STREQ(rig.m->device_uuid, c.has_meter ? c.uuid : nullptr);
        EXPECT_STREQ(rig.m->device_name, c.has_meter ? c.name : nullptr);
        if (c.logs) {
            EXPECT_EQ(logs_of(logs, {"recreate_meter"}), c.logs);
        }
        // Without a meter the tick does nothing at all.
        rig.run({{0, "level 0.9", c.has_meter ? "states active [active]; down F1" : ""}});
    }
}

// A device change gives up the old meter (keys released, endpoint unmuted); a device that is
// unplugged leaves the monitor without a meter until a configure names one that opens.
TEST(MonitorConfigure, ADeviceChangeReopensTheMeter) {
    Profile p = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    Rig rig;
    rig.endpoints = {"mic", "usb"};
    rig.create(p);
    rig.run({{0, "level 0.9", "states active [active]; down F1"}});

    set_text(&p.ps->device_uuid, "unplugged");
    testing::internal::CaptureStdout();
    configure(rig, p);
    std::string logs = testing::internal::GetCapturedStdout();
    EXPECT_EQ(join(rig.take(), "; "),
              "route VIRTUAL; up F1; set_muted 0; meter_close; states inactive [inactive]; "
              "meter_open unplugged; meter_open (null)");
    EXPECT_EQ(logs_of(logs, {"monitor_configure", "release_engine_keys"}),
              "[monitor_configure] device changed, recreate meter\n"
              "[release_engine_keys] meter recreated --> release push-to-talk keys");
    rig.run({{10, "", ""}});  // no meter: no tick

    set_text(&p.ps->device_uuid, "usb");
    configure(rig, p);
    EXPECT_EQ(entries_starting(rig.take(), "meter_"), "meter_open usb");
    rig.run({{20, "", "states active [active]; down F1"}});

    // The same device again: the meter stays.
    configure(rig, p);
    EXPECT_EQ(entries_starting(rig.take(), "meter_"), "");
}

// The meter opens only what its type reads, so a change of the type opens it again for the new
// one, as a device change does; the meter that opens again after a loss is of the current type.
TEST(MonitorConfigure, AMeterTypeChangeReopensTheMeterForThatType) {
    Profile p = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    p.ps->meter_type = MORVANE_METER_TYPE_CAPTURE_API;
    Rig rig;
    rig.endpoints = {"mic"};
    rig.create(p);
    EXPECT_EQ(rig.meter_type, (uint32_t)MORVANE_METER_TYPE_CAPTURE_API);
    rig.take();

    p.ps->meter_type = MORVANE_METER_TYPE_PEAK_VALUE_API;
    testing::internal::CaptureStdout();
    configure(rig, p);
    std::string logs = testing::internal::GetCapturedStdout();
    EXPECT_EQ(entries_starting(rig.take(), "meter_"), "meter_open mic");  // the old one still reads
    EXPECT_EQ(rig.meter_type, (uint32_t)MORVANE_METER_TYPE_PEAK_VALUE_API);
    EXPECT_EQ(logs_of(logs, {"monitor_configure"}), "[monitor_configure] meter type changed, recreate meter");
    rig.run({{10, "level 0.9", "states active [active]; down F1"}});
    // The new one delivered at the step: both read for MONITOR_METER_SETTLE_MS, then the old one goes.
    monitor_retry_meter(rig.m, k_clock_base + 10 + MONITOR_METER_SETTLE_MS - 1);
    EXPECT_EQ(entries_starting(rig.take(), "meter_"), "");
    monitor_retry_meter(rig.m, k_clock_base + 10 + MONITOR_METER_SETTLE_MS);
    EXPECT_EQ(entries_starting(rig.take(), "meter_"), "meter_close");

    // A new meter that never delivers: the old one reads for MONITOR_METER_OVERLAP_MS from the
    // first step after the change, then goes (the level is the new one's, silence, as stalled).
    p.ps->meter_type = MORVANE_METER_TYPE_CAPTURE_API;
    configure(rig, p);
    rig.meter_delivers = false;
    rig.step(20, "");
    monitor_retry_meter(rig.m, k_clock_base + 20 + MONITOR_METER_OVERLAP_MS - 1);
    EXPECT_EQ(entries_starting(rig.take(), "meter_"), "meter_open mic");
    monitor_retry_meter(rig.m, k_clock_base + 20 + MONITOR_METER_OVERLAP_MS);
    EXPECT_EQ(entries_starting(rig.take(), "meter_"), "meter_close");
    rig.meter_delivers = true;
    p.ps->meter_type = MORVANE_METER_TYPE_PEAK_VALUE_API;  // and back
    configure(rig, p);
    monitor_retry_meter(rig.m, k_clock_base + 2000);
    monitor_retry_meter(rig.m, k_clock_base + 2000 + MONITOR_METER_SETTLE_MS);
    EXPECT_EQ(entries_starting(rig.take(), "meter_"), "meter_open mic; meter_close");

    // The same type again: the meter stays.
    configure(rig, p);
    EXPECT_EQ(entries_starting(rig.take(), "meter_"), "");

    // Lost, then the type changes while there is none: it comes back of the new type.
    rig.meter_dead = true;
    monitor_retry_meter(rig.m, 20);
    ASSERT_EQ(rig.m->meter, nullptr);
    p.ps->meter_type = MORVANE_METER_TYPE_CAPTURE_API;
    configure(rig, p);
    rig.device_changes++;
    monitor_retry_meter(rig.m, 30);
    ASSERT_NE(rig.m->meter, nullptr);
    EXPECT_EQ(rig.meter_type, (uint32_t)MORVANE_METER_TYPE_CAPTURE_API);
}

// A change of the meter type, by a settings change or by a switch to a profile of the other type
// on the same device, replaces the meter without a gap the user would notice: the new meter opens
// before the old one closes, nothing releases the key speech holds (not even a new meter that
// reads silence until its stream delivers, or a change that took longer than the release delay),
// and nothing unmutes the microphone an open-mic mode keeps muted. A new meter that does not open
// gives the old one up as a lost device does.
TEST(MonitorConfigure, AMeterTypeChangeKeepsTheKeyTheStatesAndTheMute) {
    const uint32_t A = MORVANE_ACTIVATION_MODE_AUTOMATIC, MO = MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT,
                   TO = MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT;
    struct type_case {
        const char* name;
        uint32_t mode;
        bool speech;        // the level is over the threshold before the change
        bool key_held;      // the user holds the push-to-talk key
        bool profile;       // by a switch to another profile (of the other type), else by a settings change
        uint64_t took_ms;   // from the last step before the change to the first after it
        bool opens = true;  // the new meter opens
        uint64_t delivers_ms = 20;  // from the first step after the change to the new stream's first data
        bool twice = false;         // changed back again before the new meter delivered
        uint64_t silent_ms = 0;     // what the new stream delivers first is silence, for this long
    };
    const type_case cases[] = {
        {"speech", A, true, false, false, 5},
        {"speech, a change that took longer than the release delay", A, true, false, false, 700},
        {"speech, a new stream whose first data takes 600 ms", A, true, false, false, 5, true, 600},
        {"speech, changed back before the new stream delivered", A, true, false, false, 5, true, 300, true},
        {"manual open mic, muted, changed back before the new stream delivered", MO, true, false, false, 5, true, 300,
         true},
        {"speech, by a profile switch", A, true, false, true, 5},
        {"speech, by a profile switch, the new stream's first packet silent and there at once", A, true, false, true, 5,
         true, 0, false, 20},
        {"speech, the new stream's first 150 ms silent", A, true, false, false, 5, true, 20, false, 150},
        {"silence", A, false, false, false, 5},
        {"manual open mic, muted", MO, false, false, false, 5},
        {"manual open mic, muted, speech", MO, true, false, false, 5},
        {"manual open mic, the key held", MO, true, true, false, 5},
        {"manual open mic, muted, by a profile switch", MO, true, false, true, 5},
        {"tap open mic, muted", TO, true, false, false, 5},
        {"tap open mic, muted, by a profile switch", TO, false, false, true, 5},
        {"speech, the new meter does not open", A, true, false, false, 5, false},
        {"manual open mic, muted, the new meter does not open", MO, false, false, false, 5, false},
    };
    for (const type_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto make = [&](uint32_t meter_type) {
            Profile p = mic_profile(c.mode);
            p.ps->meter_type = (morvane_meter_type_t)meter_type;
            p.group("F1");
            return p;
        };
        Profile before = make(MORVANE_METER_TYPE_CAPTURE_API), after = make(MORVANE_METER_TYPE_PEAK_VALUE_API);
        if (c.profile) {
            // Two profiles on the same device, the second current after the switch.
            append_profile_copy(before.s.get());
            before.s->profiles[1].settings.meter_type = MORVANE_METER_TYPE_PEAK_VALUE_API;
            after = Profile(c.mode);
            after.s.reset(settings_v3_clone(before.s.get()));
            after.s->profile = 1;
        }
        testing::internal::CaptureStdout();
        Rig rig;
        rig.endpoints = {"mic"};
        rig.create(before);
        rig.step(0, std::string(c.speech ? "level 0.9" : "level 0") + (c.key_held ? "; press F1" : ""));
        rig.step(5, "");
        rig.step(10, "");
        const bool key_down = rig.system_down(vk("F1")), muted = rig.endpoint_muted;
        rig.take();
        if (!c.opens) rig.unopenable.insert("mic");
        configure(rig, after);
        // The new meter reads nothing until its stream delivers; the microphone goes on as it was.
        rig.meter_delivers = false;
        if (c.twice) configure(rig, before);
        std::vector<std::string> at_change = rig.take();
        auto step = [&](uint64_t at) {
            rig.step(at, "");
            monitor_retry_meter(rig.m, k_clock_base + at);
        };
        uint64_t t = 10 + c.took_ms;
        for (; t < 10 + c.took_ms + c.delivers_ms; t += 5) step(t);
        std::vector<std::string> after_change = rig.take();
        rig.meter_delivers = true;
        rig.meter_first_silent = c.silent_ms > 0;
        for (const uint64_t end = t + c.silent_ms; t < end; t += 5) step(t);
        rig.meter_first_silent = false;
        for (const uint64_t end = t + MONITOR_METER_SETTLE_MS + 100; t < end; t += 5) step(t);
        for (const std::string& line : rig.take()) after_change.push_back(line);
        testing::internal::GetCapturedStdout();
        const std::string changed = join(at_change, "; "), stepped = join(after_change, "; ");
        if (!c.opens) {
            // Given up: the keys released, the endpoint unmuted, no meter.
            EXPECT_EQ(entries_starting(at_change, "meter_"), "meter_open mic; meter_open (null); meter_close");
            if (key_down) {
                EXPECT_NE(changed.find("up F1"), std::string::npos) << changed;
            }
            EXPECT_NE(changed.find("set_muted 0"), std::string::npos) << changed;
            EXPECT_EQ(rig.m->meter, nullptr);
            continue;
        }
        // The old meter reads until the new one delivers (or its overlap runs out); a new one that
        // never delivered goes at once when it is replaced in turn.
        EXPECT_EQ(entries_starting(at_change, "meter_"),
                  c.twice ? "meter_open mic; meter_open mic; meter_close" : "meter_open mic")
            << changed;
        EXPECT_EQ(entries_starting(after_change, "meter_"), "meter_close") << stepped;
        EXPECT_EQ(rig.m->meter_replaced, nullptr);
        EXPECT_EQ(rig.meter_type, (uint32_t)(c.twice ? MORVANE_METER_TYPE_CAPTURE_API : MORVANE_METER_TYPE_PEAK_VALUE_API));
        EXPECT_EQ(changed.find("up F1"), std::string::npos) << changed;
        EXPECT_EQ(stepped.find("up F1"), std::string::npos) << stepped;
        EXPECT_EQ(rig.system_down(vk("F1")), key_down) << stepped;
        EXPECT_EQ(changed.find("set_muted"), std::string::npos) << changed;
        EXPECT_EQ(stepped.find("set_muted"), std::string::npos) << stepped;
        EXPECT_EQ(rig.endpoint_muted, muted);
        if (!c.profile) {
            // The states stay as they were: no event, and the group as active as before.
            EXPECT_EQ(changed.find("states"), std::string::npos) << changed;
            EXPECT_EQ(stepped.find("states"), std::string::npos) << stepped;
        }
        // Silence from then on: the release delay, then the key comes up (where speech held it).
        for (const uint64_t end = t + 1000; t < end; t += 5) rig.step(t, "level 0");
        EXPECT_FALSE(rig.system_down(vk("F1")) && !c.key_held);
    }
}

TEST(MonitorRetry, AMeterComesBackWhenItsDeviceIsListedAgain) {
    Profile p = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    Rig rig;
    rig.create(p);
    ASSERT_EQ(rig.m->meter, nullptr);
    rig.take();
    auto retry = [&](uint64_t t) {
        testing::internal::CaptureStdout();
        monitor_retry_meter(rig.m, t);
        std::string logs = join(log_lines(testing::internal::GetCapturedStdout()), "\n");
        return join(rig.take(), "; ") + (logs.empty() ? "" : " | " + logs);
    };
    EXPECT_EQ(retry(0),
              " | [monitor_retry_meter] WARN: no meter --> open it again once the device is there "
              "(looked for when capture devices change)");
    EXPECT_EQ(retry(100), "");
    rig.device_changes++;  // another device: not the one wanted
    EXPECT_EQ(retry(200), "");
    rig.endpoints.insert("mic");
    EXPECT_EQ(retry(300), "");  // no change seen yet, and not due
    rig.device_changes++;
    EXPECT_EQ(retry(400), "meter_open mic | [monitor_retry_meter] meter opened again (mic) after 1 attempts");
    rig.run({{500, "level 0.9", "states active [active]; down F1"}});

    // The capture ends (the device was pulled): the meter is given up at once, which releases
    // the keys and unmutes, and looked for again.
    rig.meter_dead = true;
    rig.unopenable.insert("mic");
    EXPECT_EQ(retry(600),
              "up F1; set_muted 0; meter_close; states inactive [inactive]"
              " | [monitor_retry_meter] WARN: capture ended --> meter closed\n"
              "[release_engine_keys] capture ended --> release push-to-talk keys\n"
              "[set_activity_state] activity_state[0]: active --> inactive\n"
              "[monitor_retry_meter] WARN: no meter --> open it again once the device is there "
              "(looked for when capture devices change)");
    rig.run({{700, "", ""}});  // no meter: no tick
    EXPECT_EQ(retry(2600), "meter_open mic");
    // A listed device that does not open is tried at a growing interval: 4 s, then 8 s.
    EXPECT_EQ(retry(6599), "");
    EXPECT_EQ(retry(6600), "meter_open mic");
    EXPECT_EQ(retry(14599), "");
    rig.unopenable.clear();
    EXPECT_EQ(retry(14600), "meter_open mic | [monitor_retry_meter] meter opened again (mic) after 3 attempts");
    EXPECT_EQ(retry(20000), "");
}

TEST(MonitorRetry, NothingToLookForWithoutADevice) {
    Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    Rig rig;
    rig.create(p);
    rig.take();
    rig.device_changes++;
    monitor_retry_meter(rig.m, 5000);
    EXPECT_EQ(join(rig.take(), "; "), "");
}

// ---- Key groups across a reconfiguration ----------------------------------------------------

TEST(MonitorConfigure, SameProfileGroupsFollowTheirIds) {
    Profile p = mic_profile(MORVANE_ACTIVATION_MODE_MANUAL);
    p.group("F1");                       // id 10
    uint64_t g1 = p.group("F2");         // id 11
    p.group("F3");                       // id 12
    p.bind(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, g1, "F5");
    Rig rig;
    rig.endpoints = {"mic"};
    rig.create(p);
    rig.run({{0, "press F5; cmd toggle_mute 2",
              "sfx toggle_mute_on; stat toggle_mute; toggle[2] 1; stat extra_trigger; "
              "states active [inactive active inactive]; down F2"}});

    // The first group is deleted: the second keeps its held key and state, the third its
    // toggle mute; main hears the new order.
    Profile q = mic_profile(MORVANE_ACTIVATION_MODE_MANUAL);
    q.next_id = 11;
    q.group("F2");
    q.group("F3");
    q.bind(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, g1, "F5");
    testing::internal::CaptureStdout();
    configure(rig, q);
    std::string logs = testing::internal::GetCapturedStdout();
    EXPECT_EQ(join(rig.take(), "; "), "toggle[1] 1; states active [active inactive]; up F1; route VIRTUAL");
    EXPECT_EQ(logs_of(logs, {"set_cfg", "release_removed_keys"}),
              "[set_cfg] groups removed --> fire activity event\n"
              "[release_removed_keys] release removed key");
    rig.run({
        {10, "", "sfx ptt_down; stat ptt_press"},  // F2 still held, by the same group
        {15, "release F5", "stat extra_trigger; states inactive [inactive inactive]; up F2"},
        {20, "cmd toggle_mute 1", "sfx toggle_mute_off; toggle[1] 0; sfx ptt_up"},
        {25, "cmd states 1 0 0 1", "sfx push_to_mute_down; stat push_to_mute; states active [active inactive]; down F2"},
    });

    // One more group: the others keep their records and IPC bytes, the new one starts at 0.
    q.group("F4");
    testing::internal::CaptureStdout();
    configure(rig, q);
    logs = testing::internal::GetCapturedStdout();
    EXPECT_EQ(join(rig.take(), "; "), "route VIRTUAL");
    EXPECT_EQ(logs_of(logs, {"place_groups"}), "[place_groups] groups added --> zero memory for new groups");
    ASSERT_EQ(rig.m->ipc_key_group_states_count, 3u);
    EXPECT_EQ(std::vector<uint8_t>(rig.m->ipc_key_group_states, rig.m->ipc_key_group_states + 6),
              (std::vector<uint8_t>{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(rig.m->key_groups[2].activity_state, (uint32_t)MORVANE_KEY_GROUP_STATE_INACTIVE);
    rig.run({{30, "", "sfx ptt_down; stat ptt_press"}});  // group 0 still held by its IPC byte
}

// A rebinding of a held group follows the keys the user really holds.
TEST(MonitorConfigure, ARebindingFollowsThePhysicalKeys) {
    Profile p = mic_profile(MORVANE_ACTIVATION_MODE_MANUAL);
    p.group("F1");
    Rig rig;
    rig.endpoints = {"mic"};
    rig.create(p);
    rig.run({{0, "press F1", "sfx ptt_down; stat ptt_press; states active [active]"}});
    *morvane_key_get_hotkey(&p.ps->keys[0]) = hotkey("F2");
    testing::internal::CaptureStdout();
    configure(rig, p);
    EXPECT_EQ(logs_of(testing::internal::GetCapturedStdout(), {"place_groups", "set_physical_ptt_key_down"}),
              "[set_physical_ptt_key_down] ptt[0].is_ptt_key_down_physical: 1 --> 0");
    rig.run({
        {5, "", "sfx ptt_up; states inactive [inactive]"},
        {10, "release F1; press F2", "sfx ptt_down; stat ptt_press; states active [active]"},
    });
}

// The user holds the push-to-talk key, bound in one key group or in two, across a settings
// change: a mode switch, a switch to another profile (asked for, or made by the focus: the engine
// gets the same new settings either way) or an edit of the key list. From then on every group's
// physical state follows the key: after the let-go, and speech after it with the release delay,
// the key is up, pressed at most once more for that speech and never while it lasts; a tap after
// that goes down and up again.
TEST(MonitorConfigure, EveryGroupFollowsAKeyHeldAcrossASettingsChange) {
    const uint32_t A = MORVANE_ACTIVATION_MODE_AUTOMATIC, M = MORVANE_ACTIVATION_MODE_MANUAL;
    enum what { mode_switch, profile_switch, key_list_edit };
    struct change_case {
        const char* name;
        what change;
        uint32_t from, to;
        const char* key;
    };
    const change_case cases[] = {
        {"mode switch MANUAL to AUTOMATIC", mode_switch, M, A, "F8"},
        {"profile switch MANUAL to AUTOMATIC", profile_switch, M, A, "F8"},
        {"profile switch AUTOMATIC to AUTOMATIC", profile_switch, A, A, "F8"},
        {"key list edit AUTOMATIC", key_list_edit, A, A, "F8"},
        {"key list edit MANUAL", key_list_edit, M, M, "F8"},
        {"mode switch MANUAL to AUTOMATIC, a mouse button", mode_switch, M, A, "MBUTTON"},
        {"profile switch AUTOMATIC to AUTOMATIC, a mouse button", profile_switch, A, A, "MBUTTON"},
    };
    for (const change_case& c : cases) {
        for (int groups : {1, 2}) {
            for (bool speech : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(groups) + " groups" +
                             (speech ? ", speech after the let-go" : ""));
                // Checked once the engine's log lines are no longer captured.
                std::vector<std::string> faults;
                auto expect = [&](bool ok, const std::string& what) {
                    if (!ok) faults.push_back(what);
                };
                const std::string key = c.key;
                const bool button = key == "MBUTTON";
                auto make = [&](uint32_t mode) {
                    Profile p = mic_profile(mode);
                    p.ps->release_delay_ms = 300;
                    for (int g = 0; g < groups; g++) p.group(key);
                    return p;
                };
                Profile before = make(c.from), after = make(c.to);
                if (c.change == profile_switch) after.s->profiles[0].id[0] ^= 1;
                if (c.change == key_list_edit) after.bind(MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG, 10, "F9");
                // The grab holds back the release of a key pressed in AUTOMATIC; a key pressed in
                // MANUAL, or a button, comes up at the focused program when the user lets go.
                const bool held_back = !button && c.from == A && c.to == A;
                const bool tap_held_back = !button && c.to == A;

                testing::internal::CaptureStdout();
                Stepped stepped(before);
                Rig& rig = stepped.rig;
                uint64_t& t = stepped.t;
                auto steps_until = [&](uint64_t end) { stepped.until(end); };
                auto downs = [&] {
                    size_t n = 0;
                    for (const std::string& line : rig.take()) n += line.rfind("down ", 0) == 0;
                    return n;
                };
                rig.step(t, "press " + key);
                steps_until(100);
                configure(rig, after);
                steps_until(200);
                for (size_t j = 0; j < rig.m->key_groups_count; j++)
                    expect(rig.m->key_groups[j].is_ptt_key_down_physical, "group " + std::to_string(j) + " not held");
                rig.take();

                rig.step(t, (held_back ? "hrelease " : "urelease ") + key);
                if (speech) {
                    steps_until(t + 100);
                    rig.step(t, "level 0.9");
                    steps_until(t + 300);
                    if (c.to == A) expect(rig.system_down(vk(key)), "the speech is not sent");
                    steps_until(t + 200);
                    rig.step(t, "level 0");
                }
                steps_until(t + 400);
                const size_t presses = downs();
                expect(presses <= (speech && c.to == A && !held_back ? 1u : 0u),
                       std::to_string(presses) + " presses after the let-go");
                expect(!rig.system_down(vk(key)), "left down after the let-go");
                for (size_t j = 0; j < rig.m->key_groups_count; j++) {
                    const key_group_runtime& g = rig.m->key_groups[j];
                    expect(!g.is_ptt_key_down_physical && g.activity_state == MORVANE_KEY_GROUP_STATE_INACTIVE,
                           "group " + std::to_string(j) + " held or active after the let-go");
                }

                rig.step(t, "press " + key);
                steps_until(t + 100);
                rig.step(t, (tap_held_back ? "hrelease " : "urelease ") + key);
                steps_until(t + 400);
                expect(downs() == 0, "pressed again after the tap");
                expect(!rig.system_down(vk(key)), "left down after a tap");
                testing::internal::GetCapturedStdout();
                EXPECT_EQ(join(faults, "; "), "");
            }
        }
    }
}

// The user holds the push-to-talk key (or button) of one key group or of two when new settings
// bind the group (or, of two, the first) to F9: the key the user holds is no longer the group's,
// which counts as the user's release. Nothing presses F9 for the release delay or a tap window of
// that hold; speech after the change (in the modes that send speech) presses it and holds it
// through the speech and its release delay. The engine never releases what the user holds; the
// user's release of the old key reaches the focused program itself (no grab holds it back any
// more), and afterwards nothing is left down.
TEST(MonitorConfigure, AKeyReboundUnderTheUsersFingerCountsAsTheirRelease) {
    const uint32_t A = MORVANE_ACTIVATION_MODE_AUTOMATIC, T = MORVANE_ACTIVATION_MODE_TAP_PTT,
                   M = MORVANE_ACTIVATION_MODE_MANUAL;
    struct rebind_case {
        uint32_t mode;
        const char* key;  // held by the user and bound before the change
        int groups;       // on that key
        bool first_only;  // of two groups, only the first is bound to F9
    };
    const rebind_case cases[] = {
        {A, "F8", 1, false},      {A, "F8", 2, false},      {A, "F8", 2, true},  {T, "F8", 1, false},
        {T, "F8", 2, false},      {M, "F8", 1, false},      {M, "F8", 2, false}, {A, "MBUTTON", 1, false},
        {A, "MBUTTON", 2, false}, {T, "MBUTTON", 1, false}, {M, "MBUTTON", 1, false},
    };
    for (const rebind_case& c : cases) {
        for (bool speech : {false, true}) {
            const std::string key = c.key;
            SCOPED_TRACE(std::string(morvane_activation_mode_name((morvane_activation_mode_t)c.mode)) + ", " + key +
                         ", " + std::to_string(c.groups) + " groups" + (c.first_only ? ", the first rebound" : "") +
                         (speech ? ", speech after the change" : ""));
            std::vector<std::string> faults;
            auto expect = [&](bool ok, const std::string& what) {
                if (!ok) faults.push_back(what);
            };
            auto make = [&](bool rebound) {
                Profile p = mic_profile(c.mode);
                p.ps->release_delay_ms = 300;
                p.ps->activation_window_enabled = true;
                p.ps->activation_window_ms = 1000;
                for (int g = 0; g < c.groups; g++) p.group(rebound && (g == 0 || !c.first_only) ? "F9" : key);
                return p;
            };
            Profile before = make(false), after = make(true);
            // Only a key in the voice-activity and tap modes is grabbed, its release held back.
            const bool grabbed = key != "MBUTTON" && c.mode != M;
            const bool still_held = c.first_only;  // the second group keeps the key the user holds
            const bool speech_sent = speech && c.mode != M;

            testing::internal::CaptureStdout();
            Stepped stepped(before);
            Rig& rig = stepped.rig;
            uint64_t& t = stepped.t;
            auto steps_until = [&](uint64_t end) { stepped.until(end); };
            std::vector<std::string> trace;
            auto keep = [&] {
                for (std::string& line : rig.take()) trace.push_back(std::move(line));
            };
            auto count = [&](const std::string& entry) {
                return (size_t)std::count(trace.begin(), trace.end(), entry);
            };
            rig.step(t, "press " + key);
            steps_until(100);
            keep();
            trace.clear();
            configure(rig, after);
            keep();
            expect(count("up " + key) == 0, "the key the user holds released at the change");
            if (speech) {
                steps_until(t + 100);
                rig.step(t, "level 0.9");
                steps_until(t + 300);
                keep();
                if (speech_sent) expect(rig.system_down(vk("F9")), "the speech after the change is not sent");
                rig.step(t, "level 0");
            }
            steps_until(t + 700);  // past the release delay, inside the tap window
            keep();
            expect(count("down F9") == (speech_sent ? 1u : 0u),
                   std::to_string(count("down F9")) + " presses of F9 after the change");
            expect(!rig.system_down(vk("F9")), "F9 down after the change");
            expect(count("up " + key) == 0, "the key the user holds released while held");
            expect(rig.physical.count(vk(key)) && rig.system_down(vk(key)), "the user's key is not down");

            // The user lets go of the old key: it reaches the focused program at once, unless the
            // second group still has it (then the grab holds it back for that group's delay).
            trace.clear();
            rig.step(t, (still_held && grabbed ? "hrelease " : "urelease ") + key);
            steps_until(t + 1500);
            keep();
            expect(count("down F9") == 0 && count("down " + key) == 0, "pressed after the let-go: " + join(trace, "; "));
            expect(!rig.system_down(vk("F9")) && !rig.system_down(vk(key)), "left down after the let-go");
            for (size_t j = 0; j < rig.m->key_groups_count; j++) {
                const key_group_runtime& g = rig.m->key_groups[j];
                expect(!g.is_ptt_key_down_physical && g.activity_state == MORVANE_KEY_GROUP_STATE_INACTIVE,
                       "group " + std::to_string(j) + " held or active after the let-go");
            }
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(join(faults, "; "), "");
        }
    }
}

TEST(MonitorConfigure, AnotherProfileResetsStatesLevelAndIpcBytes) {
    Profile p = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    p.group("F2");
    Rig rig;
    rig.endpoints = {"mic"};
    rig.create(p);
    rig.run({{0, "level 0.9; cmd states 0 0 0 0",
              "states active [active inactive]; states active [active active]; down F1; down F2"}});

    Profile q = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    q.s->profiles[0].id[0] ^= 1;
    q.group("F1");
    q.group("F3");
    testing::internal::CaptureStdout();
    configure(rig, q);
    std::string logs = testing::internal::GetCapturedStdout();
    EXPECT_EQ(join(rig.take(), "; "),
              "states active [inactive active]; states inactive [inactive inactive]; up F2; route VIRTUAL");
    EXPECT_EQ(logs_of(logs, {"set_cfg"}), "[set_cfg] profile changed --> reset all");
    EXPECT_EQ(rig.m->level, 0.0);
    EXPECT_EQ(rig.m->ipc_key_group_states, nullptr);
    EXPECT_NE(rig.m->meter, nullptr);  // the same device: the meter stays
    rig.show_levels = true;
    rig.run({{1, "level 0; cmd levels 1", "level 0; sfx ptt_down; stat ptt_press; up F1"}});  // the gate starts afresh
}

// ---- Sounds ---------------------------------------------------------------------------------

TEST(MonitorSounds, SlotsFollowTheirSettingsOnEveryConfigure) {
    Profile p = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    morvane_profile_settings_t* ps = p.ps;
    ps->has_mic_inactivity_sound = true;  // a built-in sound, on by default
    ps->mic_inactivity_sound.enabled = true;
    ps->mic_inactivity_sound.volume = 0.25;
    ps->has_sound_on_ptt_down = true;
    ps->sound_on_ptt_down.enabled = true;
    ps->sound_on_ptt_down.volume = 0.5;
    ps->has_sound_on_push_to_mute_down = true;  // no built-in sound
    ps->sound_on_push_to_mute_down.enabled = true;
    Rig rig;
    rig.bad_files = {"bad.mp3"};
    rig.create(p);
    std::vector<std::string> trace = rig.take();
    EXPECT_EQ(entries_starting(trace, "load[") + " / " + entries_starting(trace, "volume["),
              "load[0] res 134; load[15] res 137 / volume[0] 0.5; volume[15] 0.25");

    struct Step {
        const char* change;
        const char* slot0;  // what happened to slot 0
    };
    const Step steps[] = {
        {"volume 0.8", "volume[0] 0.8"},
        {"file a.mp3", "unload[0]; load[0] file a.mp3; volume[0] 0.8"},
        {"file a.mp3", "volume[0] 0.8"},
        {"file ", "unload[0]; load[0] res 134; volume[0] 0.8"},  // an empty file: the built-in sound
        {"off", "unload[0]"},
        {"off", ""},
        {"on", "load[0] res 134; volume[0] 0.8"},
        {"file bad.mp3", "unload[0]; load[0] file bad.mp3"},
        {"file bad.mp3", "unload[0]; load[0] file bad.mp3"},  // a failed load is tried again
    };
    for (const Step& s : steps) {
        std::string c = s.change;
        if (c.rfind("volume ", 0) == 0) ps->sound_on_ptt_down.volume = std::stod(c.substr(7));
        if (c.rfind("file ", 0) == 0) set_text(&ps->sound_on_ptt_down.file, c.substr(5).c_str());
        if (c == "off" || c == "on") ps->sound_on_ptt_down.enabled = c == "on";
        configure(rig, p);
        trace = rig.take();
        EXPECT_EQ(slot_entries(trace, 0), s.slot0) << c;
        EXPECT_EQ(slot_entries(trace, 15), "volume[15] 0.25") << c;  // untouched: kept
        EXPECT_EQ(slot_entries(trace, 2), "") << c;                  // enabled, but nothing to play
    }
}

// ---- Output route ---------------------------------------------------------------------------

TEST(MonitorRoute, TheRouteInEffectGoesToTheKeyOutput) {
    struct Case {
        morvane_input_method_t asked;
        uint32_t in_effect;
        const char* faker;
        const char* dorvik;
        const char* route;
        const char* logs;
    };
    const Case cases[] = {
        {MORVANE_INPUT_METHOD_VIRTUAL, MORVANE_INPUT_METHOD_VIRTUAL, "", "", "route VIRTUAL",
         "[update_external_device] input_method: VIRTUAL\n"
         "[update_external_device] faker_path: (null)\n"
         "[update_external_device] dorvik_com_port: (null)\n"
         "[update_external_device] set external device: none"},
        {MORVANE_INPUT_METHOD_FAKER, MORVANE_INPUT_METHOD_FAKER, "/dev/hidraw3", "", "route FAKER /dev/hidraw3",
         "[update_external_device] input_method: FAKER\n"
         "[update_external_device] faker_path: /dev/hidraw3\n"
         "[update_external_device] dorvik_com_port: (null)\n"
         "[update_external_device] set external device: faker: /dev/hidraw3"},
        {MORVANE_INPUT_METHOD_DORVIK, MORVANE_INPUT_METHOD_DORVIK, "/dev/hidraw3", "/dev/ttyACM0",
         "route DORVIK /dev/ttyACM0",
         "[update_external_device] input_method: DORVIK\n"
         "[update_external_device] faker_path: /dev/hidraw3\n"
         "[update_external_device] dorvik_com_port: /dev/ttyACM0\n"
         "[update_external_device] set external device: dorvik: /dev/ttyACM0"},
        // Asked for, but the device is not there: the synthetic route.
        {MORVANE_INPUT_METHOD_DORVIK, MORVANE_INPUT_METHOD_VIRTUAL, "", "", "route VIRTUAL", nullptr},
        {MORVANE_INPUT_METHOD_VIRTUAL, 7, "", "", "",
         "[update_external_device] input_method: VIRTUAL\n"
         "[update_external_device] faker_path: (null)\n"
         "[update_external_device] dorvik_com_port: (null)\n"
         "[update_external_device] WARN: unknown input method 7 --> route unchanged"},
    };
    for (const Case& c : cases) {
        Profile p(MORVANE_ACTIVATION_MODE_AUTOMATIC);
        p.ps->input_method = c.asked;
        Rig rig;
        rig.method = c.in_effect;
        rig.faker_node = c.faker;
        rig.dorvik_node = c.dorvik;
        testing::internal::CaptureStdout();
        rig.create(p);
        std::string logs = testing::internal::GetCapturedStdout();
        EXPECT_EQ(entries_starting(rig.take(), "route"), c.route);
        if (c.logs) {
            EXPECT_EQ(logs_of(logs, {"update_external_device"}), c.logs);
        }
    }
}

// ---- Refused settings, the end --------------------------------------------------------------

TEST(MonitorConfigure, InvalidSettingsAreRefused) {
    Profile p = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    Rig rig;
    morvane_settings_t* bad = settings_v3_clone(p.s.get());
    bad->profile = 3;
    testing::internal::CaptureStdout();
    EXPECT_EQ(monitor_create(bad, nullptr), nullptr);
    EXPECT_EQ(join(log_lines(testing::internal::GetCapturedStdout()), "\n"),
              "[settings_usable] ERR: invalid settings --> configure refused: current profile 3 is not below the "
              "profile count 1");

    rig.endpoints = {"mic"};
    rig.create(p);
    morvane_settings_t* kept = rig.m->settings;
    bad = settings_v3_clone(p.s.get());
    bad->profiles[0].settings.activation_mode = static_cast<morvane_activation_mode_t>(9);
    testing::internal::CaptureStdout();
    monitor_configure(rig.m, bad);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("configure refused"), std::string::npos);
    EXPECT_EQ(rig.m->settings, kept);
    monitor_configure(nullptr, settings_v3_clone(p.s.get()));  // freed, not leaked
}

TEST(MonitorDestroy, ReleasesUnmutesAndClosesEverything) {
    Profile p = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.group("F1");
    p.ps->has_sound_on_ptt_down = true;
    p.ps->sound_on_ptt_down.enabled = true;
    Rig rig;
    rig.endpoints = {"mic"};
    rig.create(p);
    rig.run({{0, "level 0.9", "states active [active]; down F1"}});
    monitor_destroy(rig.m);
    rig.m = nullptr;
    EXPECT_EQ(join(rig.take(), "; "), "up F1; set_muted 0; meter_close; unload[0]");
    monitor_destroy(nullptr);
}

}  // namespace
