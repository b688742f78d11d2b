// The settings window's state without its thread: a gui_state whose internal socket talks to a
// fake main's end of "inproc://internal-ipc". The test delivers main's messages to the window
// and reads what the window sent. A derived fixture sets the gui_world its tests need in its own
// SetUp; TearDown puts the real one back.
#pragma once
#include <gtest/gtest.h>
#include <zmq.h>

#include <vector>

#include "app/internal_ipc.h"
#include "app/ipc_proto.h"
#include "app/ipc_transport.h"
#include "app/main_ipc_io.h"
#include "foundation/settings_v3.h"
#include "tests/support/ipc_messages.h"
#include "tests/support/settings_records.h"
#include "ui/gui.h"

class gui_socket_test : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = zmq_ctx_new();
        main_end = internal_ipc_bind(ctx);
        gui.zmq_internal_ipc_socket = zmq_socket(ctx, ZMQ_PAIR);
        ASSERT_EQ(zmq_connect(gui.zmq_internal_ipc_socket, INTERNAL_IPC_ADDR), 0);
    }

    void TearDown() override {
        settings_v3_free(gui.settings);
        zmq_close(gui.zmq_internal_ipc_socket);
        internal_ipc_close(main_end);
        zmq_ctx_term(ctx);
        gui_set_world(nullptr);
    }

    // Every message the window sent since the last call, in order (release each).
    std::vector<morvane_ipc_internal_message_t> sent() {
        std::vector<morvane_ipc_internal_message_t> out;
        for (;;) {
            morvane_ipc_internal_message_t m;
            if (ipc_internal_recv(internal_ipc_socket(main_end), &m, ZMQ_DONTWAIT, false) != IPC_RECV_OK) break;
            out.push_back(m);
        }
        return out;
    }
    static void release(std::vector<morvane_ipc_internal_message_t>& msgs) {
        for (auto& m : msgs) ipc_internal_message_release(&m);
        msgs.clear();
    }
    // The settings records the window sent since the last call, in order (other messages dropped).
    std::vector<settings_ptr> sent_settings() {
        std::vector<settings_ptr> out;
        std::vector<morvane_ipc_internal_message_t> msgs = sent();
        for (morvane_ipc_internal_message_t& m : msgs) {
            const morvane_ipc_message_t& e = m.message.external_message;
            if (m.which_message == MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG &&
                e.which_message == MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG) {
                out.emplace_back(settings_v3_clone_without_migrations(&e.message.request_update_settings.settings));
            }
        }
        release(msgs);
        return out;
    }

    // Main's message handed to the window as its thread would.
    void deliver(const morvane_ipc_message_t& m) {
        morvane_ipc_internal_message_t im = ipc_external(m);
        gui_handle_internal_message(&gui, &im);
    }
    static morvane_ipc_message_t msg(pb_size_t which) { return ipc_member(which); }
    void deliver_settings(const morvane_settings_t* s) { deliver(ipc_settings_changed(*s)); }

    gui_state gui{};
    void* ctx = nullptr;
    internal_ipc* main_end = nullptr;
};
