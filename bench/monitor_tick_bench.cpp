// Cost of one monitor tick with 20 key groups (each with a push-to-talk, a push-to-mute, a
// toggle-mute and a secondary key, plus the ten plain keys), the outside world replaced by
// recorders that only count. Three loads: silence with nothing held; steady speech with keys
// held; a level that crosses the threshold every 20 ticks, so that states change, events carry
// fresh arrays and keys go down and up. Each is printed as ticks per second and p50 / p99 of one
// tick, beside a floor measured in the same run: the cost of reading the clock around nothing.
//
// Run by hand: build/bench/monitor_tick_bench [ticks per load, default 200000]
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/xmalloc.h"
#include "engine/monitor.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/w_log.h"

namespace {

constexpr size_t GROUPS = 20;

// What the recorders stand in for: the level, and the keys the engine holds (as the system
// would see them).
struct world {
    float level = 0;
    uint64_t calls = 0;
    std::vector<uint8_t> down = std::vector<uint8_t>(KEY_CODE_COUNT);
};

void set_keys(monitor_engine* m, const morvane_hotkey_t* h, uint8_t down);

world& of(monitor_engine* m) { return *static_cast<world*>(m->io.user); }

monitor_io counting_io(world* w) {
    monitor_io io{};
    io.user = w;
    io.get_peak = [](monitor_engine* m) { return of(m).level; };
    io.get_capture_peak = [](monitor_engine* m) { return of(m).level; };
    io.is_muted = [](monitor_engine*) { return false; };
    io.set_muted = [](monitor_engine* m, bool) { of(m).calls++; };
    io.send_hotkey_down = [](monitor_engine* m, const morvane_hotkey_t* h) { set_keys(m, h, 1); };
    io.send_hotkey_up = [](monitor_engine* m, const morvane_hotkey_t* h) { set_keys(m, h, 0); };
    io.refresh_device = [](monitor_engine* m) { of(m).calls++; };
    io.uses_input_device = [](monitor_engine*) { return false; };
    io.is_hotkey_pressed = [](monitor_engine* m, const morvane_hotkey_t* h) {
        return hotkey_v3_is_pressed_in(h, of(m).down.data());
    };
    io.play_sound = [](monitor_engine* m, uint32_t) { of(m).calls++; };
    io.send_event = [](monitor_engine* m, const monitor_event* e, bool) {
        if (e->kind == MONITOR_EVENT_activity_state_changed) xfree(e->payload.activity.states);
        of(m).calls++;
        return true;
    };
    io.count = [](monitor_engine* m, monitor_stat) { of(m).calls++; };
    return io;
}

void set_keys(monitor_engine* m, const morvane_hotkey_t* h, uint8_t down) {
    for (pb_size_t i = 0; i < h->keys_count; i++) of(m).down[h->keys[i] & 0xFFFF] = down;
    of(m).calls++;
}

void add_key(morvane_profile_settings_t* ps, pb_size_t variant, uint64_t group_id, uint32_t vk) {
    morvane_key_t key = MORVANE_KEY_INIT_ZERO;
    key.which_variant = variant;
    if (variant >= MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) {
        *morvane_key_get_key_group_id(&key) = group_id;
        *morvane_key_get_has_key(&key) = true;
    }
    hotkey_v3_add(morvane_key_get_hotkey(&key), 0xA2);  // LCTRL
    hotkey_v3_add(morvane_key_get_hotkey(&key), vk);
    morvane_keys_append(ps, &key);
}

morvane_settings_t* profile_with_groups(void) {
    morvane_settings_t* s = settings_v3_new_defaults_v11();
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    ps->activation_mode = MORVANE_ACTIVATION_MODE_AUTOMATIC;
    ps->threshold = 0.5;
    ps->release_delay_ms = 50;
    for (uint64_t g = 0; g < GROUPS; g++) {
        add_key(ps, MORVANE_KEY_KEY_PUSH_TO_TALK_TAG, g, 0x41 + (uint32_t)g);  // LCTRL-A ...
        add_key(ps, MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG, g, 0x70 + (uint32_t)g);  // LCTRL-F1 ...
        add_key(ps, MORVANE_KEY_KEY_TOGGLE_MUTE_TAG, g, 0x30 + (uint32_t)(g % 10));
        add_key(ps, MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, g, 0x60 + (uint32_t)(g % 10));
    }
    for (pb_size_t v = MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG; v <= MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG; v++)
        add_key(ps, v, 0, 0xBA + v);
    return s;
}

double percentile(std::vector<double>& v, double p) {
    size_t i = std::min(v.size() - 1, (size_t)(p * (double)v.size()));
    std::nth_element(v.begin(), v.begin() + (long)i, v.end());
    return v[i];
}

using clock_type = std::chrono::steady_clock;

double us_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

enum load { SILENCE, SPEECH, TRANSITIONS };

void run(const char* name, load kind, size_t ticks) {
    world w;
    monitor_io io = counting_io(&w);
    monitor_engine* m = monitor_new(profile_with_groups(), &io);
    m->meter = reinterpret_cast<meter*>(&w);  // never read: the level comes from the recorder
    if (kind == SPEECH) {
        // LCTRL held: every hotkey test reads past its first key.
        hook_event e{1, 1, 0, 0, 0xA2};
        monitor_receive_hook_event(m, &e);
    }

    std::vector<double> tick_us(ticks), floor_us(ticks);
    uint64_t now = 1000000;
    auto start = clock_type::now();
    for (size_t i = 0; i < ticks; i++) {
        now += MONITOR_TICK_INTERVAL_MS;
        w.level = kind == SILENCE ? 0.0f : kind == SPEECH ? 0.9f : ((i / 20) % 2 ? 0.9f : 0.0f);
        auto a = clock_type::now();
        monitor_tick(m, false, now);
        auto b = clock_type::now();
        auto c = clock_type::now();
        floor_us[i] = us_between(b, c);
        tick_us[i] = us_between(a, b);
    }
    double total_s = std::chrono::duration<double>(clock_type::now() - start).count();
    monitor_free(m);

    double t50 = percentile(tick_us, 0.50), t99 = percentile(tick_us, 0.99);
    double f50 = percentile(floor_us, 0.50), f99 = percentile(floor_us, 0.99);
    printf("%-12s %10.0f ticks/s   tick p50 %7.2f us  p99 %7.2f us   floor p50 %5.2f us  p99 %5.2f us   (%llu calls out)\n",
           name, (double)ticks / total_s, t50, t99, f50, f99, (unsigned long long)w.calls);
}

}  // namespace

int main(int argc, char** argv) {
    size_t ticks = argc > 1 ? (size_t)std::strtoull(argv[1], nullptr, 10) : 200000;
    if (ticks == 0) ticks = 1;
    // Log lines go to a writer that drops them, as the program's log writer takes them off the
    // monitor thread.
    void* ctx = zmq_ctx_new();
    w_log_impl_init(ctx, "");
    printf("monitor_tick, %zu key groups, %zu ticks per load (target: p99 under 20 us)\n", GROUPS, ticks);
    run("silence", SILENCE, ticks);
    run("speech", SPEECH, ticks);
    run("transitions", TRANSITIONS, ticks);
    w_log_impl_deinit();
    zmq_ctx_term(ctx);
    return 0;
}
