// The hook decision through tables of scenarios: a profile, the state of the world (keys the
// system sees down, keys held on physical raw devices, what a device route holds and sent, the
// enable flag, whether the voice monitor runs), one observed event, and what must follow: the
// decision, the published hook events in order, the raw keys released, the physical-input flag.
#include "engine/hooks.h"

#include <gtest/gtest.h>

#include <thread>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/cli_args.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "tests/support/key_names.h"
#include "tests/support/settings_records.h"

namespace {

const key_name_table k_keys = {
    {"F8", 0x77}, {"F9", 0x78}, {"A", 0x41}, {"LCTRL", 0xA2}, {"MB4", 0x05}, {"MMB", 0x04}, {"LMB", 0x01},
};

uint32_t vk(const std::string& name) { return key_code(k_keys, name); }

std::string name_of(uint32_t code) {
    for (const auto& k : k_keys)
        if (k.second == code) return k.first;
    return std::to_string(code);
}

morvane_hotkey_t hotkey(const std::string& text) { return hotkey_of_names(k_keys, text); }

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The world the decision reads, and what it did.
struct World {
    std::set<uint32_t> system_down;    // keys down as the system sees them
    std::set<uint32_t> raw_physical;   // keys held on one physical raw device
    std::set<uint32_t> vks_down;       // keys a device route holds
    std::multiset<std::pair<uint32_t, uint8_t>> sent;  // device-route transitions not yet claimed
    bool device = false;
    std::map<uint64_t, uint8_t> raw_physical_devices = {{7, 1}, {0, 0}};
    std::vector<std::string> trace;
};
World* g_world = nullptr;

bool held_in(const morvane_hotkey_t* h, const std::set<uint32_t>& down) {
    if (hotkey_v3_is_empty(h)) return false;
    for (pb_size_t i = 0; i < h->keys_count; i++)
        if (!down.count(h->keys[i])) return false;
    return true;
}

hooks_io test_io() {
    hooks_io io = {};
    io.is_hotkey_pressed = [](const morvane_hotkey_t* h) { return held_in(h, g_world->system_down); };
    io.hotkey_down_on_physical = [](const morvane_hotkey_t* h) { return held_in(h, g_world->raw_physical); };
    io.release_all_physical = [](uint32_t k) { g_world->trace.push_back("raw_release " + name_of(k)); };
    io.raw_set_down = [](uint64_t device, uint32_t k, uint8_t down) -> uint8_t {
        g_world->trace.push_back("raw[" + std::to_string(device) + "] " + name_of(k) + (down ? " down" : " up"));
        return 0;
    };
    io.raw_is_physical = [](uint64_t device) -> uint8_t { return g_world->raw_physical_devices[device]; };
    io.is_vk_down = [](uint32_t k) -> uint8_t { return g_world->vks_down.count(k) ? 1 : 0; };
    io.consume_own_event = [](uint32_t k, uint8_t down) {
        auto it = g_world->sent.find({k, down});
        if (it == g_world->sent.end()) return false;
        g_world->sent.erase(it);
        return true;
    };
    io.uses_input_device = [](const morvane_settings_t*) { return g_world->device; };
    io.publish = [](const hook_event* e) {
        // "<key> down|up [phys] [own] [blocked]"
        std::string s = name_of(e->key) + (e->down ? " down" : " up");
        if (e->physical) s += " phys";
        if (e->own_injected) s += " own";
        if (e->blocked) s += " blocked";
        g_world->trace.push_back(s);
    };
    return io;
}

constexpr uint64_t k_now = 100000;

class Hooks : public ::testing::Test {
protected:
    World world;

    static void SetUpTestSuite() {
        const char* argv[] = {"morvane"};
        cli_args_init_at(1, argv, "/opt/morvane/morvane");
    }
    static void TearDownTestSuite() { cli_args_deinit(); }

    void SetUp() override {
        g_world = &world;
        hooks_io io = test_io();
        hooks_init(&io);
        hooks_enabled = 1;
        hooks_physical_input_seen = 0;
        hooks_engine_alive(k_now);
    }
    void TearDown() override {
        hooks_deinit();
        hooks_engine_gone();
        hooks_enabled = 0;
        g_world = nullptr;
    }

    // A one-profile record: push-to-talk hotkeys "F9" or "LCTRL-F9" ..., secondary hotkeys.
    void configure(uint32_t mode, const std::vector<std::string>& ptt, const std::vector<std::string>& extra = {},
                   bool consume = false, bool show_active_input = false) {
        morvane_settings_t* s = settings_v3_new_defaults_v11();
        morvane_profile_settings_t* ps = &s->profiles[0].settings;
        ps->activation_mode = static_cast<morvane_activation_mode_t>(mode);
        ps->open_mic_to_ptt_consume_input = consume;
        s->show_active_input = show_active_input;
        uint64_t id = 10;
        for (const std::string& p : ptt) {
            morvane_key_t k = MORVANE_KEY_INIT_ZERO;
            k.which_variant = MORVANE_KEY_KEY_PUSH_TO_TALK_TAG;
            k.variant.key_push_to_talk.id = id++;
            k.variant.key_push_to_talk.has_key = true;
            k.variant.key_push_to_talk.key = hotkey(p);
            morvane_keys_append(ps, &k);
        }
        for (const std::string& e : extra) {
            morvane_key_t k = MORVANE_KEY_INIT_ZERO;
            k.which_variant = MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG;
            k.variant.key_extra_trigger.key_group_id = 10;
            k.variant.key_extra_trigger.has_key = true;
            k.variant.key_extra_trigger.key = hotkey(e);
            morvane_keys_append(ps, &k);
        }
        EXPECT_TRUE(on_configure_settings(s));
    }

    // "press F9", "release F9 injected", "release F9 own passed", ... (physical unless
    // "injected"; outcome "passed"/"swallowed", else the decision applies).
    bool event(const std::string& text) {
        std::vector<std::string> w = words(text);
        hooks_input in = {};
        in.down = w[0] == "press";
        in.key = (uint16_t)vk(w[1]);
        in.physical = 1;
        in.outcome = HOOKS_DECIDE;
        for (size_t i = 2; i < w.size(); i++) {
            if (w[i] == "injected") in.physical = 0;
            if (w[i] == "own") in.own_injected = 1;
            if (w[i] == "passed") in.outcome = HOOKS_PASSED;
            if (w[i] == "swallowed") in.outcome = HOOKS_SWALLOWED;
            if (w[i] == "held") in.outcome = HOOKS_HELD_BACK;
        }
        return hooks_on_vk(&in, k_now);
    }

    std::string trace() {
        std::string s;
        for (const std::string& t : world.trace) s += (s.empty() ? "" : "; ") + t;
        world.trace.clear();
        return s;
    }
};

enum : uint32_t { AUTOMATIC = 0, TAP_PTT = 1, MANUAL = 2, TAP_OM = 3, MANUAL_OM = 4 };

struct Case {
    const char* name;
    uint32_t mode;
    std::vector<std::string> ptt, extra;
    bool consume;
    const char* world;  // "down K..." system keys; "raw K..." physical raw keys; "device"; "disabled"; "no_engine"; "stale_engine"
    const char* event;
    bool block;
    const char* published;
};

TEST_F(Hooks, DecisionTable) {
    const Case cases[] = {
        // Enable flag off: nothing is blocked, and the event is still published.
        {"disabled", AUTOMATIC, {"F9"}, {}, false, "disabled down F9", "release F9", false, "F9 up phys"},
        {"disabled_om", MANUAL_OM, {"F9"}, {}, true, "disabled", "press F9", false, "F9 down phys"},
        // Open-mic modes with consume input: the user's push-to-talk key both ways; synthetic
        // input of it passes; a secondary key is swallowed synthetic or not.
        {"om_press", MANUAL_OM, {"F9"}, {}, true, "", "press F9", true, "F9 down phys blocked"},
        {"om_release", MANUAL_OM, {"F9"}, {}, true, "", "release F9", true, "F9 up phys blocked"},
        {"om_tap", TAP_OM, {"F9"}, {}, true, "", "press F9", true, "F9 down phys blocked"},
        {"om_injected_ptt", MANUAL_OM, {"F9"}, {}, true, "", "press F9 injected own", false, "F9 down own"},
        {"om_injected_extra", MANUAL_OM, {"F9"}, {"F8"}, true, "", "press F8 injected", true, "F8 down blocked"},
        {"om_no_consume", MANUAL_OM, {"F9"}, {"F8"}, false, "", "press F9", false, "F9 down phys"},
        // AUTOMATIC / TAP_PTT on the synthetic route: the press passes; the release of a held
        // push-to-talk hotkey is held back (the released key still counts as down, whatever
        // the key state says already) while the voice monitor can release it.
        {"auto_press", AUTOMATIC, {"F9"}, {}, false, "down F9", "press F9", false, "F9 down phys"},
        {"auto_release", AUTOMATIC, {"F9"}, {}, false, "", "release F9", true, "raw_release F9; F9 up phys blocked"},
        {"tap_release", TAP_PTT, {"F9"}, {}, false, "down F9", "release F9", true, "raw_release F9; F9 up phys blocked"},
        {"chord_held", AUTOMATIC, {"LCTRL-F9"}, {}, false, "down LCTRL", "release F9", true,
         "raw_release F9; F9 up phys blocked"},
        {"chord_not_held", AUTOMATIC, {"LCTRL-F9"}, {}, false, "down F9", "release F9", false, "F9 up phys"},
        {"second_group", AUTOMATIC, {"F8", "LCTRL-F9"}, {}, false, "down LCTRL", "release F9", true,
         "raw_release F9; F9 up phys blocked"},
        {"auto_injected_release", AUTOMATIC, {"F9"}, {}, false, "down F9", "release F9 injected", false, "F9 up"},
        {"auto_extra_release", AUTOMATIC, {"F9"}, {"F8"}, false, "down F8", "release F8", false, "F8 up phys"},
        {"manual_release", MANUAL, {"F9"}, {}, false, "down F9", "release F9", false, "F9 up phys"},
        // Nothing would ever release a held-back key without a voice monitor running with a
        // meter: the release passes.
        {"no_engine", AUTOMATIC, {"F9"}, {}, false, "no_engine down F9", "release F9", false, "F9 up phys"},
        {"stale_engine", AUTOMATIC, {"F9"}, {}, false, "stale_engine down F9", "release F9", false, "F9 up phys"},
        // Device route: held means held on one physical raw device; a blocked release sends
        // the monitor a physical release first.
        {"device_release", AUTOMATIC, {"LCTRL-F9"}, {}, false, "device raw LCTRL", "release F9", true,
         "raw_release F9; F9 up phys; F9 up phys blocked"},
        {"device_not_held", AUTOMATIC, {"LCTRL-F9"}, {}, false, "device down LCTRL", "release F9", false,
         "F9 up phys"},
        // A key in no hotkey is never blocked and still published; mouse buttons alike.
        {"other_key", MANUAL_OM, {"F9"}, {"F8"}, true, "", "press A", false, "A down phys"},
        {"button", MANUAL_OM, {"MB4"}, {}, true, "", "press MB4", true, "MB4 down phys blocked"},
        // What the X side already did stands, and a decision it can no longer apply has no
        // side effects.
        {"passed", AUTOMATIC, {"F9"}, {}, false, "down F9", "release F9 passed", false, "F9 up phys"},
        {"swallowed", MANUAL_OM, {"F9"}, {}, true, "disabled", "release F9 swallowed", true, "F9 up phys blocked"},
        // A release the grab held back on its own thread: published blocked, with the decision's
        // side effects.
        {"held_back", AUTOMATIC, {"F9"}, {}, false, "", "release F9 held", true, "raw_release F9; F9 up phys blocked"},
        {"held_back_device", TAP_PTT, {"F9"}, {}, false, "device", "release F9 held", true,
         "raw_release F9; F9 up phys; F9 up phys blocked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world = World{};
        hooks_enabled = 1;
        hooks_engine_alive(k_now);
        std::vector<std::string> w = words(c.world);
        std::set<uint32_t>* into = nullptr;
        for (const std::string& x : w) {
            if (x == "down") into = &world.system_down;
            else if (x == "raw") into = &world.raw_physical;
            else if (x == "device") world.device = true;
            else if (x == "disabled") hooks_enabled = 0;
            else if (x == "no_engine") hooks_engine_gone();
            else if (x == "stale_engine") hooks_engine_alive(k_now - HOOKS_ENGINE_ALIVE_MS - 1);
            else if (into) into->insert(vk(x));
        }
        configure(c.mode, c.ptt, c.extra, c.consume);  // after the route: the rules follow the settings
        EXPECT_EQ(event(c.event), c.block);
        EXPECT_EQ(trace(), c.published);
        hooks_deinit();
    }
}

// The grab thread's question at the user's release, answered from what the hook thread
// published and the shared flags alone: the same rule as the decision table's.
TEST_F(Hooks, HoldBackReadsOnlyThePublishedRules) {
    struct HoldCase {
        const char* name;
        uint32_t mode;
        std::vector<std::string> ptt;
        const char* world;  // "down K..." system keys; "disabled"; "no_engine"
        const char* key;
        bool hold;
    } cases[] = {
        {"automatic", AUTOMATIC, {"F9"}, "", "F9", true},
        {"tap", TAP_PTT, {"F9"}, "", "F9", true},
        {"manual", MANUAL, {"F9"}, "", "F9", false},
        {"open_mic", MANUAL_OM, {"F9"}, "", "F9", false},
        {"other_key", AUTOMATIC, {"F9"}, "", "F8", false},
        {"disabled", AUTOMATIC, {"F9"}, "disabled", "F9", false},
        {"no_engine", AUTOMATIC, {"F9"}, "no_engine", "F9", false},
        {"chord_held", AUTOMATIC, {"F8", "LCTRL-F9"}, "down LCTRL", "F9", true},
        {"chord_not_held", AUTOMATIC, {"LCTRL-F9"}, "down F9", "F9", false},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        world = World{};
        hooks_enabled = 1;
        hooks_engine_alive(k_now);
        configure(c.mode, c.ptt);
        for (const std::string& x : words(c.world)) {
            if (x == "disabled") hooks_enabled = 0;
            else if (x == "no_engine") hooks_engine_gone();
            else if (x != "down") world.system_down.insert(vk(x));
        }
        bool hold = false;
        std::thread grab([&] { hold = hooks_hold_back_release((uint16_t)vk(c.key), k_now); });
        grab.join();
        EXPECT_EQ(hold, c.hold);
        EXPECT_EQ(trace(), "");  // nothing published, nothing changed
        hooks_deinit();
        EXPECT_FALSE(hooks_hold_back_release((uint16_t)vk(c.key), k_now)) << "after the settings went";
    }
}

// The `physical` of a published event on a device route: d = the route holds the key,
// c = the event is the echo of a transition the route sent.
TEST_F(Hooks, PhysicalOnDeviceRoute) {
    struct Row {
        bool held, echo;
        const char* event;
        const char* published;
    };
    const Row rows[] = {
        {true, true, "press A", "A down"},          // the echo of the program's own press
        {false, false, "press A", "A down phys"},   // the user's press of a key the route does not hold
        {true, false, "press A", "A down"},         // a press of a key the route holds, no echo
        {false, false, "release A", "A up phys"},
        {false, true, "release A", "A up"},         // the echo of the program's own release
        {true, false, "release A", "A up phys"},    // the user lets go while the route holds it
        {true, true, "release A", "A up"},
        {false, false, "press A injected", "A down"},  // synthetic input is never physical
    };
    configure(MANUAL, {"F9"});
    world.device = true;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.event);
        world.vks_down.clear();
        world.sent.clear();
        if (r.held) world.vks_down.insert(vk("A"));
        bool down = std::string(r.event).rfind("press", 0) == 0;
        if (r.echo) world.sent.insert({vk("A"), down ? 1 : 0});
        EXPECT_FALSE(event(r.event));
        EXPECT_EQ(trace(), r.published);
        // Every physical event on a device route consumes a matching sent transition.
        EXPECT_EQ(world.sent.size(), r.echo && std::string(r.event).find("injected") != std::string::npos ? 1u : 0u);
    }
}

TEST_F(Hooks, PhysicalInputSeen) {
    struct Row {
        bool device, show_active_input;
        uint32_t mode;
        const char* event;
        uint8_t seen;
    };
    const Row rows[] = {
        {false, false, MANUAL, "press A", 1},
        {false, false, MANUAL, "press A injected", 0},
        {false, true, MANUAL, "press A", 0},          // the raw-input path reports it
        {true, false, MANUAL, "press A", 0},          // the raw-input path reports it
        {true, false, AUTOMATIC, "release F9", 1},    // blocked: the raw path never sees it pass
        {false, true, MANUAL_OM, "press F9", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.event);
        hooks_physical_input_seen = 0;
        configure(r.mode, {"F9"}, {}, true, r.show_active_input);
        world.device = r.device;
        world.raw_physical = {vk("F9")};
        event(r.event);
        EXPECT_EQ(hooks_physical_input_seen.load(), r.seen);
        hooks_deinit();
        trace();
    }
}

TEST_F(Hooks, NoSettingsPassesWithoutPublishing) {
    EXPECT_FALSE(event("release F9"));
    EXPECT_TRUE(event("release F9 swallowed"));
    EXPECT_EQ(trace(), "");
}

TEST_F(Hooks, RawKeyTransitions) {
    configure(MANUAL, {"F9"});
    set_raw_key_state(7, vk("F9"), 1);
    set_raw_key_state(7, vk("F9"), 0);
    set_raw_key_state(0, vk("A"), 1);
    // A device's release lets go of the synthetic-input entry too.
    EXPECT_EQ(trace(), "raw[7] F9 down; F9 down phys; raw[7] F9 up; raw[0] F9 up; F9 up phys; raw[0] A down; A down");
    EXPECT_EQ(hooks_physical_input_seen.load(), 1);

    const char* argv[] = {"morvane", "--no-raw-input"};
    cli_args_init_at(2, argv, "/opt/morvane/morvane");
    set_raw_key_state(7, vk("A"), 1);
    EXPECT_EQ(trace(), "raw[7] A down");
    const char* plain[] = {"morvane"};
    cli_args_init_at(1, plain, "/opt/morvane/morvane");
}

TEST_F(Hooks, SettingsKeptUnlessEqual) {
    configure(MANUAL_OM, {"F9"}, {}, true);
    EXPECT_TRUE(event("press F9"));
    trace();
    // An equal copy is dropped, and the decision keeps the kept one.
    settings_ptr same{settings_v3_clone(hooks_settings())};
    EXPECT_FALSE(on_configure_settings(same.release()));
    EXPECT_TRUE(event("press F9"));
    trace();
    // A changed one rebuilds the lists.
    configure(MANUAL_OM, {"F8"}, {}, true);
    EXPECT_FALSE(event("press F9"));
    EXPECT_TRUE(event("press F8"));
}

TEST_F(Hooks, RawInputWanted) {
    EXPECT_FALSE(hooks_raw_input_wanted());
    configure(MANUAL, {"F9"});
    EXPECT_FALSE(hooks_raw_input_wanted());
    world.device = true;
    EXPECT_TRUE(hooks_raw_input_wanted());
    world.device = false;
    configure(MANUAL, {"F9"}, {}, false, true);
    EXPECT_TRUE(hooks_raw_input_wanted());
}

// Exactly what the decision may block is grabbed, and only while it may.
TEST_F(Hooks, GrabPlan) {
    struct Row {
        const char* name;
        uint32_t mode;
        bool consume;
        const char* world;
        const char* plan;  // "<key> <mode>" entries
    };
    const Row rows[] = {
        {"om_consume", MANUAL_OM, true, "", "LCTRL 1; F9 1; MMB 1; F8 2"},
        {"om_tap_consume", TAP_OM, true, "", "LCTRL 1; F9 1; MMB 1; F8 2"},
        {"om_no_consume", MANUAL_OM, false, "", ""},
        {"automatic", AUTOMATIC, false, "", "LCTRL 3; F9 3"},  // mouse buttons observed only
        {"tap", TAP_PTT, false, "", "LCTRL 3; F9 3"},
        {"automatic_no_engine", AUTOMATIC, false, "no_engine", ""},
        {"manual", MANUAL, false, "", ""},
        {"disabled", MANUAL_OM, true, "disabled", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        configure(r.mode, {"LCTRL-F9", "MMB", "LMB"}, {"F8"}, r.consume);
        hooks_enabled = std::string(r.world) == "disabled" ? 0 : 1;
        if (std::string(r.world) == "no_engine") hooks_engine_gone();
        else hooks_engine_alive(k_now);
        xi2_grab_key plan[HOOKS_GRAB_PLAN_MAX];
        size_t n = hooks_grab_plan(k_now, plan, HOOKS_GRAB_PLAN_MAX);
        std::string s;
        for (size_t i = 0; i < n; i++) s += (s.empty() ? "" : "; ") + name_of(plan[i].vk) + " " + std::to_string(plan[i].mode);
        EXPECT_EQ(s, r.plan);
        hooks_deinit();
    }
    EXPECT_EQ(hooks_grab_plan(k_now, nullptr, 0), 0u);  // no settings
}

TEST_F(Hooks, ReleasableKeysOfEveryProfile) {
    configure(AUTOMATIC, {"LCTRL-F9", "F9"}, {"F8"});
    settings_ptr s{settings_v3_clone(hooks_settings())};
    morvane_profile_t second = MORVANE_PROFILE_INIT_ZERO;
    EXPECT_TRUE(morvane_profile_copy(&second, &s->profiles[0]));
    second.settings.keys[0].variant.key_push_to_talk.key = hotkey("A");
    s->profiles = static_cast<morvane_profile_t*>(realloc(s->profiles, 2 * sizeof(morvane_profile_t)));
    s->profiles[1] = second;
    s->profiles_count = 2;
    uint16_t keys[16];
    size_t n = hooks_releasable_keys(s.get(), keys, 16);
    std::set<std::string> got;
    for (size_t i = 0; i < n; i++) got.insert(name_of(keys[i]));
    EXPECT_EQ(got, (std::set<std::string>{"LCTRL", "F9", "A"}));  // not the secondary F8
    EXPECT_EQ(n, 3u);
}

}  // namespace
