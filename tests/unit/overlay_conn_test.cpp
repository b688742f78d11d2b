// The overlay's connection against a stand-in of the main program's endpoint (plain TCP): the
// hellos byte for byte, messages however the stream cuts them, disconnection and reconnection,
// and what is never sent.
#include <gtest/gtest.h>

#include <zmq.h>

#include <string>

#include "foundation/settings.h"
#include "overlay/overlay_conn.h"
#include "tests/support/fake_ipc_server.h"
#include "tests/support/ipc_messages.h"

namespace {

// client_hello {ipc_version 7, ipc_tag "Morvane_Overlay"}, delimited.
const std::string CLIENT_HELLO = std::string("\x16\xB2\x01\x13\x10\x07\x1A\x0F", 8) + "Morvane_Overlay";
// child_hello (member 4, empty), delimited.
const std::string CHILD_HELLO("\x02\x22\x00", 3);


class OverlayConn : public ::testing::Test {
protected:
    static void SetUpTestSuite() { settings_init_defaults(); }
    void SetUp() override { ctx = zmq_ctx_new(); }
    void TearDown() override {
        if (started) {
            overlay_conn_close(&conn);
            overlay_state_deinit(&st);
        }
        zmq_ctx_term(ctx);
    }

    void start(bool child, bool exit_if_disconnected) {
        overlay_options o{};
        o.child = child;
        o.exit_if_disconnected = exit_if_disconnected;
        overlay_state_init(&st, &o);
        started = true;
        ASSERT_TRUE(overlay_conn_open(&conn, ctx, server.address().c_str()));
        server.between = [this] { changes |= overlay_recv_all_on_ipc_socket(&st, &conn); };
        ASSERT_TRUE(server.accept_connection());
    }
    bool wait_connected(bool connected) {
        return server.wait_for([&] { return (st.peer_identity_len > 0) == connected; });
    }

    fake_ipc_server server;
    void* ctx = nullptr;
    overlay_state st{};
    overlay_conn conn{};
    bool started = false;
    uint32_t changes = 0;
};

}  // namespace

TEST_F(OverlayConn, AChildAnnouncesItselfThenSaysHello) {
    start(true, true);
    ASSERT_TRUE(server.wait_for_bytes(CHILD_HELLO.size() + CLIENT_HELLO.size()));
    EXPECT_EQ(server.received(), CHILD_HELLO + CLIENT_HELLO);
}

TEST_F(OverlayConn, StartedByHandItOnlySaysHelloAndComesBackAfterTheServerCloses) {
    start(false, false);
    ASSERT_TRUE(server.wait_for_bytes(CLIENT_HELLO.size()));
    EXPECT_EQ(server.received(), CLIENT_HELLO);

    server.send_raw(std::string("\x04\x12", 2));  // the start of a message, never finished
    server.wait_for([] { return false; }, 50);
    server.close_connection();
    ASSERT_TRUE(wait_connected(false));
    EXPECT_EQ(st.running, 1);
    server.clear_received();
    ASSERT_TRUE(server.accept_connection());  // ZeroMQ connects again by itself
    ASSERT_TRUE(server.wait_for_bytes(CLIENT_HELLO.size()));
    EXPECT_EQ(server.received(), CLIENT_HELLO);
    EXPECT_EQ(st.running, 1);
    // The new connection's stream starts clean: the old half message does not swallow it.
    server.send(ipc_global_mute(true));
    EXPECT_TRUE(server.wait_for([&] { return st.is_muted == 1; }));
}

TEST_F(OverlayConn, ADisconnectionEndsAChildWithExitCode0) {
    start(true, true);
    ASSERT_TRUE(wait_connected(true));
    server.close_connection();
    ASSERT_TRUE(server.wait_for([&] { return st.running == 0; }));
    EXPECT_EQ(st.exit_code, 0);
    EXPECT_EQ(st.peer_identity_len, 0u);
}

TEST_F(OverlayConn, MessagesAreHandledHoweverTheStreamIsCut) {
    start(false, false);
    ASSERT_TRUE(wait_connected(true));
    // One message byte by byte, then two in one segment.
    ipc_buffer b{};
    morvane_ipc_message_t m = ipc_global_mute(true);
    ASSERT_TRUE(ipc_message_encode(&m, &b, nullptr));
    std::string one(reinterpret_cast<char*>(b.data), b.size);
    ipc_buffer_free(&b);
    for (char c : one) {
        server.send_raw(std::string(1, c));
        server.wait_for([] { return false; }, 20);
    }
    ASSERT_TRUE(server.wait_for([&] { return st.is_muted == 1; }));

    server.send(ipc_toggle_mute(2, true));
    server.send(ipc_global_mute(false));
    ASSERT_TRUE(server.wait_for([&] { return st.is_muted == 0; }));
    EXPECT_EQ(st.toggle_mute_states[2], 1);

    // Undecodable bytes in a well-framed message are skipped; the stream goes on.
    server.send_raw(std::string("\x02\xFF\xFF", 3));
    server.send(ipc_global_mute(true));
    ASSERT_TRUE(server.wait_for([&] { return st.is_muted == 1; }));
    EXPECT_EQ(st.peer_identity_len > 0, true);
}

TEST_F(OverlayConn, AnOverlongMessageEndsTheConnectionWhichIsMadeAgain) {
    start(false, false);
    ASSERT_TRUE(server.wait_for_bytes(CLIENT_HELLO.size()));
    server.send_raw(std::string("\xFF\xFF\xFF\xFF\x0F", 5));  // announces 4 GiB
    ASSERT_TRUE(server.wait_for_close());
    server.clear_received();
    ASSERT_TRUE(server.accept_connection());
    ASSERT_TRUE(server.wait_for_bytes(CLIENT_HELLO.size()));
    EXPECT_EQ(server.received(), CLIENT_HELLO);
    server.send(ipc_global_mute(true));
    EXPECT_TRUE(server.wait_for([&] { return st.is_muted == 1; }));
}

TEST_F(OverlayConn, SendsNeverWaitForAServerThatDoesNotRead) {
    start(false, false);
    ASSERT_TRUE(wait_connected(true));
    std::string big(4096, 'x');
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_REQUEST_SELECT_CAPTURE_DEVICE_TAG;
    m.message.request_select_capture_device.device_uuid = big.data();
    bool dropped = false;
    for (int i = 0; i < 100000 && !dropped; ++i) dropped = !overlay_ipc_write(&st, &conn, &m);
    EXPECT_TRUE(dropped);  // once the connection's queue is full, a message is dropped, not waited on
}

TEST_F(OverlayConn, NothingIsSentWithoutAConnection) {
    overlay_options o{};
    overlay_state_init(&st, &o);
    started = true;
    ASSERT_TRUE(overlay_conn_open(&conn, ctx, server.address().c_str()));
    morvane_ipc_message_t m = ipc_global_mute(true);
    EXPECT_FALSE(overlay_ipc_write(&st, &conn, &m));  // connected at the TCP level or not: no notice yet
}

TEST_F(OverlayConn, OnlyLoopbackAddressesAreConnected) {
    EXPECT_FALSE(overlay_conn_open(&conn, ctx, ""));
    EXPECT_FALSE(overlay_conn_open(&conn, ctx, "tcp://192.0.2.1:4000"));
    EXPECT_EQ(conn.socket, nullptr);
}
