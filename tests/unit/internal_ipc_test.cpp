// Main's end of the internal channel never waits for the window: without a peer, or with one that
// does not drain, writes queue in order, levels coalesce to the newest, and the outbox is bounded;
// what a bounded outbox dropped is made good by a full state once the window reads again.
#include <gtest/gtest.h>

#include <zmq.h>

#include <chrono>

#include "app/internal_ipc.h"
#include "app/ipc_proto.h"
#include "app/ipc_transport.h"

namespace {

morvane_ipc_internal_message_t mute(bool muted) {
    morvane_ipc_internal_message_t m = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG;
    m.message.external_message.which_message = MORVANE_IPC_MESSAGE_GLOBAL_MUTE_CHANGED_TAG;
    m.message.external_message.message.global_mute_changed.is_muted = muted;
    return m;
}

class InternalIpc : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = zmq_ctx_new();
        main_end = internal_ipc_bind(ctx);
    }
    void TearDown() override {
        if (window) zmq_close(window);
        internal_ipc_close(main_end);
        zmq_ctx_term(ctx);
    }
    void connect_window(int rcvhwm = 1000) {
        window = zmq_socket(ctx, ZMQ_PAIR);
        zmq_setsockopt(window, ZMQ_RCVHWM, &rcvhwm, sizeof rcvhwm);
        ASSERT_EQ(zmq_connect(window, INTERNAL_IPC_ADDR), 0);
    }
    bool next(morvane_ipc_internal_message_t* out) {
        int timeout = 200;
        zmq_setsockopt(window, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        return ipc_internal_recv(window, out, 0, false) == IPC_RECV_OK;
    }

    void* ctx = nullptr;
    internal_ipc* main_end = nullptr;
    void* window = nullptr;
};

TEST_F(InternalIpc, WritesWithoutAWindowNeverWaitAndArriveInOrderLater) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        morvane_ipc_internal_message_t m = mute(i % 2 == 0);
        internal_ipc_write(main_end, &m);
        internal_ipc_write_level(main_end, 0.1 * (i + 1));  // only the newest level is kept
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(internal_ipc_pending(main_end), 4u);

    connect_window();
    // The connection reaches main's socket at one of its next calls, as in main's loop turns.
    for (int turn = 0; turn < 125 && internal_ipc_pending(main_end) > 0; ++turn) {
        internal_ipc_flush(main_end);
        zmq_poll(nullptr, 0, 8);
    }
    EXPECT_EQ(internal_ipc_pending(main_end), 0u);
    morvane_ipc_internal_message_t got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(next(&got));
        EXPECT_EQ(got.message.external_message.which_message, MORVANE_IPC_MESSAGE_GLOBAL_MUTE_CHANGED_TAG);
        EXPECT_EQ(got.message.external_message.message.global_mute_changed.is_muted, i % 2 == 0);
        ipc_internal_message_release(&got);
    }
    ASSERT_TRUE(next(&got));
    EXPECT_EQ(got.message.external_message.which_message, MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG);
    EXPECT_DOUBLE_EQ(got.message.external_message.message.current_value_changed.current_value, 0.3);
    ipc_internal_message_release(&got);
    EXPECT_FALSE(next(&got));
}

TEST_F(InternalIpc, AWindowThatStopsDrainingCostsABoundedOutbox) {
    connect_window(1);
    // Far more than the pipe and the outbox hold; none of it may wait.
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < INTERNAL_IPC_MAX_PENDING * 4; ++i) {
        morvane_ipc_internal_message_t m = mute(true);
        internal_ipc_write(main_end, &m);
        internal_ipc_write_level(main_end, 0.5);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_LE(internal_ipc_pending(main_end), INTERNAL_IPC_MAX_PENDING + 1);

    // What was dropped is made good: once the window reads again the writer is told, once, to
    // send its full state.
    EXPECT_FALSE(internal_ipc_take_resync(main_end));
    morvane_ipc_internal_message_t got;
    bool resync = false;
    for (int turn = 0; turn < 2000 && !resync; ++turn) {
        while (ipc_internal_recv(window, &got, ZMQ_DONTWAIT, false) == IPC_RECV_OK) ipc_internal_message_release(&got);
        internal_ipc_flush(main_end);
        resync = internal_ipc_take_resync(main_end);
    }
    EXPECT_TRUE(resync);
    EXPECT_FALSE(internal_ipc_take_resync(main_end));
}

}  // namespace
