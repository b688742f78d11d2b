// The voice monitor's outside world for tests: a profile builder (key groups and their Keys by
// key names), and a rig of recorders standing in for the meter, the key output, the sounds, the
// endpoint mute, the device list and the route, with one ordered trace of what the monitor does:
//   down F1 / up F1          the key output pressed / released a hotkey
//   set_muted 1              the endpoint mute was written
//   sfx ptt_down             a sound slot played
//   stat ptt_press           a statistics counter moved
//   refresh                  the device report was written again
//   muted 1, mode MANUAL, states active [active inactive], toggle_global 1, toggle[0] 1,
//   level 0.6                events to the main thread (levels only when asked for)
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/xmalloc.h"
#include "engine/monitor.h"
#include "engine/monitor_config.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "platform/wakeup.h"
#include "tests/support/key_names.h"
#include "tests/support/settings_records.h"

inline const key_name_table k_keys = {
    {"F1", 0x70}, {"F2", 0x71}, {"F3", 0x72}, {"F4", 0x73}, {"F5", 0x74},    {"F6", 0x75},
    {"F7", 0x76}, {"F8", 0x77}, {"F9", 0x78}, {"A", 0x41},  {"LCTRL", 0xA2}, {"MBUTTON", 0x04},
};

inline uint32_t vk(const std::string& name) { return key_code(k_keys, name); }

// "LCTRL-F1" -> a hotkey of both keys; "" -> empty.
inline morvane_hotkey_t hotkey(const std::string& text) { return hotkey_of_names(k_keys, text); }

inline std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep)) {
        size_t b = part.find_first_not_of(' '), e = part.find_last_not_of(' ');
        if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
    }
    return out;
}

inline std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
}

inline const char* const k_sounds[] = {"ptt_down",
                                "ptt_up",
                                "push_to_mute_down",
                                "push_to_mute_up",
                                "push_to_mute_global_down",
                                "push_to_mute_global_up",
                                "set_mode_to_voice_activity",
                                "set_mode_to_tap",
                                "set_mode_to_manual",
                                "set_mode_to_tap_open_mic_to_ptt",
                                "set_mode_to_manual_open_mic_to_ptt",
                                "toggle_mute_global_on",
                                "toggle_mute_global_off",
                                "toggle_mute_on",
                                "toggle_mute_off",
                                "mic_inactive"};
inline const char* const k_stats[] = {"ptt_press",   "extra_trigger", "push_to_mute", "push_to_mute_global",
                               "toggle_mute", "toggle_mute_global"};
inline const char* const k_states[] = {"inactive", "active", "release_delay", "tap_activation_window"};

inline uint32_t mode_of(const std::string& name) {
    static const std::map<std::string, uint32_t> modes = {{"AUTOMATIC", 0},
                                                          {"TAP_PTT", 1},
                                                          {"MANUAL", 2},
                                                          {"TAP_OPEN_MIC_TO_PTT", 3},
                                                          {"MANUAL_OPEN_MIC_TO_PTT", 4}};
    auto it = modes.find(name);
    return it == modes.end() ? (uint32_t)std::stoul(name) : it->second;
}

// A one-profile settings record to build a scenario on.
struct Profile {
    settings_ptr s{settings_v3_new_defaults_v11()};
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    uint64_t next_id = 10;

    explicit Profile(uint32_t mode) {
        ps->activation_mode = static_cast<morvane_activation_mode_t>(mode);
        ps->meter_type = MORVANE_METER_TYPE_CAPTURE_API;
        ps->threshold = 0.5;
        ps->release_delay_ms = 500;
    }
    morvane_key_t* append(pb_size_t variant) {
        morvane_key_t key = MORVANE_KEY_INIT_ZERO;
        key.which_variant = variant;
        morvane_keys_append(ps, &key);
        return &ps->keys[ps->keys_count - 1];
    }
    // A key group; an empty text leaves its key unset. Returns the group's id.
    uint64_t group(const std::string& keys) {
        morvane_key_t* k = append(MORVANE_KEY_KEY_PUSH_TO_TALK_TAG);
        k->variant.key_push_to_talk.id = next_id;
        k->variant.key_push_to_talk.has_key = !keys.empty();
        k->variant.key_push_to_talk.key = hotkey(keys);
        return next_id++;
    }
    // A push-to-mute, toggle-mute or secondary Key (variants 12-14) of a group.
    void bind(pb_size_t variant, uint64_t group_id, const std::string& keys, bool has_key = true) {
        morvane_key_t* k = append(variant);
        *morvane_key_get_key_group_id(k) = group_id;
        *morvane_key_get_has_key(k) = has_key;
        *morvane_key_get_hotkey(k) = hotkey(keys);
    }
    // A plain Key (variants 1-10).
    void plain(pb_size_t variant, const std::string& keys) { *morvane_key_get_hotkey(append(variant)) = hotkey(keys); }
};

// A profile on the microphone "mic" with no sound on (the defaults have three).
inline Profile mic_profile(uint32_t mode) {
    Profile p(mode);
    p.ps->device_uuid = xstrdup("mic");
    p.ps->has_sound_on_toggle_mute_global_on = false;
    p.ps->has_sound_on_toggle_mute_global_off = false;
    p.ps->has_mic_inactivity_sound = false;
    return p;
}

// The trace entries that start with the prefix, joined.
inline std::string entries_starting(const std::vector<std::string>& trace, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& t : trace)
        if (t.rfind(prefix, 0) == 0) out.push_back(t);
    return join(out, "; ");
}

struct Row {
    uint64_t t;
    std::string in;
    const char* out;          // null: not checked
    const char* log = nullptr;  // null: not checked
};

// Log lines as "[function] text", without the file and line.
inline std::vector<std::string> log_lines(const std::string& captured) {
    static const std::regex prefix(R"(^\[monitor\w*\.cpp:\d+\] )");
    std::vector<std::string> out;
    for (const std::string& line : split(captured, '\n')) out.push_back(std::regex_replace(line, prefix, ""));
    return out;
}

// Rows give times from this clock value on (a monitor's first tick is never gated at boot).
constexpr uint64_t k_clock_base = 100000;

// An event as the trace shows it; empty for a level unless show_levels. Frees an activity
// event's array (the receiver owns it).
inline std::string describe_event(const monitor_event& e, bool show_levels) {
    char buf[64];
    switch (e.kind) {
        case MONITOR_EVENT_global_mute_changed: return "muted " + std::to_string(e.payload.global_mute.muted);
        case MONITOR_EVENT_activation_mode_changed:
            return std::string("mode ") +
                   morvane_activation_mode_name((morvane_activation_mode_t)e.payload.activation_mode.mode);
        case MONITOR_EVENT_activity_state_changed: {
            const monitor_activity_states& a = e.payload.activity;
            EXPECT_NE(a.states, nullptr);  // a real block, even for no groups
            std::vector<std::string> each;
            for (uint32_t i = 0; i < a.count; i++) each.push_back(k_states[a.states[i]]);
            xfree(a.states);
            return std::string("states ") + k_states[a.combined] + " [" + join(each, " ") + "]";
        }
        case MONITOR_EVENT_current_value_changed:
            if (!show_levels) return "";
            snprintf(buf, sizeof buf, "level %g", e.payload.current_value.level);
            return buf;
        case MONITOR_EVENT_toggle_mute_global_changed:
            return "toggle_global " + std::to_string(e.payload.toggle_mute_global.on);
        case MONITOR_EVENT_toggle_mute_changed:
            return "toggle[" + std::to_string(e.payload.toggle_mute.key_group) + "] " +
                   std::to_string(e.payload.toggle_mute.on);
    }
    return "event " + std::to_string(e.kind);
}

// The monitor's outside world as recorders. Every function may run on another thread (the
// monitor thread): they take the rig's lock. Besides the trace of the state machine it records
// the lifecycle:
//   meter_open vmic / meter_close        a meter opened (succeeds for the listed endpoints)
//   load[11] res 126 / load[0] file a.mp3 / unload[0] / volume[0] 0.5    sound slots
//   route VIRTUAL / route FAKER /dev/hidraw3 / route DORVIK /dev/ttyACM0  the key output route
struct Rig {
    monitor_engine* m = nullptr;
    std::recursive_mutex mu;
    std::vector<std::string> trace;
    std::atomic<float> level{0};
    // The levels (capture, peak meter) the meter was last told to wake above, and below; -1 =
    // never told.
    std::atomic<float> wake_above{-1}, wake_above_peak{-1};
    std::atomic<float> wake_below{-1}, wake_below_peak{-1};
    bool endpoint_muted = false;
    bool mute_writes_fail = false;
    bool mute_notice = false;  // a write took since the scheduler last looked
    bool device = false;
    bool show_levels = false;
    bool level_send_fails = false;  // the main thread lags: a droppable send does not go out
    std::set<uint32_t> physical, synthetic, engine_down;
    std::set<uint32_t> output;  // pressed through the key output and not released through it since
    std::vector<std::pair<uint32_t, bool>> sends;  // kind, may_drop
    // Lifecycle world.
    std::set<std::string> endpoints;  // names and ids of the endpoints listed
    std::set<std::string> unopenable;  // listed, but a meter does not open
    bool meter_dead = false;          // the open meter's capture ended
    std::atomic<bool> meter_delivers{true};  // the open meter's stream delivered since it opened
    std::atomic<bool> meter_first_silent{false};  // what it delivered so far is silence (its first packet)
    uint32_t meter_type = UINT32_MAX;  // the meter type of the last meter open
    uint64_t device_changes = 0;
    std::set<std::string> bad_files;  // sound files that fail to load
    uint32_t method = MORVANE_INPUT_METHOD_VIRTUAL;
    std::string faker_node, dorvik_node;  // empty: absent
    std::function<void()> on_meter_open;  // runs (unlocked) in every meter open
    int wake = -1;  // the meter's wake-up, for a monitor on its thread (make_wake)
    std::atomic<int> mute_reads{0};  // steps taken (each reads the endpoint mute once)

    Rig() = default;
    // A monitor made by hand around the profile, with a stand-in meter (the state machine alone).
    explicit Rig(Profile& p) {
        monitor_io t = io();
        m = monitor_new(settings_v3_clone(p.s.get()), &t);
        m->meter = reinterpret_cast<meter*>(this);  // never read: the recorders stand in for it
    }
    ~Rig() {
        monitor_destroy(m);
        platform_wakeup_close(wake);
    }

    // Gives the meter a wake-up, which set_level and set_endpoint_muted signal as a meter does.
    void make_wake() {
        int err = 0;
        wake = platform_wakeup_create(&err);
        ASSERT_GE(wake, 0) << err;
    }
    // Whether a level of `to` after `from` wakes the thread: it rises over the level the monitor
    // waits to see crossed, or falls under the one it waits to see fallen under.
    bool level_wakes(float from, float to) const {
        float above = std::min(wake_above.load(), wake_above_peak.load());
        float below = std::max(wake_below.load(), wake_below_peak.load());
        return (above >= 0 && from <= above && to > above) || (below > 0 && from >= below && to < below);
    }
    // As a meter does when the monitor moves what it waits for: a level already outside wakes.
    void wake_if_outside() {
        float l = level.load();
        float above = std::min(wake_above.load(), wake_above_peak.load());
        float below = std::max(wake_below.load(), wake_below_peak.load());
        if (wake >= 0 && ((above >= 0 && l > above) || (below > 0 && l < below))) platform_wakeup_signal(wake);
    }
    void set_level(float to) {
        float from = level.exchange(to);
        if (wake >= 0 && level_wakes(from, to)) platform_wakeup_signal(wake);
    }
    void set_endpoint_muted(bool muted) {
        {
            std::lock_guard<std::recursive_mutex> lock(mu);
            endpoint_muted = muted;
        }
        if (wake >= 0) platform_wakeup_signal(wake);
    }

    // A monitor made as the thread makes it.
    void create(Profile& p) {
        monitor_io t = io();
        m = monitor_create(settings_v3_clone(p.s.get()), &t);
    }

    void record(const std::string& line) {
        std::lock_guard<std::recursive_mutex> lock(mu);
        trace.push_back(line);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::recursive_mutex> lock(mu);
        return std::exchange(trace, {});
    }

    static float open_meter_level(const Rig& r) {
        return r.meter_delivers && !r.meter_first_silent ? r.level.load() : 0.0f;
    }

    monitor_io io() {
        monitor_io io{};
        io.user = this;
        // A meter whose stream has not delivered yet (or delivered only silence) reads 0; one it
        // replaced reads the microphone.
        io.get_peak = [](monitor_engine* m) { return open_meter_level(self(m)); };
        io.get_capture_peak = [](monitor_engine* m) { return open_meter_level(self(m)); };
        io.replaced_meter_level = [](monitor_engine* m) { return self(m).level.load(); };
        io.is_muted = [](monitor_engine* m) {
            Locked l(m);
            l.r.mute_reads++;
            return l.r.endpoint_muted;
        };
        io.set_muted = [](monitor_engine* m, bool muted) {
            Locked l(m);
            Rig& r = l.r;
            r.trace.push_back("set_muted " + std::to_string(muted));
            if (!r.mute_writes_fail && r.endpoint_muted != muted) {
                r.endpoint_muted = muted;
                r.mute_notice = true;  // the server tells of the change: the meter wakes the engine
            }
        };
        io.send_hotkey_down = [](monitor_engine* m, const morvane_hotkey_t* h) {
            Locked l(m);
            Rig& r = l.r;
            r.trace.push_back("down " + text(h));
            for (pb_size_t i = 0; i < h->keys_count; i++) {
                r.engine_down.insert(h->keys[i]);
                r.output.insert(h->keys[i]);
            }
        };
        io.send_hotkey_up = [](monitor_engine* m, const morvane_hotkey_t* h) {
            Locked l(m);
            Rig& r = l.r;
            r.trace.push_back("up " + text(h));
            // A release through the key output lifts the key for the system, whoever pressed it.
            for (pb_size_t i = 0; i < h->keys_count; i++) {
                r.engine_down.erase(h->keys[i]);
                r.synthetic.erase(h->keys[i]);
                r.output.erase(h->keys[i]);
            }
        };
        io.refresh_device = [](monitor_engine* m) { self(m).record("refresh"); };
        io.uses_input_device = [](monitor_engine* m) { Locked l(m);
            return l.r.device; };
        io.is_hotkey_pressed = [](monitor_engine* m, const morvane_hotkey_t* h) {
            Locked l(m);
            Rig& r = l.r;
            if (hotkey_v3_is_empty(h)) return false;
            for (pb_size_t i = 0; i < h->keys_count; i++)
                if (!r.system_down(h->keys[i])) return false;
            return true;
        };
        // The user's keys are published at once; the hook events follow (press, release).
        io.is_key_physically_down = [](monitor_engine* m, uint32_t vk) {
            Locked l(m);
            return l.r.physical.count(vk) != 0;
        };
        io.output_holds = [](monitor_engine* m, uint32_t vk) {
            Locked l(m);
            return l.r.output.count(vk) != 0;
        };
        io.play_sound = [](monitor_engine* m, uint32_t slot) {
            self(m).record(std::string("sfx ") + (slot < 16 ? k_sounds[slot] : "?"));
        };
        io.send_event = [](monitor_engine* m, const monitor_event* e, bool may_drop) {
            return self(m).on_event(*e, may_drop);
        };
        io.count = [](monitor_engine* m, monitor_stat stat) { self(m).record(std::string("stat ") + k_stats[stat]); };

        io.meter_open = [](monitor_engine* m, const char* name, uint32_t meter_type) -> meter* {
            if (self(m).on_meter_open) self(m).on_meter_open();
            Locked l(m);
            Rig& r = l.r;
            r.trace.push_back(std::string("meter_open ") + (name ? name : "(null)"));
            r.meter_type = meter_type;
            if (!name || !r.endpoints.count(name) || r.unopenable.count(name)) return nullptr;
            r.meter_dead = false;
            return reinterpret_cast<meter*>(&r);
        };
        io.meter_close = [](monitor_engine* m, meter*) { self(m).record("meter_close"); };
        io.meter_alive = [](monitor_engine* m) {
            Locked l(m);
            return !l.r.meter_dead;
        };
        io.meter_delivered = [](monitor_engine* m) { return self(m).meter_delivers.load(); };
        io.meter_wake_fd = [](monitor_engine* m) { return self(m).wake; };
        io.meter_wake_above = [](monitor_engine* m, float capture_level, float peak_level) {
            self(m).wake_above.store(capture_level);
            self(m).wake_above_peak.store(peak_level);
            self(m).wake_if_outside();
        };
        io.meter_wake_band = [](monitor_engine* m, float capture_below, float capture_above, float peak_below,
                                float peak_above) {
            self(m).wake_below.store(capture_below);
            self(m).wake_above.store(capture_above);
            self(m).wake_below_peak.store(peak_below);
            self(m).wake_above_peak.store(peak_above);
            self(m).wake_if_outside();
        };
        io.device_changes = [](monitor_engine* m) { Locked l(m);
            return l.r.device_changes; };
        io.endpoint_listed = [](monitor_engine* m, const char* name) { Locked l(m);
            return l.r.endpoints.count(name) > 0; };
        io.sound_load_file = [](monitor_engine* m, sfx* s, const char* path) {
            Locked l(m);
            Rig& r = l.r;
            r.trace.push_back("load[" + slot_of(m, s) + "] file " + path);
            *s = {};
            s->kind = SFX_KIND_FILE;
            snprintf(s->path, sizeof s->path, "%s", path);
            s->loaded = !r.bad_files.count(path);
            return (bool)s->loaded;
        };
        io.sound_load_resource = [](monitor_engine* m, sfx* s, int32_t id) {
            self(m).record("load[" + slot_of(m, s) + "] res " + std::to_string(id));
            *s = {};
            s->kind = SFX_KIND_RESOURCE;
            s->resource_id = id;
            s->loaded = 1;
            return true;
        };
        io.sound_unload = [](monitor_engine* m, sfx* s) {
            self(m).record("unload[" + slot_of(m, s) + "]");
            *s = {};
        };
        io.sound_set_volume = [](monitor_engine* m, sfx* s, float volume) {
            char buf[64];
            snprintf(buf, sizeof buf, "volume[%s] %g", slot_of(m, s).c_str(), volume);
            self(m).record(buf);
            s->volume = volume;
        };
        io.input_method = [](monitor_engine* m) { Locked l(m);
            return l.r.method; };
        io.faker_path = [](monitor_engine* m) -> const char* {
            Locked l(m);
            Rig& r = l.r;
            return r.faker_node.empty() ? nullptr : r.faker_node.c_str();
        };
        io.dorvik_port = [](monitor_engine* m) -> char* {
            Locked l(m);
            Rig& r = l.r;
            return r.dorvik_node.empty() ? nullptr : xstrdup(r.dorvik_node.c_str());
        };
        io.set_input_method = [](monitor_engine* m, uint32_t method, const char* id) {
            self(m).record(std::string("route ") + morvane_input_method_name((morvane_input_method_t)method) +
                           (id ? std::string(" ") + id : ""));
        };
        return io;
    }

    static Rig& self(monitor_engine* m) { return *static_cast<Rig*>(m->io.user); }
    // The rig of a monitor, locked while this lives.
    struct Locked {
        Rig& r;
        std::lock_guard<std::recursive_mutex> guard;
        explicit Locked(monitor_engine* m) : r(self(m)), guard(r.mu) {}
    };
    static std::string slot_of(monitor_engine* m, const sfx* s) { return std::to_string(s - m->sounds); }
    static std::string text(const morvane_hotkey_t* h) {
        char buf[128];
        hotkey_v3_to_string(buf, sizeof buf, h);
        return buf;
    }
    bool system_down(uint32_t k) const { return physical.count(k) || synthetic.count(k) || engine_down.count(k); }

    bool on_event(const monitor_event& e, bool may_drop) {
        std::lock_guard<std::recursive_mutex> lock(mu);
        sends.push_back({e.kind, may_drop});
        if (e.kind == MONITOR_EVENT_current_value_changed && level_send_fails && may_drop) return false;
        std::string line = describe_event(e, show_levels);
        if (!line.empty()) trace.push_back(line);
        return true;
    }

    void hook(uint32_t key, bool down, bool physical_event, bool blocked = false) {
        hook_event e{(uint8_t)down, (uint8_t)physical_event, 0, (uint8_t)blocked, key};
        monitor_receive_hook_event(m, &e);
    }

    void command(const std::vector<std::string>& w) {
        monitor_command c{};
        if (w[1] == "toggle_mute_global") {
            c.kind = MONITOR_COMMAND_toggle_mute_global;
        } else if (w[1] == "toggle_mute") {
            c.kind = MONITOR_COMMAND_toggle_mute;
            c.payload.toggle_mute.key_group = std::stoull(w[2]);
        } else if (w[1] == "play") {
            c.kind = MONITOR_COMMAND_play_sound;
            c.payload.play_sound.slot = (uint32_t)std::stoul(w[2]);
        } else if (w[1] == "modes") {
            c.kind = MONITOR_COMMAND_set_activation_mode;
            for (size_t i = 2; i < w.size(); i++) c.payload.set_activation_mode.modes[c.count++] = mode_of(w[i]);
        } else if (w[1] == "levels") {
            c.kind = MONITOR_COMMAND_levels_wanted;
            c.payload.levels_wanted.wanted = (uint8_t)std::stoul(w[2]);
        } else if (w[1] == "states") {
            c.kind = MONITOR_COMMAND_key_group_states;
            std::vector<uint8_t> bytes;
            for (size_t i = 2; i < w.size(); i++) {
                if (w[i] == "ptm") {
                    c.payload.key_group_states.push_to_mute_global = 1;
                } else {
                    bytes.push_back((uint8_t)std::stoul(w[i]));
                }
            }
            c.payload.key_group_states.count = bytes.size() / 2;
            c.payload.key_group_states.states = static_cast<uint8_t*>(xmemdup(bytes.data(), bytes.size()));
        } else {
            ADD_FAILURE() << "unknown command " << w[1];
        }
        monitor_handle_command(m, &c);
    }

    // What a row's inputs would wake the monitor's thread with.
    struct Wake {
        bool hook = false, request = false, command = false, meter = false;
        bool force = false, tick = true;  // the row's own "force" and "notick"
        bool any() const { return hook || request || command || meter; }
    };

    // Applies a row's inputs, without a step.
    Wake apply(const std::string& inputs) {
        Wake wake;
        for (const std::string& input : split(inputs, ';')) {
            std::vector<std::string> w = split(input, ' ');
            const std::string& op = w[0];
            if (op == "level") {
                float to = std::stof(w[1]);
                if (level_wakes(level.exchange(to), to)) wake.meter = true;
            } else if (op == "press" || op == "release") {
                bool down = op == "press";
                down ? (void)physical.insert(vk(w[1])) : (void)physical.erase(vk(w[1]));
                hook(vk(w[1]), down, true);
                wake.hook = true;
            } else if (op == "urelease") {
                // The user's release reaches the system as it is (a mouse button, or a release
                // the hooks could not hold back): the first release from any source lifts the
                // key, the engine's copy too.
                physical.erase(vk(w[1]));
                engine_down.erase(vk(w[1]));
                hook(vk(w[1]), false, true);
                wake.hook = true;
            } else if (op == "hrelease") {
                // The user's release held back by the hooks: the focused program keeps a copy
                // down until the engine releases the key.
                physical.erase(vk(w[1]));
                engine_down.insert(vk(w[1]));
                hook(vk(w[1]), false, true, true);
                wake.hook = true;
            } else if (op == "early") {
                // The user's press, published and in the system's key state before its hook
                // event arrives.
                physical.insert(vk(w[1]));
            } else if (op == "vpress" || op == "vrelease") {
                bool down = op == "vpress";
                down ? (void)synthetic.insert(vk(w[1])) : (void)synthetic.erase(vk(w[1]));
                hook(vk(w[1]), down, false);
                wake.hook = true;
            } else if (op == "endpoint") {
                endpoint_muted = w[1] == "1";
                wake.meter = true;  // the server tells of a mute change
            } else if (op == "mutefail") {
                mute_writes_fail = w[1] == "1";
            } else if (op == "device") {
                device = w[1] == "1";
                wake.request = true;  // a route comes with a configure
            } else if (op == "disable" || op == "enable") {
                monitor_set_enabled(m, op == "enable");
                wake.request = true;
            } else if (op == "force") {
                wake.force = true;
            } else if (op == "notick") {
                wake.tick = false;
            } else if (op == "cmd") {
                command(w);
                wake.command = true;
            } else {
                ADD_FAILURE() << "unknown input " << op;
            }
        }
        return wake;
    }

    // Applies a row's inputs and, unless told otherwise, ticks at t.
    void step(uint64_t t, const std::string& inputs) {
        Wake wake = apply(inputs);
        if (wake.tick) monitor_tick(m, wake.force, k_clock_base + t);
    }

    void run(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            take();
            testing::internal::CaptureStdout();
            step(row.t, row.in);
            std::string logs = testing::internal::GetCapturedStdout();
            std::vector<std::string> seen = take();
            if (row.out) {
                EXPECT_EQ(join(seen, "; "), row.out) << "t=" << row.t << " in: " << row.in;
            }
            if (row.log) {
                EXPECT_EQ(join(log_lines(logs), "\n"), row.log) << "t=" << row.t << " in: " << row.in;
            }
        }
    }
};

// How the monitor's thread steps between inputs: periodic, at most 5 ms after the last step (as
// it did once), or event-driven, only when the monitor says a step is due (monitor_wait_ms).
enum class Schedule { periodic, event_driven };

// The rows as the thread would live them under a schedule: each row's inputs arrive at its time
// and wake the thread as they would (a key event, a request, a command, the meter's wake-up; the
// rows' "force" and "notick" are ignored), and the thread steps whenever its wait ends. Returns
// the whole trace; `steps` counts the steps taken.
inline std::vector<std::string> run_scheduled(Profile& p, const std::vector<Row>& rows, Schedule schedule,
                                              size_t* steps = nullptr) {
    Rig rig(p);
    std::vector<std::string> out;
    size_t count = 0;
    auto tick = [&](uint64_t t, bool force) {
        for (bool first = true; first || rig.mute_notice; first = false, force = true) {
            // A write that took comes back as the server's notice, which wakes the engine.
            rig.mute_notice = false;
            monitor_tick(rig.m, force, k_clock_base + t);
            count++;
            for (std::string& e : rig.take()) out.push_back(std::move(e));
        }
    };
    // Milliseconds from t to the next step, -1 for none.
    auto wait = [&](uint64_t t) -> int64_t {
        int64_t w = monitor_wait_ms(rig.m, k_clock_base + t);
        if (schedule == Schedule::periodic) {
            int64_t next = std::max<int64_t>(0, (int64_t)(rig.m->last_tick_ms + MONITOR_TICK_INTERVAL_MS) -
                                                    (int64_t)(k_clock_base + t));
            w = w < 0 ? next : std::min(w, next);
        }
        return w;
    };
    uint64_t t = rows.empty() ? 0 : rows[0].t;
    tick(t, false);  // the step after the configure that made the monitor
    for (const Row& row : rows) {
        for (int guard = 0; guard < 1000000; guard++) {
            int64_t w = wait(t);
            if (w < 0 || t + (uint64_t)w >= row.t) break;
            t += (uint64_t)w;
            tick(t, true);
        }
        t = std::max(t, row.t);
        Rig::Wake wake = rig.apply(row.in);
        for (std::string& e : rig.take()) out.push_back(std::move(e));
        // The thread's rule: forced unless a request or key event came, or the meter woke it.
        if (wake.any()) tick(t, wake.meter || (!wake.hook && !wake.request));
    }
    // What is still due after the last row (a release delay, a tap window).
    uint64_t end = t + 5000;
    for (int64_t w = wait(t); w >= 0 && t + (uint64_t)w < end; w = wait(t)) {
        t += (uint64_t)w;
        tick(t, true);
    }
    if (steps) *steps = count;
    return out;
}

// Checks the rows step by step (each row's inputs, then a step at its time), then runs them under
// the periodic and the event-driven schedule: both make the same trace.
inline void run(Profile& p, const std::vector<Row>& rows) {
    {
        Rig rig(p);
        rig.run(rows);
    }
    testing::internal::CaptureStdout();
    std::vector<std::string> periodic = run_scheduled(p, rows, Schedule::periodic);
    std::vector<std::string> event_driven = run_scheduled(p, rows, Schedule::event_driven);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(join(event_driven, "\n"), join(periodic, "\n")) << "the event-driven schedule decided otherwise";
}
