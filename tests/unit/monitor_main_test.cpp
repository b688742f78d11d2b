// The voice monitor's thread and its client over real in-process sockets: the record layouts on
// the wire, what happens before the first configure, configure requests, commands and hook
// events, and every way the thread ends. The rig of tests/support/monitor_rig.h stands in for
// the meter, the keys and the sounds; the test plays main (the pair socket, the client) and the
// hook thread (the publisher). Waits are bounded; nothing waits for a decision by sleeping.
#include "engine/hooks.h"
#include "engine/monitor_main.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/monitor_client.h"
#include "engine/monitor_event_queue.h"
#include "tests/support/monitor_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        uint8_t b = static_cast<const uint8_t*>(data)[i];
        if (i && i % 4 == 0) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A one-group profile on the microphone "mic": F1 in the given mode.
Profile one_group(uint32_t mode) {
    Profile p = mic_profile(mode);
    p.group("F1");
    return p;
}

// Whether the condition holds within 3 s.
bool wait_until(const std::function<bool()>& condition) {
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The last entries of a trace.
std::string tail(const std::vector<std::string>& trace, size_t n) {
    return join(std::vector<std::string>(trace.end() - std::min(n, trace.size()), trace.end()), "; ");
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The monitor thread on a context of its own, with main's pair socket, a client and the hook
// thread's publisher.
struct Thread {
    Rig rig;
    void* ctx = zmq_ctx_new();
    void* main_pair = nullptr;
    void* hook_pub = nullptr;
    monitor_client* client = nullptr;
    bool running = false;

    Thread() {
        rig.endpoints = {"mic"};
        rig.make_wake();  // the meter wakes the thread as a real one does
    }
    void spawn() {
        monitor_io io = rig.io();
        monitor_main_spawn_with(ctx, &io, nullptr);
        running = true;
        main_pair = zmq_socket(ctx, ZMQ_PAIR);
        ASSERT_EQ(zmq_connect(main_pair, MONITOR_PAIR_ENDPOINT), 0);
        client = monitor_client_create(ctx);
    }
    ~Thread() {
        if (running) {
            EXPECT_TRUE(monitor_main_kill());
        }
        monitor_client_free(client);
        // Events still queued carry states arrays that are ours.
        while (auto e = event(0)) describe_event(*e, false);
        for (void* s : {main_pair, hook_pub})
            if (s) zmq_close(s);
        zmq_ctx_term(ctx);
    }

    // The next event within the time, if any.
    std::optional<monitor_event> event(int timeout_ms) {
        if (!main_pair) return std::nullopt;
        zmq_pollitem_t item{main_pair, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeout_ms) <= 0) return std::nullopt;
        monitor_event e;
        if (zmq_recv(main_pair, &e, sizeof e, 0) != (int)sizeof e) return std::nullopt;
        return e;
    }
    // Events (levels left out) until one equal to `want` came, at most 3 s. Returns them all.
    std::vector<std::string> events_until(const std::string& want) {
        std::vector<std::string> seen;
        auto deadline = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < deadline) {
            auto e = event(20);
            if (!e) continue;
            std::string line = describe_event(*e, false);
            if (line.empty()) continue;
            seen.push_back(line);
            if (line == want) break;
        }
        return seen;
    }
    // Trace entries until one equal to `want` came, at most 3 s.
    std::vector<std::string> trace_until(const std::string& want) {
        std::vector<std::string> seen;
        auto deadline = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < deadline) {
            for (const std::string& t : rig.take()) {
                seen.push_back(t);
                if (t == want) return seen;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return seen;
    }
    // Running on a one-group voice-activity profile, speech on: the engine holds F1.
    void hold_f1() {
        rig.set_level(0.9f);
        spawn();
        Profile p = one_group(MORVANE_ACTIVATION_MODE_AUTOMATIC);
        monitor_client_configure(client, p.s.get());
        ASSERT_TRUE(contains(trace_until("down F1"), "down F1"));
    }
    void command(const monitor_command& c) { ASSERT_EQ(zmq_send(main_pair, &c, sizeof c, 0), (int)sizeof c); }
    void command_levels(bool wanted) {
        monitor_command c{};
        c.kind = MONITOR_COMMAND_levels_wanted;
        c.payload.levels_wanted.wanted = wanted ? 1 : 0;
        command(c);
    }
    void hook(uint32_t key, bool down) {
        if (!hook_pub) {
            hook_pub = zmq_socket(ctx, ZMQ_PUB);
            ASSERT_EQ(zmq_bind(hook_pub, MONITOR_HOOK_ENDPOINT), 0);
        }
        hook_event e{(uint8_t)down, 1, 0, 0, key};
        zmq_send(hook_pub, HOOK_EVENT_TOPIC, 1, ZMQ_SNDMORE);
        zmq_send(hook_pub, &e, sizeof e, 0);
    }
};

// ---- Records on the wire --------------------------------------------------------------------

TEST(MonitorRecords, RequestsOfTheClientAndAnEventByteForByte) {
    void* ctx = zmq_ctx_new();
    void* monitor_side = zmq_socket(ctx, ZMQ_PAIR);
    ASSERT_EQ(zmq_bind(monitor_side, MONITOR_REQUEST_ENDPOINT), 0);
    monitor_client* client = monitor_client_create(ctx);
    auto next = [&] {
        monitor_request r;
        EXPECT_EQ(zmq_recv(monitor_side, &r, sizeof r, 0), 16);
        return r;
    };

    EXPECT_FALSE(monitor_client_is_enabled(client));
    monitor_client_set_enabled(client, true);
    monitor_request r = next();
    EXPECT_EQ(hex(&r, 16), "00000000 00000000 01000000 00000000");
    EXPECT_TRUE(monitor_client_is_enabled(client));

    Profile p = one_group(MORVANE_ACTIVATION_MODE_MANUAL);
    monitor_client_configure(client, p.s.get());
    r = next();
    EXPECT_EQ(hex(&r, 8), "01000000 00000000");
    ASSERT_NE(r.arg.config, nullptr);
    EXPECT_NE(r.arg.config, p.s.get());  // a copy, now the receiver's
    EXPECT_TRUE(settings_v3_equal(r.arg.config, p.s.get()));
    settings_v3_free(r.arg.config);

    monitor_client_send_ptt_up(client);
    r = next();
    EXPECT_EQ(hex(&r, 16), "02000000 00000000 00000000 00000000");

    monitor_client_free(client);
    zmq_close(monitor_side);
    zmq_ctx_term(ctx);

    monitor_event e{};
    e.kind = MONITOR_EVENT_toggle_mute_changed;
    e.payload.toggle_mute.key_group = 3;
    e.payload.toggle_mute.on = 1;
    EXPECT_EQ(hex(&e, 24), "05000000 00000000 03000000 00000000 01000000 00000000");
    monitor_command c{};
    c.kind = MONITOR_COMMAND_set_activation_mode;
    c.payload.set_activation_mode.modes[0] = MORVANE_ACTIVATION_MODE_MANUAL;
    c.payload.set_activation_mode.modes[19] = MORVANE_ACTIVATION_MODE_TAP_PTT;
    c.count = 2;
    EXPECT_EQ(hex(&c, 12), "04000000 00000000 02000000");
    EXPECT_EQ(hex(reinterpret_cast<uint8_t*>(&c) + 84, 12), "01000000 02000000 00000000");
}

// ---- Before the first configure -------------------------------------------------------------

TEST(MonitorThread, NothingBeforeTheFirstConfigureHasALaterEffect) {
    Thread t;
    t.spawn();
    monitor_client_set_enabled(t.client, false);  // ignored: no config yet
    monitor_command c{};
    c.kind = MONITOR_COMMAND_toggle_mute_global;  // dropped
    t.command(c);
    c.kind = MONITOR_COMMAND_key_group_states;  // dropped with its array
    c.payload.key_group_states.states = static_cast<uint8_t*>(xcalloc(1, 2));
    c.payload.key_group_states.count = 1;
    t.command(c);
    // The thread must take both before the configure arrives (in the same turn a command would
    // reach the new monitor): nothing shows that it did, so give it ample time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    t.rig.set_level(0.9f);
    Profile p = one_group(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    monitor_client_configure(t.client, p.s.get());
    std::vector<std::string> trace = t.trace_until("down F1");  // enabled
    EXPECT_TRUE(contains(trace, "down F1")) << join(trace, "; ");
    std::vector<std::string> events = t.events_until("states active [active]");
    EXPECT_EQ(join(events, "; "), "states active [active]");  // no toggle_global
}

// The request drain never waits: a kill right after a request, before any configure, ends the
// thread at once.
TEST(MonitorThread, AKillBeforeTheFirstConfigureEndsTheThreadAtOnce) {
    Thread t;
    t.spawn();
    monitor_client_set_enabled(t.client, true);
    auto start = Clock::now();
    EXPECT_TRUE(monitor_main_kill());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(MONITOR_KILL_WAIT_MS));
    t.running = false;
}

// ---- Configure ------------------------------------------------------------------------------

TEST(MonitorThread, TwoConfiguresInOnePollApplyInOrderBeforeTheTick) {
    Thread t;
    std::promise<void> second_sent;
    std::shared_future<void> gate = second_sent.get_future().share();
    t.rig.on_meter_open = [gate] { gate.wait(); };  // holds the first configure inside the drain
    t.rig.set_level(0.9f);
    t.spawn();
    Profile a = one_group(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    Profile b = one_group(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    b.group("F2");
    monitor_client_configure(t.client, a.s.get());
    monitor_client_configure(t.client, b.s.get());
    second_sent.set_value();
    // The first tick already runs on two groups.
    std::vector<std::string> events = t.events_until("states active [active active]");
    EXPECT_EQ(join(events, "; "), "states active [active inactive]; states active [active active]");
    EXPECT_EQ(entries_starting(t.trace_until("down F2"), "meter_open"), "meter_open mic");
}

TEST(MonitorThread, ANullConfigureKeepsNoConfigAndLeavesTheMonitorAsItWas) {
    Thread t;
    t.spawn();
    monitor_client_configure(t.client, nullptr);
    monitor_client_set_enabled(t.client, true);  // still no config: ignored
    Profile p = one_group(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    monitor_client_configure(t.client, p.s.get());
    // The first monitor comes from the third request.
    EXPECT_EQ(join(t.trace_until("meter_open mic"), "; "), "route VIRTUAL; meter_open mic");
    monitor_client_configure(t.client, nullptr);
    t.rig.set_level(0.9f);
    EXPECT_TRUE(contains(t.trace_until("down F1"), "down F1"));  // still running
}

// ---- Input ----------------------------------------------------------------------------------

TEST(MonitorThread, HookEventsAndCommandsReachTheMonitor) {
    Thread t;
    t.spawn();
    Profile p = one_group(MORVANE_ACTIVATION_MODE_MANUAL);
    monitor_client_configure(t.client, p.s.get());
    t.trace_until("meter_open mic");
    // A subscription reaches a publisher shortly after it binds: repeat the press until seen.
    auto deadline = Clock::now() + std::chrono::seconds(3);
    std::vector<std::string> events;
    while (!contains(events, "states active [active]") && Clock::now() < deadline) {
        t.hook(0x70, true);
        auto e = t.event(20);
        if (e) events.push_back(describe_event(*e, false));
    }
    EXPECT_TRUE(contains(events, "states active [active]"));
    t.hook(0x70, false);
    EXPECT_TRUE(contains(t.events_until("states inactive [inactive]"), "states inactive [inactive]"));

    monitor_command c{};
    c.kind = MONITOR_COMMAND_toggle_mute_global;
    t.command(c);
    EXPECT_TRUE(contains(t.events_until("toggle_global 1"), "toggle_global 1"));
}

// Once configured, levels flow without input to a main that reads them; without a reader and in
// silence the thread takes no step at all until an input comes.
TEST(MonitorThread, LevelsFlowToAReaderAndAnIdleEngineTakesNoSteps) {
    Thread t;
    t.spawn();
    Profile p = one_group(MORVANE_ACTIVATION_MODE_MANUAL);
    monitor_client_configure(t.client, p.s.get());
    t.trace_until("meter_open mic");
    auto steps_in = [&](int ms) {
        int before = t.rig.mute_reads.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return t.rig.mute_reads.load() - before;
    };
    // Settled (the first steps after the configure are behind), nothing is due.
    for (auto deadline = Clock::now() + std::chrono::seconds(3); steps_in(100) > 0 && Clock::now() < deadline;) {
    }
    EXPECT_EQ(steps_in(300), 0);
    // A level over the threshold wakes it through the meter's wake-up and brings the steps back.
    int before = t.rig.mute_reads.load();
    t.rig.set_level(0.9f);
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (t.rig.mute_reads.load() < before + 10 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(t.rig.mute_reads.load(), before + 10);
    // A reader gets the level once while it stays, and the engine sleeps; a level that moves,
    // up or down, wakes it and goes to the reader.
    t.rig.set_level(0.05f);
    t.command_levels(true);
    auto levels_in = [&](int ms) {
        std::vector<double> levels;
        for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
            auto e = t.event(20);
            if (!e) continue;
            if (e->kind == MONITOR_EVENT_current_value_changed) levels.push_back(e->payload.current_value.level);
            else describe_event(*e, false);
        }
        return levels;
    };
    auto settle = [&] {
        for (auto deadline = Clock::now() + std::chrono::seconds(3); steps_in(100) > 0 && Clock::now() < deadline;) {
        }
    };
    std::vector<double> first = levels_in(400);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), 0.05f);
    settle();
    EXPECT_EQ(levels_in(300), std::vector<double>{});
    // Only the look for a source gone quiet without packets, four times a second.
    EXPECT_LE(steps_in(1000), 6);
    for (float to : {0.04f, 0.06f, 0.0f, 0.02f}) {
        SCOPED_TRACE(to);
        t.rig.set_level(to);
        std::vector<double> got = levels_in(300);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), to);
        settle();
        EXPECT_EQ(levels_in(100), std::vector<double>{});
    }
}

// ---- A main thread that lags ----------------------------------------------------------------

monitor_event mute_event(uint8_t muted) {
    monitor_event e{};
    e.kind = MONITOR_EVENT_global_mute_changed;
    e.payload.global_mute.muted = muted;
    return e;
}
monitor_event toggle_event(uint64_t group, uint8_t on) {
    monitor_event e{};
    e.kind = MONITOR_EVENT_toggle_mute_changed;
    e.payload.toggle_mute.key_group = group;
    e.payload.toggle_mute.on = on;
    return e;
}
monitor_event states_event(uint32_t state) {
    monitor_event e{};
    e.kind = MONITOR_EVENT_activity_state_changed;
    e.payload.activity.combined = state;
    e.payload.activity.count = 1;
    e.payload.activity.states = static_cast<uint32_t*>(xmalloc(sizeof(uint32_t)));
    e.payload.activity.states[0] = state;
    return e;
}

// What waits for main keeps the newest value of each kind (of each group for a toggle mute), in
// the order the kinds first waited; a flush stops at the first event main does not take.
TEST(MonitorEventQueue, KeepsTheNewestOfEachKindInOrderUntilMainTakesThem) {
    monitor_event_queue q;
    for (const monitor_event& e : {mute_event(1), toggle_event(0, 1), states_event(MORVANE_KEY_GROUP_STATE_ACTIVE), toggle_event(1, 1),
                                   mute_event(0), toggle_event(0, 0), states_event(MORVANE_KEY_GROUP_STATE_INACTIVE)})
        monitor_event_queue_put(&q, e);  // the replaced activity array is freed
    struct sink {
        std::vector<std::string> got;
        size_t room;
    } main_side{{}, 2};
    auto take = [](void* ctx, const monitor_event& e) {
        auto* s = static_cast<sink*>(ctx);
        if (s->room == 0) return false;
        s->room--;
        s->got.push_back(describe_event(e, false));
        return true;
    };
    EXPECT_FALSE(monitor_event_queue_flush(&q, take, &main_side));
    EXPECT_EQ(join(main_side.got, "; "), "muted 0; toggle[0] 0");
    main_side.room = 10;
    EXPECT_TRUE(monitor_event_queue_flush(&q, take, &main_side));
    EXPECT_EQ(join(main_side.got, "; "), "muted 0; toggle[0] 0; states inactive [inactive]; toggle[1] 1");
    EXPECT_TRUE(monitor_event_queue_empty(&q));

    monitor_event_queue_put(&q, states_event(MORVANE_KEY_GROUP_STATE_ACTIVE));
    monitor_event_queue_clear(&q);  // frees the array still waiting
    EXPECT_TRUE(monitor_event_queue_empty(&q));
}

// Main stops reading while the engine holds F1 and a burst of commands fills main's queue with
// events. The engine goes on stepping without waiting for main: the speech ends and the key comes
// up on time. Once main reads again it gets the newest value of every state: none is lost.
TEST(MonitorThread, AMainThatStopsReadingNeitherHoldsUpTheEngineNorLosesAState) {
    Thread t;
    t.hold_f1();
    constexpr int kToggles = 1501;  // with their levels, more events than main's queue holds
    monitor_command c{};
    c.kind = MONITOR_COMMAND_toggle_mute_global;
    for (int i = 0; i < kToggles; i++) t.command(c);
    // Every command taken (each sounds), while main still reads nothing.
    int sounds = 0;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (sounds < kToggles && Clock::now() < deadline) {
        for (const std::string& line : t.rig.take())
            if (line.rfind("sfx toggle_mute_global_o", 0) == 0) sounds++;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(sounds, kToggles);
    // The global toggle mute is now on, which ends the group's activity: F1 is up.
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::recursive_mutex> lock(t.rig.mu);
        return t.rig.engine_down.empty();
    }));

    // Main reads again: the last global toggle mute and activity states are the newest ones.
    // (Levels go on coming: read until no other event came for 300 ms.)
    std::string last_toggle, last_states;
    auto quiet_since = Clock::now();
    while (Clock::now() - quiet_since < std::chrono::milliseconds(300)) {
        auto e = t.event(20);
        if (!e) continue;
        std::string line = describe_event(*e, false);
        if (line.empty()) continue;
        quiet_since = Clock::now();
        if (line.rfind("toggle_global", 0) == 0) last_toggle = line;
        if (line.rfind("states", 0) == 0) last_states = line;
    }
    EXPECT_EQ(last_toggle, "toggle_global 1");
    EXPECT_EQ(last_states, "states inactive [inactive]");
}

// ---- The end --------------------------------------------------------------------------------

// The hooks hold back a push-to-talk release only while a running engine with a meter reports
// itself alive; once the thread ends they stop at once.
TEST(MonitorThread, TheHooksKnowWhetherAnEngineWillReleaseTheKey) {
    hooks_engine_gone();
    Thread t;
    t.hold_f1();
    // Told at the top of the engine's next turn after the step that pressed the key.
    EXPECT_TRUE(wait_until([] { return hooks_engine_can_release(get_ticks_ms()); }));
    EXPECT_TRUE(monitor_main_kill());
    t.running = false;
    EXPECT_FALSE(hooks_engine_can_release(get_ticks_ms()));
}

// A configure that opens a meter waits for the sound server (several hundred milliseconds on a
// busy machine): the hooks go on holding a release back for the engine meanwhile (they once let
// the key go after 250 ms, while speech held it), and the engine is alive again after it.
TEST(MonitorThread, TheHooksWaitForTheEngineThroughASlowMeterOpen) {
    hooks_engine_gone();
    Thread t;
    t.hold_f1();
    ASSERT_TRUE(wait_until([] { return hooks_engine_can_release(get_ticks_ms()); }));
    std::atomic<int> during{-1};
    t.rig.on_meter_open = [&during] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        during = hooks_engine_can_release(get_ticks_ms()) ? 1 : 0;
    };
    Profile p = one_group(MORVANE_ACTIVATION_MODE_AUTOMATIC);
    p.ps->meter_type = MORVANE_METER_TYPE_PEAK_VALUE_API;  // another meter opens
    monitor_client_configure(t.client, p.s.get());
    ASSERT_TRUE(contains(t.trace_until("meter_close"), "meter_close"));
    EXPECT_EQ(during.load(), 1) << "the hooks took the engine for gone while it opened a meter";
    EXPECT_TRUE(wait_until([] { return hooks_engine_can_release(get_ticks_ms()); }));
    EXPECT_FALSE(contains(t.rig.take(), "up F1"));
}

TEST(MonitorThread, TheKillReleasesTheKeysAndUnmutes) {
    Thread t;
    t.hold_f1();
    EXPECT_TRUE(monitor_main_kill());
    t.running = false;
    EXPECT_EQ(tail(t.rig.take(), 3), "up F1; set_muted 0; meter_close");  // and no tick after it
}

// A failing socket (here: the context shut down under the thread) ends the thread the same way.
TEST(MonitorThread, ASocketFailureEndsTheThreadWithTheKeysReleased) {
    Thread t;
    t.hold_f1();
    // Main reads what was sent before the failure: once the context is shut down, nothing queued
    // can be read, and the states arrays of queued events could not be freed any more.
    while (auto e = t.event(0)) describe_event(*e, false);
    testing::internal::CaptureStdout();
    zmq_ctx_shutdown(t.ctx);
    // Killed at once, while the thread is still on its way out: the kill makes no socket on the
    // shut-down context and only waits.
    EXPECT_TRUE(monitor_main_kill());
    t.running = false;
    EXPECT_EQ(tail(t.rig.take(), 3), "up F1; set_muted 0; meter_close");
    std::string logs = testing::internal::GetCapturedStdout();
    EXPECT_NE(logs.find("[monitor_main] context terminated --> exiting"), std::string::npos) << logs;
}

}  // namespace
