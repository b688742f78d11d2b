// The main loop's turns with the test's own clock, on real sockets: TCP clients of the IPC
// endpoint, the settings window's channel and a stand-in for the voice monitor. What a new
// client is sent (byte for byte), the messages clients send, the merge of what they hold, the
// monitor's events and the per-turn steps.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "foundation/level_display.h"
#include "tests/support/main_rig.h"

using namespace main_test;

TEST(main_loop, a_new_client_gets_the_full_state_in_order) {
    for (size_t groups : {1, 3}) {
        SCOPED_TRACE(groups);
        rig r(groups);
        // Group 1's toggle mute is on (when the profile has it).
        g_main.toggle_mute_states[1] = 1;
        tcp::client conn("127.0.0.1", std::stoi(r.addr.substr(r.addr.rfind(':') + 1)));
        ASSERT_GE(conn.fd, 0);
        ASSERT_TRUE(r.turn_until([&] { return r.stream_clients() == 1; }));

        bytes activity = {0x12, (uint8_t)groups};
        activity.insert(activity.end(), groups, 0x00);  // every group INACTIVE, packed
        morvane_ipc_message_t settings = member(MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG);
        settings.message.settings_changed.has_settings = true;
        settings.message.settings_changed.settings = *g_main.settings;
        bytes toggles = delimited({0x82, 0x02, 0x00});  // group 0: off (nothing written)
        for (size_t i = 1; i < groups; i++) {
            bytes inner = {0x08, (uint8_t)i};  // key_group_index; toggle_mute only when on
            if (i == 1) inner.insert(inner.end(), {0x10, 0x01});
            toggles = cat({toggles, delimited(cat({{0x82, 0x02, (uint8_t)inner.size()}, inner}))});
        }
        bytes expected = cat({
            // server_hello {7, 6000001, first start}
            delimited({0xBA, 0x01, 0x09, 0x08, 0x07, 0x10, 0x81, 0x9B, 0xEE, 0x02, 0x18, 0x01}),
            delimited(cat({{0x0A, (uint8_t)activity.size()}, activity})),
            encoded(settings),
            delimited({0x12, 0x00}),        // global_mute_changed {false}
            delimited({0xCA, 0x01, 0x00}),  // app_enabled_state_changed {ENABLED}
            delimited({0xFA, 0x01, 0x00}),  // toggle_mute_global_changed {false}
            toggles,
            delimited({0xD2, 0x02, 0x00}),  // mic_inactive_changed {false}
            delimited({0xAA, 0x02, 0x00}),  // faker_input_available {false}
            delimited({0x42, 0x00}),        // dorvik_disconnected
        });
        EXPECT_EQ(conn.read(expected.size(), 2000), expected);
        EXPECT_TRUE(conn.read(1, 100).empty()) << "nothing more";
    }
}

TEST(main_loop, a_client_that_connects_and_closes_is_greeted_forgotten_and_lets_go) {
    rig r;
    testing::internal::CaptureStdout();
    {
        tcp::client conn("127.0.0.1", std::stoi(r.addr.substr(r.addr.rfind(':') + 1)));
        ASSERT_TRUE(r.turn_until([&] { return r.stream_clients() == 1; }));
        EXPECT_FALSE(conn.read(3, 2000).empty());
    }
    ASSERT_TRUE(r.turn_until([&] { return r.stream_clients() == 0; }));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("client connected"), std::string::npos);
    EXPECT_NE(log.find("client disconnected"), std::string::npos);
    size_t sent = 0;
    EXPECT_TRUE(r.last_key_group_states(&sent).empty());
    EXPECT_EQ(sent, 1u);
}

TEST(main_loop, push_to_talk_held_by_two_clients_stays_until_both_let_go) {
    rig r;
    auto a = r.client();
    auto b = r.client();
    r.send(*a, ptt(1, true));
    r.send(*b, ptt(1, true));
    EXPECT_EQ(r.last_key_group_states(), (bytes{0, 0, 1, 0}));
    b.reset();  // disconnects while holding it
    ASSERT_TRUE(r.turn_until([&] { return r.stream_clients() == 1; }));
    EXPECT_EQ(r.last_key_group_states(), (bytes{0, 0, 1, 0}));
    r.send(*a, ptt(1, false));
    EXPECT_EQ(r.last_key_group_states(), (bytes{0, 0, 0, 0}));
    // Held again, then the holder goes: released.
    r.send(*a, ptt(0, true));
    EXPECT_EQ(r.last_key_group_states(), (bytes{1, 0, 0, 0}));
    a.reset();
    ASSERT_TRUE(r.turn_until([&] { return r.stream_clients() == 0; }));
    EXPECT_TRUE(r.last_key_group_states().empty());
}

TEST(main_loop, a_huge_key_group_index_is_refused) {
    rig r;
    auto a = r.client();
    testing::internal::CaptureStdout();
    r.send(*a, ptt(UINT32_MAX, true));
    std::string log = testing::internal::GetCapturedStdout();
    size_t sent = 0;
    r.last_key_group_states(&sent);
    EXPECT_EQ(sent, 0u);
    EXPECT_NE(log.find("ERR: key group index 4294967295 refused"), std::string::npos) << log;
    EXPECT_EQ(g_main.clients.list.back()->states_count, 0u);
}

TEST(main_loop, a_message_that_does_not_decode_leaves_the_rest_of_its_frame_handled_at_once) {
    rig r;
    auto a = r.client();
    r.send(*a, ptt(0, true));
    EXPECT_EQ(r.last_key_group_states(), (bytes{1, 0}));
    testing::internal::CaptureStdout();
    // One segment: a message whose field key is a cut varint, then the release.
    bytes frame = {0x02, 0xFF, 0xFF};
    bytes release = encoded(ptt(0, false));
    frame.insert(frame.end(), release.begin(), release.end());
    a->conn->write(frame);
    ASSERT_TRUE(r.turn_until([&] { return r.last_key_group_states() == bytes{0, 0}; }));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("pb_decode failed, errmsg:"), std::string::npos);
    EXPECT_EQ(r.stream_clients(), 1u);
}

TEST(main_loop, client_hello_stores_the_tag_and_warns) {
    rig r;
    auto a = r.client();
    struct hello_case {
        uint32_t version;
        std::string tag;
        const char* log;
        std::string stored;
    } const cases[] = {
        {7, "", "warn: client ipc tag missing", ""},
        {8, "tool", "warn: client ipc version is higher than ours (8 vs 7)", "tool"},
        {7, std::string(100, 'x'), "", std::string(63, 'x')},
        {7, std::string(62, 'x') + "\xC3\xA9\xC3\xA9", "", std::string(62, 'x') + "\xC3\xA9"},  // cut between characters
    };
    for (const hello_case& c : cases) {
        SCOPED_TRACE(c.tag);
        testing::internal::CaptureStdout();
        r.send(*a, hello(c.version, c.tag.c_str(), 25));
        std::string log = testing::internal::GetCapturedStdout();
        if (*c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        const ipc_client* client = g_main.clients.list.back();
        EXPECT_EQ(client->ipc_version, c.version);
        EXPECT_EQ(client->ipc_tag ? client->ipc_tag : "", c.stored);
        EXPECT_EQ(client->meter_interval_ms, 25u);
    }
}

TEST(main_loop, update_settings_is_refused_unless_versions_and_record_are_right) {
    rig r;
    auto a = r.client();
    settings_ptr next(settings_v3_clone(g_main.settings));
    settings_v3_get_current_profile(next.get())->settings.threshold = 0.125;
    auto request = [&](const morvane_settings_t* s) {
        morvane_ipc_message_t m = member(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
        m.message.request_update_settings.has_settings = true;
        m.message.request_update_settings.settings = *s;
        return m;
    };
    struct refusal {
        const char* what;
        void (*before)(morvane_settings_t* s);
        const char* log;
    } const refusals[] = {
        {"no client_hello: ipc version 0", [](morvane_settings_t*) {},
         "ERR: request_update_settings with different ipc version (expected 7, got 0)"},
        {"another settings format", [](morvane_settings_t* s) { s->version = 10; },
         "ERR: request_update_settings with different settings version (expected 11, got 10)"},
        {"a record the validator refuses", [](morvane_settings_t* s) { s->profile = 7; },
         "ERR: request_update_settings with invalid settings:"},
    };
    for (const refusal& c : refusals) {
        SCOPED_TRACE(c.what);
        settings_ptr s(settings_v3_clone(next.get()));
        c.before(s.get());
        if (c.before != refusals[0].before) r.send(*a, hello(7, "t"));
        testing::internal::CaptureStdout();
        r.send(*a, request(s.get()));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_FALSE(settings_v3_equal(g_main.settings, next.get()));
    }
    received(*a);
    r.send(*a, request(next.get()));
    EXPECT_TRUE(settings_v3_equal(g_main.settings, next.get()));
    EXPECT_EQ(received(*a), (std::vector<pb_size_t>{MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG}));
}

// A client of the endpoint gets the current level once per its interval, moved or not (a meter
// to draw, a liveness check): none before the engine sent a level (what main kept from before
// may be old), then one every interval while the level stands still and the newest one while it
// moves. The engine is asked for levels once and hears nothing of the resends. A client without
// an interval gets none, and one that asks again for the largest interval gets no more.
TEST(main_loop, a_client_gets_the_current_level_at_its_interval) {
    rig r;
    auto fast = r.client();
    auto none = r.client();
    auto huge = r.client();
    g_main.current_value = 0.5;  // from long ago
    r.commands();                // the engine told that nobody wants levels
    r.send(*fast, hello(7, "meter", 50));
    r.send(*huge, hello(7, "huge", 50));
    std::vector<monitor_command> asked = r.commands();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, MONITOR_COMMAND_levels_wanted);
    EXPECT_EQ(asked[0].payload.levels_wanted.wanted, 1);
    auto levels = [&](program::ipc_peer& peer, int wait_ms) {
        std::vector<double> out;
        morvane_ipc_message_t msg;
        while (peer.next(&msg, wait_ms)) {
            if (msg.which_message == MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG)
                out.push_back(msg.message.current_value_changed.current_value);
            ipc_message_release(&msg);
        }
        return out;
    };
    EXPECT_EQ(levels(*fast, 100), std::vector<double>{}) << "the old level went out";

    monitor_event ev = {};
    ev.kind = MONITOR_EVENT_current_value_changed;
    ev.payload.current_value.level = 0.1;
    r.monitor_event_(ev);  // the engine's answer; then the level stands still for 2 s
    for (int i = 0; i < 200; i++) r.turn(10);
    EXPECT_EQ(levels(*fast, 100), std::vector<double>(40, 0.1));
    EXPECT_EQ(levels(*huge, 100).size(), 40u);
    r.send(*huge, hello(7, "huge", UINT64_MAX));
    EXPECT_EQ(ipc_next_level_ms(g_main.clients.list.back()), UINT64_MAX);
    EXPECT_EQ(levels(*huge, 100), std::vector<double>{});
    levels(*fast, 100);

    // A moving level: one every 50 ms, each the newest.
    std::vector<std::pair<uint64_t, double>> sent;  // time, level
    for (int i = 0; i < 20; i++) {
        ev.payload.current_value.level = 0.2 + 0.01 * i;
        r.monitor_event_(ev);
        r.turn(10);
        for (double level : levels(*fast, 20)) {
            sent.push_back({r.now, level});
            EXPECT_EQ(level, ev.payload.current_value.level) << "not the newest";
        }
    }
    ASSERT_GE(sent.size(), 3u);
    for (size_t i = 1; i < sent.size(); i++) EXPECT_EQ(sent[i].first - sent[i - 1].first, 50u);
    // The loop sleeps until the next one is due.
    int wait = main_loop_wait_ms(r.now);
    EXPECT_GE(wait, 0);
    EXPECT_LE(wait, 50);

    EXPECT_TRUE(r.commands().empty()) << "the engine was told more than that levels are wanted";
    EXPECT_TRUE(received(*none).empty());
    EXPECT_EQ(levels(*huge, 100), std::vector<double>{});
}

// The settings window gets a level only when it moved by what it shows, at most once per its
// interval: a level that moved inside the interval goes out at its end (the loop wakes for it),
// and a steady level sends nothing more.
TEST(main_loop, the_window_gets_a_level_only_when_it_moved_at_most_once_per_its_interval) {
    rig r;
    void* window = zmq_socket(r.ctx, ZMQ_PAIR);
    std::unique_ptr<void, int (*)(void*)> closed_at_end(window, zmq_close);
    int linger = 0;
    zmq_setsockopt(window, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(window, "inproc://internal-ipc"), 0);
    gui_window_visible.store(1);
    monitor_event ev = {};
    ev.kind = MONITOR_EVENT_current_value_changed;
    std::vector<std::pair<uint64_t, double>> sent;  // time, level
    auto take = [&] {
        uint8_t buf[65536];
        int got;
        while ((got = zmq_recv(window, buf, sizeof buf, ZMQ_DONTWAIT)) >= 0) {
            morvane_ipc_internal_message_t msg = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
            EXPECT_TRUE(ipc_decode_delimited(MORVANE_IPC_INTERNAL_MESSAGE_FIELDS, &msg, buf, (size_t)got, nullptr));
            if (msg.which_message == MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG &&
                msg.message.external_message.which_message == MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG)
                sent.push_back({r.now, msg.message.external_message.message.current_value_changed.current_value});
            ipc_internal_message_release(&msg);
        }
    };
    r.turn();  // the engine is asked for levels
    take();
    sent.clear();
    for (int i = 0; i < 20; i++) {  // a moving level, one event every 10 ms for 200 ms
        ev.payload.current_value.level = 0.1 + 0.01 * i;
        r.monitor_event_(ev);
        r.turn(10);
        take();
    }
    ASSERT_GE(sent.size(), 3u);
    for (size_t i = 1; i < sent.size(); i++) EXPECT_GE(sent[i].first - sent[i - 1].first, LEVEL_DISPLAY_INTERVAL_MS);
    // The last level came inside an interval: the loop wakes at its end and sends it.
    int wait = main_loop_wait_ms(r.now);
    EXPECT_GE(wait, 0);
    EXPECT_LE(wait, (int)LEVEL_DISPLAY_INTERVAL_MS);
    ev.payload.current_value.level = 0.1;  // -20.0 dB
    for (int i = 0; i < 6; i++) {
        r.monitor_event_(ev);  // steady from here on
        r.turn(10);
        take();
    }
    EXPECT_EQ(sent.back().second, 0.1);
    size_t count = sent.size();
    ev.payload.current_value.level = 0.1 * 1.001;  // 0.009 dB: shows the same
    for (int i = 0; i < 10; i++) {
        r.monitor_event_(ev);
        r.turn(10);
        take();
    }
    EXPECT_EQ(sent.size(), count);
    gui_window_visible.store(0);
}

TEST(main_loop, requests_answered_to_the_sender_only_and_others_ignored_or_logged) {
    rig r;
    auto a = r.client();
    auto b = r.client();
    last_input_tick.store(r.now - 1500);
    last_physical_input_tick.store(r.now - 90000);
    r.send(*a, member(MORVANE_IPC_MESSAGE_REQUEST_IDLE_TIMES_TAG));
    morvane_ipc_message_t msg;
    ASSERT_TRUE(a->next(&msg, 1000));
    ASSERT_EQ(msg.which_message, MORVANE_IPC_MESSAGE_IDLE_TIMES_TAG);
    // Turns went by since the request: the times are at least as given.
    EXPECT_GE(msg.message.idle_times.ms_since_last_input, 1500u);
    EXPECT_LT(msg.message.idle_times.ms_since_last_input, 1500u + 1000u);
    EXPECT_GE(msg.message.idle_times.ms_since_last_physical_input, 90000u);
    EXPECT_TRUE(received(*b).empty());

    // request_start_update from TCP: ignored even with an update at hand.
    g_main.update_check_result = update_check_result_from_response("9.0.0", "https://example.invalid");
    ASSERT_NE(g_main.update_check_result, nullptr);
    r.send(*a, member(MORVANE_IPC_MESSAGE_REQUEST_START_UPDATE_TAG));
    EXPECT_EQ(g_main.updater, nullptr);

    // Members only main sends, and tags without a member: logged, the connection stays.
    testing::internal::CaptureStdout();
    r.send(*a, member(MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG));
    r.send(*a, member(MORVANE_IPC_MESSAGE_IDLE_TIMES_TAG));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("unhandled message type 23"), std::string::npos) << log;
    EXPECT_NE(log.find("unhandled message type 41"), std::string::npos) << log;
    EXPECT_TRUE(received(*a).empty());
    r.send(*a, member(MORVANE_IPC_MESSAGE_REQUEST_IDLE_TIMES_TAG));
    EXPECT_EQ(received(*a), (std::vector<pb_size_t>{MORVANE_IPC_MESSAGE_IDLE_TIMES_TAG}));
    EXPECT_TRUE(received(*b).empty());
}

TEST(main_loop, profile_switched_by_id) {
    rig r;
    // A second profile in front of the default one.
    morvane_settings_t* s = g_main.settings;
    s->profiles = static_cast<morvane_profile_t*>(xrealloc(s->profiles, 2 * sizeof(morvane_profile_t)));
    s->profiles[1] = s->profiles[0];
    s->profiles[0] = morvane_profile_t{};
    morvane_profile_copy(&s->profiles[0], &s->profiles[1]);
    std::memset(s->profiles[0].id, 0x42, 16);
    s->profiles_count = 2;
    s->profile = 1;
    auto a = r.client();
    auto request = [](uint8_t byte) {
        morvane_ipc_message_t m = member(MORVANE_IPC_MESSAGE_REQUEST_SWITCH_PROFILE_TAG);
        std::memset(m.message.request_switch_profile.profile_id, byte, 16);
        return m;
    };
    r.send(*a, request(0x17));  // no such profile
    r.send(*a, request(0x42));
    EXPECT_EQ(g_main.settings->profile, 0u);
    morvane_ipc_message_t msg;
    ASSERT_TRUE(a->next(&msg, 1000));
    EXPECT_EQ(msg.which_message, MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG);
    ipc_message_release(&msg);
    ASSERT_TRUE(a->next(&msg, 1000));
    ASSERT_EQ(msg.which_message, MORVANE_IPC_MESSAGE_PROFILE_CHANGED_TAG);
    EXPECT_EQ(bytes(msg.message.profile_changed.to_profile_id, msg.message.profile_changed.to_profile_id + 16),
              bytes(16, 0x42));
    EXPECT_EQ(bytes(msg.message.profile_changed.from_profile_id, msg.message.profile_changed.from_profile_id + 16),
              bytes(settings_v3_default_profile_id, settings_v3_default_profile_id + 16));
    ipc_message_release(&msg);
    r.send(*a, request(0x42));  // already current
    EXPECT_TRUE(received(*a).empty());
}

TEST(main_loop, a_flooding_client_delays_only_itself) {
    rig r;
    auto flood = r.client();
    auto calm = r.client();
    const size_t count = 20 * MAIN_IPC_MESSAGES_PER_TURN;
    bytes one = encoded(member(MORVANE_IPC_MESSAGE_REQUEST_IDLE_TIMES_TAG)), all;
    for (size_t i = 0; i < count; i++) all.insert(all.end(), one.begin(), one.end());
    flood->conn->write(all);
    calm->send(member(MORVANE_IPC_MESSAGE_REQUEST_IDLE_TIMES_TAG));

    // The calm client is answered in the turn its request arrives, before the flood is through.
    morvane_ipc_message_t msg;
    ASSERT_TRUE(r.turn_until([&] {
        bool got = calm->next(&msg, 10);
        if (got) ipc_message_release(&msg);
        return got;
    }));
    EXPECT_TRUE(g_main.clients.list[1]->has_pending) << "the flood is not through yet";
    // The flood is served over the following turns, all of it.
    size_t answers = 0;
    ASSERT_TRUE(r.turn_until([&] {
        while (flood->next(&msg, 10)) {
            answers++;
            ipc_message_release(&msg);
        }
        return answers == count;
    })) << answers;
}

TEST(main_loop, turn_steps_floor_the_safe_interval_and_send_the_app_state_once_per_edge) {
    rig r;
    auto a = r.client();
    settings_v3_get_current_profile(g_main.settings)->settings.safe_interval_ms = 20;
    r.turn();
    EXPECT_EQ(settings_v3_get_current_profile(g_main.settings)->settings.safe_interval_ms, MAIN_SAFE_INTERVAL_MIN_MS);
    r.turn();
    EXPECT_EQ(received(*a), (std::vector<pb_size_t>{MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG}));

    for (uint8_t enabled : {0, 1}) {
        SCOPED_TRACE((int)enabled);
        gui_app_enabled.store(enabled);
        r.turn();
        r.turn();
        EXPECT_EQ(monitor_client_is_enabled(g_main.monitor_client), enabled != 0);
        tcp::bytes expected = enabled ? tcp::bytes{0x03, 0xCA, 0x01, 0x00} : tcp::bytes{0x05, 0xCA, 0x01, 0x02, 0x08, 0x02};
        EXPECT_EQ(a->conn->read(expected.size(), 1000), expected);
        EXPECT_TRUE(a->conn->read(1, 100).empty());
    }
}

TEST(main_loop, monitor_events_update_the_mirror_and_the_clients) {
    rig r(2);
    auto a = r.client();
    settings_v3_get_current_profile(g_main.settings)->settings.mic_inactivity_detection =
        MORVANE_MIC_INACTIVITY_DETECTION_CURRENT_VALUE;

    // Toggle mute of group 1, and of a group beyond the table: that one is not stored.
    monitor_event ev = {};
    ev.kind = MONITOR_EVENT_toggle_mute_changed;
    ev.payload.toggle_mute.key_group = 1;
    ev.payload.toggle_mute.on = 1;
    r.monitor_event_(ev);
    ev.payload.toggle_mute.key_group = MAIN_IPC_KEY_GROUPS_MAX + 44;
    r.monitor_event_(ev);
    r.turn();
    EXPECT_EQ(g_main.toggle_mute_states[1], 1);
    const pb_size_t toggle = MORVANE_IPC_MESSAGE_TOGGLE_MUTE_CHANGED_TAG;
    EXPECT_EQ(received(*a), (std::vector<pb_size_t>{toggle, toggle, toggle, toggle}));  // both groups, twice

    // Activity: the array changes hands, clients hear it.
    ev = {};
    ev.kind = MONITOR_EVENT_activity_state_changed;
    ev.payload.activity.combined = MORVANE_KEY_GROUP_STATE_ACTIVE;
    ev.payload.activity.count = 2;
    ev.payload.activity.states = static_cast<uint32_t*>(xcalloc(2, sizeof(uint32_t)));
    ev.payload.activity.states[1] = MORVANE_KEY_GROUP_STATE_ACTIVE;
    r.monitor_event_(ev);
    r.turn();
    EXPECT_EQ(g_main.had_activity, 1);
    morvane_ipc_message_t msg;
    ASSERT_TRUE(a->next(&msg, 1000));
    ASSERT_EQ(msg.which_message, MORVANE_IPC_MESSAGE_ACTIVITY_STATE_CHANGED_TAG);
    ASSERT_EQ(msg.message.activity_state_changed.key_group_states_count, 2u);
    EXPECT_EQ(msg.message.activity_state_changed.key_group_states[1], MORVANE_KEY_GROUP_STATE_ACTIVE);
    ipc_message_release(&msg);

    // The -50 dB edge of microphone activity.
    struct level_case {
        double level;
        bool counts;
    } const levels[] = {{std::pow(10.0, -2.5), false}, {0.0032, true}, {0.0, false}};
    for (const level_case& c : levels) {
        SCOPED_TRACE(c.level);
        last_mic_activity_tick.store(0);
        ev = {};
        ev.kind = MONITOR_EVENT_current_value_changed;
        ev.payload.current_value.level = c.level;
        r.monitor_event_(ev);
        r.turn();
        EXPECT_EQ(last_mic_activity_tick.load() == r.now, c.counts);
    }

    // Global toggle mute: the away mute's when one was asked for.
    g_main.timed.afk_mute_pending = 1;
    ev = {};
    ev.kind = MONITOR_EVENT_toggle_mute_global_changed;
    ev.payload.toggle_mute_global.on = 1;
    r.monitor_event_(ev);
    r.turn();
    EXPECT_EQ(g_main.is_toggle_mute_global_active, 1);
    EXPECT_EQ(g_main.timed.muted_by_afk, 1);
    EXPECT_EQ(g_main.timed.afk_mute_pending, 0);
    EXPECT_EQ(received(*a), (std::vector<pb_size_t>{MORVANE_IPC_MESSAGE_TOGGLE_MUTE_GLOBAL_CHANGED_TAG}));
}

TEST(main_loop, the_settings_window_gets_every_state_once_it_reads_and_only_the_newest_level) {
    rig r;
    // No window yet: the states are kept in order, the level waits behind them.
    g_main.current_value = 0.25;
    ipc_send_current_value_if_due(g_main.clients.list[0], r.now);
    morvane_ipc_message_t mute = member(MORVANE_IPC_MESSAGE_GLOBAL_MUTE_CHANGED_TAG);
    mute.message.global_mute_changed.is_muted = true;
    ipc_broadcast_external(mute);
    ipc_broadcast_external(member(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG));

    void* window = zmq_socket(r.ctx, ZMQ_PAIR);
    ASSERT_EQ(zmq_connect(window, "inproc://internal-ipc"), 0);
    std::vector<pb_size_t> got;
    // Main sees the window at one of its next turns.
    r.turn_until([&] {
        uint8_t buf[4096];
        int n;
        while ((n = zmq_recv(window, buf, sizeof buf, ZMQ_DONTWAIT)) >= 0) {
            morvane_ipc_internal_message_t msg = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
            EXPECT_TRUE(ipc_decode_delimited(MORVANE_IPC_INTERNAL_MESSAGE_FIELDS, &msg, buf, (size_t)n, nullptr));
            got.push_back(msg.message.external_message.which_message);
            ipc_internal_message_release(&msg);
        }
        return got.size() >= 2;
    });
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], MORVANE_IPC_MESSAGE_GLOBAL_MUTE_CHANGED_TAG);
    EXPECT_EQ(got[1], MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG);
    // Levels waiting are coalesced to the newest one, which goes after the states.
    EXPECT_LE(std::count(got.begin(), got.end(), MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG), 1);
    zmq_close(window);
}

// A global mute asked for at start: the settings window's first state waits for the engine to
// report the endpoint muted, so its first frame shows the mute; a mute that never comes holds it
// only until the deadline.
TEST(main_loop, the_window_state_waits_for_the_start_mute_until_its_deadline) {
    for (bool muted_in_time : {true, false}) {
        SCOPED_TRACE(muted_in_time);
        rig r;
        g_main.window_request->kind = IPC_CLIENT_INTERNAL;
        void* window = zmq_socket(r.ctx, ZMQ_PAIR);
        std::unique_ptr<void, int (*)(void*)> closed_at_end(window, zmq_close);  // before the rig ends
        int linger = 0;
        zmq_setsockopt(window, ZMQ_LINGER, &linger, sizeof linger);
        ASSERT_EQ(zmq_connect(window, "inproc://internal-ipc"), 0);
        auto take = [&] {
            std::vector<morvane_ipc_message_t> got;
            uint8_t buf[65536];
            int n;
            while ((n = zmq_recv(window, buf, sizeof buf, ZMQ_DONTWAIT)) >= 0) {
                morvane_ipc_internal_message_t msg = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
                EXPECT_TRUE(ipc_decode_delimited(MORVANE_IPC_INTERNAL_MESSAGE_FIELDS, &msg, buf, (size_t)n, nullptr));
                got.push_back(msg.message.external_message);
                msg.message.external_message = MORVANE_IPC_MESSAGE_INIT_ZERO;  // kept by got
                ipc_internal_message_release(&msg);
            }
            return got;
        };
        auto release_all = [](std::vector<morvane_ipc_message_t>& got) {
            for (auto& m : got) ipc_message_release(&m);
        };

        main_window_full_state_hold(r.now + MAIN_START_MUTE_WAIT_MS);
        morvane_ipc_internal_message_t request = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
        request.which_message = MORVANE_IPC_INTERNAL_MESSAGE_REQUEST_FULL_STATE_TAG;
        ipc_buffer bytes = {};
        ASSERT_TRUE(ipc_internal_message_encode(&request, &bytes, nullptr));
        ASSERT_EQ(zmq_send(window, bytes.data, bytes.size, 0), (int)bytes.size);
        ipc_buffer_free(&bytes);
        for (int i = 0; i < 5; i++) r.turn(1);
        std::vector<morvane_ipc_message_t> got = take();
        for (const auto& m : got)  // the turns' own messages may come, not the full state
            EXPECT_NE(m.which_message, MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG) << "full state while the start's mute was pending";
        release_all(got);

        if (muted_in_time) {
            monitor_event ev = {};
            ev.kind = MONITOR_EVENT_global_mute_changed;
            ev.payload.global_mute.muted = 1;
            r.monitor_event_(ev);
        } else {
            r.now += MAIN_START_MUTE_WAIT_MS;
        }
        size_t hello_at = SIZE_MAX;
        r.turn_until([&] {
            std::vector<morvane_ipc_message_t> more = take();
            for (auto& m : more) {
                if (m.which_message == MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG && hello_at == SIZE_MAX) hello_at = got.size();
                got.push_back(m);
            }
            return hello_at != SIZE_MAX;
        });
        ASSERT_NE(hello_at, SIZE_MAX) << "no full state after the hold ended";
        r.turn();
        for (auto& m : take()) got.push_back(m);
        // The full state's mute is the engine's report.
        auto mute = std::find_if(got.begin() + (long)hello_at, got.end(), [](const morvane_ipc_message_t& m) {
            return m.which_message == MORVANE_IPC_MESSAGE_GLOBAL_MUTE_CHANGED_TAG;
        });
        ASSERT_NE(mute, got.end());
        EXPECT_EQ(mute->message.global_mute_changed.is_muted, muted_in_time);
        release_all(got);
    }
}

// Levels go to the settings window only while it is on screen: a hidden window would only wake
// up for them.
TEST(main_loop, a_hidden_window_is_sent_no_levels) {
    rig r;
    g_main.window_request->kind = IPC_CLIENT_INTERNAL;
    for (ipc_client* c : g_main.clients.list)
        if (c->kind == IPC_CLIENT_INTERNAL) c->meter_interval_ms = 1;
    void* window = zmq_socket(r.ctx, ZMQ_PAIR);
    std::unique_ptr<void, int (*)(void*)> closed_at_end(window, zmq_close);
    int linger = 0;
    zmq_setsockopt(window, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(window, "inproc://internal-ipc"), 0);
    auto levels = [&] {
        size_t n = 0;
        uint8_t buf[65536];
        int got;
        while ((got = zmq_recv(window, buf, sizeof buf, ZMQ_DONTWAIT)) >= 0) {
            morvane_ipc_internal_message_t msg = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
            EXPECT_TRUE(ipc_decode_delimited(MORVANE_IPC_INTERNAL_MESSAGE_FIELDS, &msg, buf, (size_t)got, nullptr));
            n += msg.which_message == MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG &&
                 msg.message.external_message.which_message == MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG;
            ipc_internal_message_release(&msg);
        }
        return n;
    };
    for (uint8_t visible : {0, 1}) {
        SCOPED_TRACE(int(visible));
        gui_window_visible.store(visible);
        size_t n = 0;
        for (int i = 0; i < 10; i++) {
            g_main.current_value = 0.1 * i;
            r.turn();
            ipc_send_current_value_if_due(nullptr, r.now);
            r.turn();
            n += levels();
        }
        if (visible) EXPECT_GT(n, 0u);
        else EXPECT_EQ(n, 0u);
    }
    gui_window_visible.store(0);
}

// Between turns the loop sleeps until timed work is due: the idle checks, the save, the release
// of the window's held state; work left for the next turn (a client's messages beyond its share)
// does not wait.
TEST(main_loop, the_wait_ends_when_the_next_timed_work_is_due) {
    rig r;
    r.turn();
    // Nothing reads the window's channel yet: its outbox is offered again now and then.
    if (internal_ipc_pending(g_main.internal_channel) > 0) {
        EXPECT_EQ(main_loop_wait_ms(r.now), (int)MAIN_OUTBOX_RETRY_MS);
    }
    void* window = zmq_socket(r.ctx, ZMQ_PAIR);
    std::unique_ptr<void, int (*)(void*)> closed_at_end(window, zmq_close);
    int linger = 0;
    zmq_setsockopt(window, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(window, "inproc://internal-ipc"), 0);
    ASSERT_TRUE(r.turn_until([&] {
        uint8_t buf[65536];
        while (zmq_recv(window, buf, sizeof buf, ZMQ_DONTWAIT) >= 0) {
        }
        return internal_ipc_pending(g_main.internal_channel) == 0;
    }));
    uint64_t t = r.now;
    g_main.last_idle_check_ms = t;
    g_main.last_save_ms = g_main.last_update_check_ms = t;
    EXPECT_EQ(main_loop_wait_ms(t + 100), (int)(MAIN_IDLE_CHECK_INTERVAL_MS - 100));
    g_main.last_save_ms = t - MAIN_SAVE_INTERVAL_MS + 50;
    EXPECT_EQ(main_loop_wait_ms(t), 50);
    g_main.window_full_state_held = 1;
    g_main.window_full_state_held_until_ms = t + 20;
    EXPECT_EQ(main_loop_wait_ms(t), 20);
    g_main.window_full_state_held = 0;
    g_main.last_save_ms = t - MAIN_SAVE_INTERVAL_MS - 1;  // overdue
    EXPECT_EQ(main_loop_wait_ms(t), 0);
    g_main.last_save_ms = t;
    g_main.clients.list.front()->has_pending = 1;
    EXPECT_EQ(main_loop_wait_ms(t), 0);
    g_main.clients.list.front()->has_pending = 0;
}

// Nothing due for ten minutes: the wait ends only because something woke it (a value the window
// shares changed, a quit was asked for, a thread called main_loop_wake).
TEST(main_loop, the_wait_ends_when_another_thread_wakes_the_loop) {
    rig r;
    r.turn();
    const std::function<void()> wakers[] = {
        [] { gui_app_enabled.store(gui_app_enabled.load() ? 0 : 1); },
        [] { main_request_quit(); },
        [] { main_loop_wake(); },
    };
    for (size_t i = 0; i < std::size(wakers); i++) {
        SCOPED_TRACE(i);
        uint64_t far = get_ticks_ms() + 600000;
        g_main.last_idle_check_ms = g_main.last_save_ms = g_main.last_update_check_ms = far;
        main_loop_wait();  // takes what an earlier case left signalled
        std::promise<void> done;
        std::future<void> waited = done.get_future();
        std::thread loop([&] {
            main_loop_wait();
            done.set_value();
        });
        wakers[i]();
        EXPECT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        if (waited.wait_for(std::chrono::seconds(0)) != std::future_status::ready) main_loop_wake();
        loop.join();
    }
    // The due times above are on the real clock, which may be ahead of the rig's: set back so
    // the last turn starts nothing of its own.
    g_main.last_idle_check_ms = g_main.last_save_ms = g_main.last_update_check_ms = r.now;
    main_loop_turn_at(r.now += 8);  // the quit asked for above is taken
    EXPECT_EQ(g_main.update_check_thread, nullptr);
    gui_app_enabled.store(1);
}
