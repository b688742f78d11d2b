#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/zmq_fd_poller.h"
#include "foundation/zmq_logged.h"

namespace {

// Two connected PAIR sockets: `mine` is polled, `peer` writes to it.
class ZmqFdPoller : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = zmq_ctx_new();
        mine = zmq_socket(ctx, ZMQ_PAIR);
        peer = zmq_socket(ctx, ZMQ_PAIR);
        int linger = 0;
        zmq_setsockopt(mine, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(peer, ZMQ_LINGER, &linger, sizeof linger);
        ASSERT_EQ(zmq_bind(mine, "inproc://fd-poller-test"), 0);
        ASSERT_EQ(zmq_connect(peer, "inproc://fd-poller-test"), 0);
        ASSERT_TRUE(zmq_fd_poller_init(&poller, &mine, 1));
    }
    void TearDown() override {
        if (mine) zmq_close(mine);
        if (peer) zmq_close(peer);
        zmq_ctx_term(ctx);
    }
    int wait(int timeout_ms) { return zmq_fd_poller_wait(&poller, timeout_ms, readable); }
    void peer_sends(char c) { ASSERT_EQ(zmq_send(peer, &c, 1, 0), 1); }
    // Takes one message; false when none was there.
    bool take() {
        char c;
        return zmq_recv(mine, &c, 1, ZMQ_DONTWAIT) == 1;
    }
    bool descriptor_says_input() {
        pollfd p{poller.fds[0], POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    void* ctx = nullptr;
    void* mine = nullptr;
    void* peer = nullptr;
    zmq_fd_poller poller;
    bool readable[1] = {};
};

TEST_F(ZmqFdPoller, reports_input_as_it_arrives_and_nothing_once_it_is_taken) {
    EXPECT_EQ(wait(0), 0);
    EXPECT_FALSE(readable[0]);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        peer_sends('a');
    });
    EXPECT_EQ(wait(5000), 1);  // woken by the message, long before the limit
    later.join();
    EXPECT_TRUE(readable[0]);
    EXPECT_TRUE(take());
    EXPECT_FALSE(take());
    zmq_fd_poller_drained(&poller, 0);  // read up to EAGAIN: the descriptor alone tells of more
    EXPECT_EQ(wait(0), 0);
    EXPECT_EQ(wait(10), 0);  // the time-out
    peer_sends('b');
    EXPECT_EQ(wait(1000), 1);
    EXPECT_TRUE(take());
}

TEST_F(ZmqFdPoller, input_left_behind_by_the_reader_is_reported_at_the_next_wait) {
    peer_sends('a');
    peer_sends('b');
    ASSERT_EQ(wait(1000), 1);
    EXPECT_TRUE(take());  // one message a turn, as the monitor takes hook events
    EXPECT_EQ(wait(0), 1);
    EXPECT_TRUE(readable[0]);
    EXPECT_TRUE(take());
    EXPECT_FALSE(take());
    EXPECT_EQ(wait(0), 0);
}

// A send on the polled socket reads its mailbox and so takes the descriptor's notice of input that
// came meanwhile: the input must still be reported.
TEST_F(ZmqFdPoller, input_whose_notice_a_send_took_is_still_reported) {
    ASSERT_EQ(wait(0), 0);
    peer_sends('a');
    // Sends read the mailbox at most about once a millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    char c = 'x';
    ASSERT_EQ(ZMQ_SEND_LOGGED(mine, &c, 1, 0), 1);
    ASSERT_FALSE(descriptor_says_input());  // the case: input there, descriptor quiet
    EXPECT_EQ(wait(0), 1);
    EXPECT_TRUE(readable[0]);
    EXPECT_TRUE(take());
}

TEST_F(ZmqFdPoller, a_plain_descriptor_beside_the_sockets_wakes_the_wait_and_is_told_apart) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    bool extra = true;
    EXPECT_EQ(zmq_fd_poller_wait(&poller, 0, readable, p[0], &extra), 0);
    EXPECT_FALSE(extra);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(zmq_fd_poller_wait(&poller, 5000, readable, p[0], &extra), 1);
    EXPECT_TRUE(extra);
    EXPECT_FALSE(readable[0]);
    peer_sends('a');
    EXPECT_EQ(zmq_fd_poller_wait(&poller, 0, readable, p[0], &extra), 2);
    EXPECT_TRUE(extra && readable[0]);
    close(p[0]);
    close(p[1]);
}

TEST_F(ZmqFdPoller, a_context_shut_down_ends_a_wait_with_ETERM) {
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        zmq_ctx_shutdown(ctx);
    });
    EXPECT_EQ(wait(5000), -1);
    EXPECT_EQ(zmq_errno(), ETERM);
    later.join();
}

}  // namespace
