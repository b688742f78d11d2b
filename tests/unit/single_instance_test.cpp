// The single-instance probe against what may listen on the IPC address: nothing, a running
// instance (which greets every new client with server_hello), and another program.
#include <gtest/gtest.h>

#include <zmq.h>

#include <string>
#include <thread>

#include "app/ipc_proto.h"
#include "app/single_instance.h"
#include "foundation/util.h"
#include "tests/support/tcp.h"

namespace {

constexpr int WAIT_MS = 5000;

struct SingleInstance : ::testing::Test {
    void* ctx = zmq_ctx_new();
    ~SingleInstance() override { zmq_ctx_term(ctx); }

    // Runs the probe against a listener that takes one connection, greets it when asked and
    // keeps what the probe sends.
    single_instance_result probe_listener(bool greets, tcp::bytes* received) {
        tcp::listener server;
        std::thread peer([&] {
            // The probe may first look whether anything listens with a connection that sends
            // nothing: the one that sends is the one that counts.
            for (int tries = 0; tries < 3 && received->empty(); tries++) {
                int fd = server.accept_one(WAIT_MS);
                if (fd < 0) return;
                if (greets) {
                    ipc_buffer hello = {};
                    morvane_ipc_message_t msg = ipc_server_hello(false);
                    EXPECT_TRUE(ipc_message_encode(&msg, &hello, nullptr));
                    send(fd, hello.data, hello.size, MSG_NOSIGNAL);
                    ipc_buffer_free(&hello);
                }
                *received = tcp::read_bytes(fd, 4, WAIT_MS);
                if (!received->empty()) tcp::closed_within(fd, WAIT_MS);  // until the probe is done
                close(fd);
            }
        });
        std::string addr = "tcp://127.0.0.1:" + std::to_string(server.port);
        single_instance_result r = enforce_single_instance(ctx, addr.c_str(), 1000);
        peer.join();
        return r;
    }
};

const tcp::bytes show_window = {0x03, 0xBA, 0x02, 0x00};

}  // namespace

TEST_F(SingleInstance, running_instance_gets_show_window_and_answers) {
    tcp::bytes received;
    EXPECT_EQ(probe_listener(true, &received), SINGLE_INSTANCE_ANSWERED);
    EXPECT_EQ(received, show_window);
}

TEST_F(SingleInstance, another_program_is_told_apart) {
    tcp::bytes received;
    uint64_t start = get_ticks_ms();
    EXPECT_EQ(probe_listener(false, &received), SINGLE_INSTANCE_FOREIGN);
    EXPECT_EQ(received, show_window);
    EXPECT_LT(get_ticks_ms() - start, 3000u);  // gave up after its wait
}

TEST_F(SingleInstance, nobody_listening_or_no_loopback_address_starts_normally) {
    // A port nobody listens on: bound, then released.
    int port;
    {
        tcp::listener free_port;
        port = free_port.port;
        close(free_port.fd);
        free_port.fd = -1;
    }
    for (std::string addr : {"tcp://127.0.0.1:" + std::to_string(port), std::string("tcp://0.0.0.0:4000"),
                             std::string("tcp://192.0.2.1:4000"), std::string("ipc:///tmp/x")}) {
        SCOPED_TRACE(addr);
        uint64_t start = get_ticks_ms();
        EXPECT_EQ(enforce_single_instance(ctx, addr.c_str(), 1000), SINGLE_INSTANCE_NONE);
        EXPECT_LT(get_ticks_ms() - start, 1000u);
    }
}
