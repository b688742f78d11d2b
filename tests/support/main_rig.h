// The main program's state and sockets as start-up leaves them, for tests of the main loop and
// of what it does with messages: turns on the test's own clock, TCP clients of the IPC endpoint,
// the settings window's channel and a stand-in for the voice monitor, plus message helpers.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>
#include <zmq.h>

#include <memory>
#include <string>
#include <vector>

#include "app/internal_ipc.h"
#include "app/ipc_server.h"
#include "app/ipc_transport.h"
#include "app/main_ipc_io.h"
#include "app/main_loop.h"
#include "app/main_state.h"
#include "app/update_checker.h"
#include "core/xmalloc.h"
#include "engine/monitor_client.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/stats.h"
#include "tests/support/global_args.h"
#include "tests/support/ipc_messages.h"
#include "tests/support/program.h"

namespace main_test {

using bytes = std::vector<uint8_t>;

inline bytes delimited(const bytes& body) {
    bytes out = {(uint8_t)body.size()};  // every message here is shorter than 128 bytes
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline bytes encoded(const morvane_ipc_message_t& msg) {
    ipc_buffer b = {};
    EXPECT_TRUE(ipc_message_encode(&msg, &b, nullptr));
    bytes out(b.data, b.data + b.size);
    ipc_buffer_free(&b);
    return out;
}

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline morvane_ipc_message_t member(pb_size_t tag) { return ipc_member(tag); }

inline morvane_ipc_message_t ptt(uint32_t group, bool active) {
    morvane_ipc_message_t m = member(MORVANE_IPC_MESSAGE_REQUEST_SET_EXTERNAL_PTT_TAG);
    m.message.request_set_external_ptt.key_group_index = group;
    m.message.request_set_external_ptt.active = active;
    return m;
}

inline morvane_ipc_message_t hello(uint32_t version, const char* tag, uint64_t meter_interval_ms = 0) {
    morvane_ipc_message_t m = member(MORVANE_IPC_MESSAGE_CLIENT_HELLO_TAG);
    m.message.client_hello.ipc_version = version;
    m.message.client_hello.ipc_tag = const_cast<char*>(tag);
    m.message.client_hello.meter_interval_ms = meter_interval_ms;
    return m;
}

inline void add_key_groups(morvane_settings_t* s, size_t n) {
    morvane_profile_settings_t* ps = &settings_v3_get_current_profile(s)->settings;
    while (morvane_key_group_count(ps) < n) {
        morvane_key_t key;
        morvane_key_group_new(&key, ps);
        morvane_keys_append(ps, &key);
        pb_release(MORVANE_KEY_FIELDS, &key);
    }
}

// The main program's state and sockets as start-up leaves them, with the voice monitor's two
// endpoints held by the test. Turns run on the test's clock.
struct rig {
    temp_dir dir{"morvane-loop-"};
    std::string settings_path = (dir.path / "Morvane.settings.bin").string();
    // The program's folder is the rig's own (an update installs there).
    global_args args{{"--settings-file", settings_path}, (dir.path / "Morvane").c_str()};
    void* ctx = zmq_ctx_new();
    void* monitor_peer = bind(ZMQ_PAIR, "inproc://monitor-pair");
    void* request_peer = bind(ZMQ_PAIR, "inproc://monitor-request-pair");
    std::string addr = program::free_loopback_addr();
    uint64_t now = 10000000;

    void* bind(int type, const char* endpoint) {
        void* s = zmq_socket(ctx, type);
        int linger = 0, timeout = 1000;
        zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        EXPECT_EQ(zmq_bind(s, endpoint), 0) << endpoint;
        return s;
    }

    explicit rig(size_t key_groups = 0) {
        g_main = main_state{};
        g_main.zmq_ctx = ctx;
        g_main.settings = settings_v3_new_defaults_v11();
        add_key_groups(g_main.settings, key_groups);
        stats_init_at(settings_v3_clone(g_main.settings), now, 0);
        g_main.zmq_updater_socket = bind(ZMQ_PAIR, "inproc://updater-pair");
        g_main.ipc_endpoint = ipc_server_open(addr.c_str(), geteuid());
        EXPECT_TRUE(g_main.ipc_endpoint);
        g_main.internal_channel = internal_ipc_bind(ctx);
        g_main.zmq_internal_ipc_socket = internal_ipc_socket(g_main.internal_channel);
        g_main.zmq_monitor_socket = zmq_socket(ctx, ZMQ_PAIR);
        zmq_connect(g_main.zmq_monitor_socket, "inproc://monitor-pair");
        g_main.zmq_process_monitor_socket = zmq_socket(ctx, ZMQ_PAIR);
        zmq_connect(g_main.zmq_process_monitor_socket, "inproc://process-monitor-pair");
        main_ipc_client_add_internal(&g_main.clients);
        g_main.window_request = static_cast<ipc_client*>(xcalloc(1, sizeof(ipc_client)));
        g_main.monitor_client = monitor_client_create(ctx);
        monitor_client_set_enabled(g_main.monitor_client, true);
        g_main.running = g_main.started = g_main.is_first_start = 1;
        g_main.now_ms = g_main.last_save_ms = g_main.last_update_check_ms = g_main.last_idle_check_ms = now;
        for (auto* tick : {&last_input_tick, &last_physical_input_tick, &last_mic_activity_tick}) tick->store(now);
        gui_app_enabled.store(1);
    }
    ~rig() {
        // A check a case started ends before the state it reports to goes.
        update_check_thread_free(g_main.update_check_thread, 10000);
        g_main.update_check_thread = nullptr;
        main_loop_deinit();
        main_ipc_clients_clear(&g_main.clients);
        main_ipc_client_free(g_main.window_request);
        main_ipc_io_deinit();
        monitor_client_free(g_main.monitor_client);
        drain_requests();
        internal_ipc_close(g_main.internal_channel);
        ipc_server_close(g_main.ipc_endpoint);
        for (void* s : {g_main.zmq_updater_socket,
                        g_main.zmq_monitor_socket, g_main.zmq_process_monitor_socket, monitor_peer, request_peer})
            zmq_close(s);
        update_check_result_free(g_main.update_check_result);
        settings_v3_free(g_main.settings);
        stats_deinit();
        g_main = main_state{};
        zmq_ctx_term(ctx);
    }

    // The monitor client's requests: the configure copies belong to the receiver.
    void drain_requests() {
        monitor_request r;
        while (zmq_recv(request_peer, &r, sizeof r, ZMQ_DONTWAIT) == (int)sizeof r) {
            if (r.action == MONITOR_ACTION_configure_request) settings_v3_free(r.arg.config);
        }
    }

    void turn(uint64_t step_ms = 8) {
        now += step_ms;
        main_loop_turn_at(now);
        drain_requests();
    }
    // Turns until `done` holds (the endpoint's connections come in on ZeroMQ's own thread).
    template <typename F>
    bool turn_until(F done) {
        return program::wait_for(
            [&] {
                turn();
                return done();
            },
            5000);
    }
    size_t stream_clients() const {
        size_t n = 0;
        for (const ipc_client* c : g_main.clients.list) n += c->kind == IPC_CLIENT_STREAM;
        return n;
    }

    // A TCP client that has been greeted: its full state is read and dropped.
    std::unique_ptr<program::ipc_peer> client() {
        auto peer = std::make_unique<program::ipc_peer>();
        size_t before = stream_clients();
        EXPECT_TRUE(peer->connect(addr));
        EXPECT_TRUE(turn_until([&] { return stream_clients() > before; }));
        morvane_ipc_message_t msg;
        while (peer->next(&msg, 100)) ipc_message_release(&msg);
        return peer;
    }
    // Sends and turns until main took it (the endpoint's data arrives on ZeroMQ's thread).
    void send(program::ipc_peer& peer, const morvane_ipc_message_t& msg) {
        peer.send(msg);
        settle();
    }
    void settle() {
        for (int i = 0; i < 20; i++) {
            turn();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Monitor commands sent so far (their arrays freed).
    std::vector<monitor_command> commands() {
        std::vector<monitor_command> out;
        monitor_command c;
        while (zmq_recv(monitor_peer, &c, sizeof c, ZMQ_DONTWAIT) == (int)sizeof c) out.push_back(c);
        return out;
    }
    // The key-group states of the last such command, as bytes.
    bytes last_key_group_states(size_t* count_out = nullptr) {
        bytes out;
        size_t n = 0;
        for (monitor_command& c : commands()) {
            if (c.kind != MONITOR_COMMAND_key_group_states) continue;
            n++;
            const auto& k = c.payload.key_group_states;
            out.assign(k.states, k.states + k.count * 2);
            xfree(k.states);
        }
        if (count_out) *count_out = n;
        return out;
    }
    void monitor_event_(const monitor_event& ev) { ASSERT_EQ(zmq_send(monitor_peer, &ev, sizeof ev, 0), (int)sizeof ev); }
};

// Every message the peer has been sent by now.
inline std::vector<pb_size_t> received(program::ipc_peer& peer, int wait_ms = 100) {
    std::vector<pb_size_t> out;
    morvane_ipc_message_t msg;
    while (peer.next(&msg, wait_ms)) {
        out.push_back(msg.which_message);
        ipc_message_release(&msg);
    }
    return out;
}


}  // namespace main_test
