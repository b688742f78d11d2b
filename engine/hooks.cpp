#include "engine/hooks.h"

#include <zmq.h>

#include <algorithm>
#include <vector>

#include "engine/keys.h"
#include "engine/keys_raw.h"
#include "foundation/cli_args.h"
#include "foundation/hotkey_v3.h"
#include "foundation/key_names.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"
#include "platform/x11_keymap.h"

std::atomic<uint8_t> hooks_enabled{0};
std::atomic<uint8_t> hooks_physical_input_seen{0};

namespace {

constexpr uint32_t k_middle_button = 4;
constexpr uint32_t k_last_mouse_code = 6;

struct hooks_state {
    hooks_io io = {};
    morvane_settings_t* settings = nullptr;
    void* socket = nullptr;
    std::vector<morvane_hotkey_t> ptt_keys;
    std::vector<morvane_hotkey_t> extra_keys;
};
hooks_state self;

// Clock of the voice monitor's last tick with a meter; 0: none.
std::atomic<uint64_t> g_engine_alive_ms{0};

// What the hold-back rule needs of the kept settings, published by the hook thread for the grab
// thread without a lock: two slots, each with a sequence count (odd while written); the writer
// fills the slot not in use and then switches to it, so a reader only retries when two
// publications fall inside its read.
constexpr size_t k_rule_hotkeys = 64;
constexpr size_t k_rule_keys = sizeof(morvane_hotkey_t::keys) / sizeof(morvane_hotkey_t::keys[0]);
constexpr int k_rule_read_tries = 8;

struct rule_slot {
    std::atomic<uint32_t> seq{0};
    std::atomic<uint8_t> holds{0};   // AUTOMATIC or TAP_PTT
    std::atomic<uint8_t> device{0};  // a device route
    std::atomic<uint8_t> count{0};   // hotkeys
    std::atomic<uint8_t> sizes[k_rule_hotkeys];
    std::atomic<uint32_t> keys[k_rule_hotkeys][k_rule_keys];
};
rule_slot g_rule_slots[2];
std::atomic<uint8_t> g_rule_current{0};

// A reader's copy.
struct hold_back_rules {
    bool holds;
    bool device;
    size_t count;
    uint8_t sizes[k_rule_hotkeys];
    uint32_t keys[k_rule_hotkeys][k_rule_keys];
};

bool debug_keys(void) { return cli_args_get()->debug_keys != 0; }

// The reasons of the decision, logged only with "--debug-keys".
#define HOOKS_REASON(text)                                                     \
    do {                                                                       \
        if (debug_keys()) w_log_printf(W_LOG_POS_FMT "%s\n", W_LOG_POS, text); \
    } while (0)

const morvane_profile_settings_t* profile(void) {
    return &settings_v3_get_current_profile(self.settings)->settings;
}

bool is_open_mic(uint32_t mode) {
    return mode == MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT || mode == MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT;
}

const morvane_hotkey_t* find_containing(const std::vector<morvane_hotkey_t>& list, uint32_t key) {
    for (const morvane_hotkey_t& h : list)
        if (hotkey_v3_contains(&h, key)) return &h;
    return nullptr;
}

void publish(uint8_t down, uint8_t physical, uint8_t own_injected, uint8_t blocked, uint32_t key) {
    hook_event e = {down, physical, own_injected, blocked, key};
    self.io.publish(&e);
}

// The hook thread's only: publishes the rule's view of the kept settings.
void publish_rules(void) {
    uint8_t next = (uint8_t)(1 - g_rule_current.load(std::memory_order_relaxed));
    rule_slot& slot = g_rule_slots[next];
    slot.seq.fetch_add(1, std::memory_order_seq_cst);
    uint32_t mode = self.settings ? (uint32_t)profile()->activation_mode : 0;
    slot.holds.store(self.settings && (mode == MORVANE_ACTIVATION_MODE_AUTOMATIC || mode == MORVANE_ACTIVATION_MODE_TAP_PTT),
                     std::memory_order_relaxed);
    slot.device.store(self.settings && self.io.uses_input_device(self.settings), std::memory_order_relaxed);
    size_t n = std::min(self.ptt_keys.size(), k_rule_hotkeys);
    if (n < self.ptt_keys.size())
        w_log_printf(W_LOG_POS_FMT "WARN: %zu push-to-talk keys --> releases held back for the first %zu\n", W_LOG_POS,
                     self.ptt_keys.size(), n);
    slot.count.store((uint8_t)n, std::memory_order_relaxed);
    for (size_t h = 0; h < n; h++) {
        const morvane_hotkey_t& hk = self.ptt_keys[h];
        size_t keys = std::min<size_t>(hk.keys_count, k_rule_keys);
        slot.sizes[h].store((uint8_t)keys, std::memory_order_relaxed);
        for (size_t i = 0; i < keys; i++) slot.keys[h][i].store(hk.keys[i], std::memory_order_relaxed);
    }
    slot.seq.fetch_add(1, std::memory_order_release);
    g_rule_current.store(next, std::memory_order_release);
}

// A whole copy of the published rules; false when every try met a publication (then nothing is
// held back).
bool read_rules(hold_back_rules* out) {
    for (int t = 0; t < k_rule_read_tries; t++) {
        const rule_slot& slot = g_rule_slots[g_rule_current.load(std::memory_order_acquire)];
        uint32_t before = slot.seq.load(std::memory_order_acquire);
        if (before & 1) continue;
        out->holds = slot.holds.load(std::memory_order_relaxed) != 0;
        out->device = slot.device.load(std::memory_order_relaxed) != 0;
        out->count = std::min<size_t>(slot.count.load(std::memory_order_relaxed), k_rule_hotkeys);
        for (size_t h = 0; h < out->count; h++) {
            out->sizes[h] = (uint8_t)std::min<size_t>(slot.sizes[h].load(std::memory_order_relaxed), k_rule_keys);
            for (size_t i = 0; i < out->sizes[h]; i++) out->keys[h][i] = slot.keys[h][i].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.seq.load(std::memory_order_relaxed) == before) return true;
    }
    return false;
}

enum hold_back_answer { HOLD_BACK_NOT_HELD, HOLD_BACK_NO_ENGINE, HOLD_BACK_YES };

// Step 3 of the decision for a release in AUTOMATIC and TAP_PTT: the first push-to-talk hotkey
// that holds the released key and is held (the released key still counts as down, whatever
// order its transitions reached the key states in), and an engine to release it later.
hold_back_answer hold_back_release(uint32_t key, uint64_t now_ms) {
    hold_back_rules rules;
    if (!read_rules(&rules) || !rules.holds) return HOLD_BACK_NOT_HELD;
    bool held = false;
    for (size_t h = 0; h < rules.count && !held; h++) {
        morvane_hotkey_t hotkey = MORVANE_HOTKEY_INIT_ZERO;
        for (size_t i = 0; i < rules.sizes[h]; i++) hotkey_v3_add(&hotkey, rules.keys[h][i]);
        if (!hotkey_v3_contains(&hotkey, key)) continue;
        hotkey_v3_remove(&hotkey, key);
        held = hotkey_v3_is_empty(&hotkey) ||
               (rules.device ? self.io.hotkey_down_on_physical(&hotkey) : self.io.is_hotkey_pressed(&hotkey));
    }
    if (!held) return HOLD_BACK_NOT_HELD;
    // Held back, the release must come later from the voice monitor; with no monitor running
    // with a meter, nothing would ever release the key.
    return hooks_engine_can_release(now_ms) ? HOLD_BACK_YES : HOLD_BACK_NO_ENGINE;
}

// Steps 2 and 3 of the decision.
bool decide(const hooks_input* in, bool device, uint64_t now_ms) {
    const uint32_t key = in->key;
    if (find_containing(self.ptt_keys, key)) {
        if (!in->physical) {
            HOOKS_REASON("part of ptt key but not physical --> exit");
            return false;
        }
    } else if (!find_containing(self.extra_keys, key)) {
        HOOKS_REASON("not part of ptt key or extra key --> exit");
        return false;
    }
    if (!hooks_enabled.load()) {
        HOOKS_REASON("hook thread disabled --> exit");
        return false;
    }
    const morvane_profile_settings_t* ps = profile();
    const uint32_t mode = (uint32_t)ps->activation_mode;
    if (is_open_mic(mode)) {
        if (!ps->open_mic_to_ptt_consume_input) return false;
        HOOKS_REASON("om2ptt/tap with consume input --> block");
        return true;
    }
    if ((mode != MORVANE_ACTIVATION_MODE_AUTOMATIC && mode != MORVANE_ACTIVATION_MODE_TAP_PTT) || in->down) return false;

    // A release the grab held back was decided on its thread by the same rule.
    if (in->outcome != HOOKS_HELD_BACK) {
        hold_back_answer answer = hold_back_release(key, now_ms);
        if (answer == HOLD_BACK_NO_ENGINE)
            HOOKS_REASON("released key is part of active ptt key but no engine to release it --> exit");
        if (answer != HOLD_BACK_YES) return false;
        if (in->outcome != HOOKS_DECIDE) return true;  // the grab already settled it; no side effects
    }
    w_log_printf(W_LOG_POS_FMT "released key is part of active ptt key --> block & release all raw keys\n", W_LOG_POS);
    self.io.release_all_physical(key);
    if (device) {
        w_log_printf(W_LOG_POS_FMT "using raw input with device --> send physical release event to monitor\n", W_LOG_POS);
        publish(0, 1, 0, 0, key);
    }
    return true;
}

void rebuild_lists(void) {
    self.ptt_keys.clear();
    self.extra_keys.clear();
    if (!self.settings) return;
    const morvane_profile_settings_t* ps = profile();
    for (pb_size_t i = 0; i < ps->keys_count; i++) {
        const morvane_key_t* k = &ps->keys[i];
        if (k->which_variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG && k->variant.key_push_to_talk.has_key)
            self.ptt_keys.push_back(k->variant.key_push_to_talk.key);
        if (k->which_variant == MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG && k->variant.key_extra_trigger.has_key)
            self.extra_keys.push_back(k->variant.key_extra_trigger.key);
    }
}

// Key codes a grab can hold back: keyboard keys, and the mouse buttons the hooks see (middle and
// the two extra ones).
bool grabbable(uint32_t key, bool with_buttons) {
    if (key > 0xFF || key == 0) return false;
    if (x11_keymap_vk_is_mouse_button((uint16_t)key)) return with_buttons && key >= k_middle_button && key <= k_last_mouse_code;
    return true;
}

size_t add_plan(const std::vector<morvane_hotkey_t>& list, uint8_t mode, bool with_buttons, xi2_grab_key* out, size_t n,
                size_t max) {
    for (const morvane_hotkey_t& h : list) {
        for (pb_size_t i = 0; i < h.keys_count && n < max; i++)
            if (grabbable(h.keys[i], with_buttons)) out[n++] = xi2_grab_key{(uint16_t)h.keys[i], mode};
    }
    return n;
}

// Publish through the hook thread's socket; a failure is logged by the wrapper and the event lost.
void publish_on_socket(const hook_event* e) {
    if (!self.socket) return;
    byte_span parts[2] = {{(uint8_t*)HOOK_EVENT_TOPIC, 1}, {(uint8_t*)e, sizeof *e}};
    zmq_send_parts_logged(self.socket, parts, 2, 0, W_LOG_POS);
}

}  // namespace

hooks_io hooks_io_real(void) {
    hooks_io io = {};
    io.is_hotkey_pressed = hotkey_v3_is_pressed;
    io.hotkey_down_on_physical = keys_raw_hotkey_down_on_physical;
    io.release_all_physical = keys_raw_release_all_physical;
    io.raw_set_down = keys_raw_set_down;
    io.raw_is_physical = keys_raw_is_physical;
    io.is_vk_down = keys_is_vk_down;
    io.consume_own_event = keys_consume_own_event;
    io.uses_input_device = settings_v3_uses_input_device;
    io.publish = publish_on_socket;
    return io;
}

void hooks_engine_alive(uint64_t now_ms) { g_engine_alive_ms.store(now_ms ? now_ms : 1); }

bool hooks_engine_can_release(uint64_t now_ms) {
    uint64_t at = g_engine_alive_ms.load();
    return at != 0 && (now_ms < at || now_ms - at <= HOOKS_ENGINE_ALIVE_MS);
}

void hooks_engine_gone(void) { g_engine_alive_ms.store(0); }

uint64_t hooks_engine_alive_at(void) { return g_engine_alive_ms.load(); }

void hooks_init(const hooks_io* io) {
    self.io = *io;
}

void hooks_deinit(void) {
    settings_v3_free(self.settings);
    self.settings = nullptr;
    self.ptt_keys.clear();
    self.extra_keys.clear();
    publish_rules();
}

void hooks_set_socket(void* socket) { self.socket = socket; }

bool hooks_on_vk(const hooks_input* in, uint64_t now_ms) {
    if (!self.settings) {
        w_log_printf(W_LOG_POS_FMT "WARN: no settings\n", W_LOG_POS);
        return in->outcome == HOOKS_SWALLOWED;
    }
    if (debug_keys()) {
        w_log_printf(W_LOG_POS_FMT "%s %s (%s)\n", W_LOG_POS, key_names_vk_to_name(in->key), in->down ? "DOWN" : "UP",
                     in->physical ? "physical" : "virtual");
    }
    const bool device = self.io.uses_input_device(self.settings);
    bool block = decide(in, device, now_ms);
    // What really happened: only an event not delivered yet follows the decision.
    if (in->outcome != HOOKS_DECIDE) block = in->outcome == HOOKS_SWALLOWED || in->outcome == HOOKS_HELD_BACK;
    if (block) HOOKS_REASON("--> BLOCKED");

    uint8_t physical = 0;
    if (in->physical && !device) {
        physical = 1;
    } else if (in->physical) {
        bool d = self.io.is_vk_down(in->key) != 0;
        bool c = self.io.consume_own_event(in->key, in->down);
        physical = d == (in->down != 0) ? (!in->down && !c) : !c;
    }
    publish(in->down, physical, in->own_injected, block ? 1 : 0, in->key);
    if (physical && (block || (!self.settings->show_active_input && !device))) hooks_physical_input_seen.store(1);
    return block;
}

void set_raw_key_state(uint64_t device, uint32_t key, uint8_t down) {
    self.io.raw_set_down(device, key, down);
    if (device && !down) self.io.raw_set_down(0, key, 0);
    if (!cli_args_get()->raw_input) return;
    uint8_t physical = self.io.raw_is_physical(device);
    publish(down, physical, 0, 0, key);
    if (physical) hooks_physical_input_seen.store(1);
}

bool on_configure_settings(morvane_settings_t* settings) {
    w_log_printf(W_LOG_POS_FMT "settings %p\n", W_LOG_POS, (void*)settings);
    if (self.settings && settings_v3_equal(settings, self.settings)) {
        w_log_printf(W_LOG_POS_FMT "settings not changed --> skip\n", W_LOG_POS);
        settings_v3_free(settings);
        return false;
    }
    settings_v3_free(self.settings);
    self.settings = settings;
    rebuild_lists();
    publish_rules();
    return true;
}

bool hooks_hold_back_release(uint16_t key, uint64_t now_ms) {
    return hooks_enabled.load() && hold_back_release(key, now_ms) == HOLD_BACK_YES;
}

bool hooks_hold_back_for_grab(void*, uint16_t key, uint64_t now_ms) { return hooks_hold_back_release(key, now_ms); }

const morvane_settings_t* hooks_settings(void) { return self.settings; }

bool hooks_raw_input_wanted(void) {
    return self.settings && (self.settings->show_active_input || self.io.uses_input_device(self.settings));
}

size_t hooks_grab_plan(uint64_t now_ms, xi2_grab_key* out, size_t max) {
    if (!self.settings || !hooks_enabled.load()) return 0;
    const morvane_profile_settings_t* ps = profile();
    const uint32_t mode = (uint32_t)ps->activation_mode;
    if (is_open_mic(mode)) {
        if (!ps->open_mic_to_ptt_consume_input) return 0;
        size_t n = add_plan(self.ptt_keys, XI2_GRAB_SWALLOW, true, out, 0, max);
        return add_plan(self.extra_keys, XI2_GRAB_SWALLOW_ALL, true, out, n, max);
    }
    if ((mode == MORVANE_ACTIVATION_MODE_AUTOMATIC || mode == MORVANE_ACTIVATION_MODE_TAP_PTT) &&
        hooks_engine_can_release(now_ms))
        return add_plan(self.ptt_keys, XI2_GRAB_SUBSTITUTE, false, out, 0, max);
    return 0;
}

size_t hooks_releasable_keys(const morvane_settings_t* settings, uint16_t* out, size_t max) {
    size_t n = 0;
    if (!settings) return 0;
    for (pb_size_t p = 0; p < settings->profiles_count; p++) {
        const morvane_profile_settings_t* ps = &settings->profiles[p].settings;
        for (pb_size_t i = 0; i < ps->keys_count; i++) {
            const morvane_key_t* k = &ps->keys[i];
            if (k->which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG || !k->variant.key_push_to_talk.has_key) continue;
            const morvane_hotkey_t* h = &k->variant.key_push_to_talk.key;
            for (pb_size_t j = 0; j < h->keys_count && n < max; j++) {
                uint32_t key = h->keys[j];
                if (key == 0 || key > 0xFF) continue;
                bool seen = false;
                for (size_t x = 0; x < n && !seen; x++) seen = out[x] == key;
                if (!seen) out[n++] = (uint16_t)key;
            }
        }
    }
    return n;
}
