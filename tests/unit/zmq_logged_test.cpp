/*
 * Tests the logging wrappers around ZeroMQ calls. A real failure prints one line with the caller's
 * file name, a line number, the function and the error as number and text, while EAGAIN from a
 * non-blocking call prints nothing. A PUSH/PULL pair over inproc checks that parts sent together
 * arrive as one multipart message. A fake send function handed to zmq_send_parts_with checks the
 * flags given to each part and that sending stops at the first failing part.
 */
#include <gtest/gtest.h>

#include <zmq.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "foundation/zmq_logged.h"

namespace {

// Sockets over one context; the log writer is not running, so log lines go to standard output.
class ZmqLogged : public ::testing::Test {
protected:
    // Linger 0 lets TearDown close sockets that still hold unsent messages without zmq_ctx_term
    // waiting for them.
    void SetUp() override {
        ctx = zmq_ctx_new();
        push = zmq_socket(ctx, ZMQ_PUSH);
        pull = zmq_socket(ctx, ZMQ_PULL);
        int linger = 0;
        zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(pull, ZMQ_LINGER, &linger, sizeof linger);
    }
    void TearDown() override {
        zmq_close(push);
        zmq_close(pull);
        zmq_ctx_term(ctx);
    }
    // Only the test that moves data binds. Elsewhere the sockets have no peer, so non-blocking
    // calls get EAGAIN, and a send on PULL or a receive on PUSH fails with ENOTSUP.
    void connect() {
        ASSERT_EQ(zmq_bind(pull, "inproc://zmq_logged_test"), 0);
        ASSERT_EQ(zmq_connect(push, "inproc://zmq_logged_test"), 0);
    }
    // Builds a regex that must match the whole captured output: the file name and any digits in
    // brackets, the function (TestBody inside a gtest test), the message, then err and
    // zmq_strerror(err) in parentheses. This way the check does not rest on the platform's value
    // for the error.
    static std::string failure_line(const char* what, int err) {
        return std::string("\\[zmq_logged_test\\.cpp:\\d+\\] \\[TestBody\\] ") + what + " \\(" +
               std::to_string(err) + ", " + zmq_strerror(err) + "\\)\n";
    }
    void* ctx = nullptr;
    void* push = nullptr;
    void* pull = nullptr;
};

// Cleared by the test that uses it before each run of zmq_send_parts_with.
std::vector<std::pair<int, int>> g_sent;  // (size, flags) of each call of the fake
// The call that fails is the one made when this many parts are already recorded; -1 means no call
// fails.
int g_fail_at = -1;

// Has zmq_send's shape. It records (size, flags) and returns size, or at call g_fail_at it sets
// errno to EHOSTUNREACH and returns -1 without recording, so g_sent holds only the parts that went
// out.
int fake_send(void*, const void*, size_t size, int flags) {
    if ((int)g_sent.size() == g_fail_at) {
        errno = EHOSTUNREACH;
        return -1;
    }
    g_sent.emplace_back((int)size, flags);
    return (int)size;
}

}  // namespace

TEST_F(ZmqLogged, FailuresAreLoggedWithTheCallersPosition) {
    char buf[8];
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZMQ_SEND_LOGGED(pull, "x", 1, 0), -1);  // a PULL socket cannot send
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(failure_line("zmq_send_failed", ENOTSUP)))) << out;

    testing::internal::CaptureStdout();
    EXPECT_EQ(ZMQ_RECV_LOGGED(push, buf, sizeof buf, 0), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(failure_line("zmq_recv_failed", ENOTSUP)))) << out;

    zmq_msg_t msg;
    zmq_msg_init(&msg);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZMQ_MSG_RECV_LOGGED(&msg, push, 0), -1);
    EXPECT_EQ(zmq_errno(), ENOTSUP);  // still the failure's, after logging it
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(failure_line("zmq_msg_recv failed", ENOTSUP)))) << out;
    zmq_msg_close(&msg);

    byte_span parts[2] = {{(uint8_t*)"a", 1}, {(uint8_t*)"b", 1}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZMQ_SEND_PARTS_LOGGED(pull, parts, 2, 0), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(failure_line("zmq_send_parts failed", ENOTSUP)))) << out;
}

TEST_F(ZmqLogged, NothingToDoNowIsNotLogged) {
    char buf[8];
    byte_span parts[1] = {{(uint8_t*)"a", 1}};
    testing::internal::CaptureStdout();
    // No peer and no waiting: EAGAIN from all three.
    EXPECT_EQ(ZMQ_SEND_LOGGED(push, "x", 1, ZMQ_DONTWAIT), -1);
    EXPECT_EQ(ZMQ_SEND_PARTS_LOGGED(push, parts, 1, ZMQ_DONTWAIT), -1);
    EXPECT_EQ(ZMQ_RECV_LOGGED(pull, buf, sizeof buf, ZMQ_DONTWAIT), -1);
    // Only the last call's errno is checked; the empty capture shows that none of the three
    // logged.
    EXPECT_EQ(zmq_errno(), EAGAIN);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ZmqLogged, PartsArriveAsOneMessage) {
    connect();
    // A lone zero byte and an empty part show that parts go by length, not as C strings: 1 + 5 + 0
    // = 6 bytes.
    byte_span parts[3] = {{(uint8_t*)"\x00", 1}, {(uint8_t*)"hello", 5}, {(uint8_t*)"", 0}};
    EXPECT_EQ(ZMQ_SEND_PARTS_LOGGED(push, parts, 3, ZMQ_SNDMORE), 6);  // SNDMORE taken off the last part
    // Zero parts send nothing and return 0, so "next" starts a message of its own.
    EXPECT_EQ(zmq_send_parts(push, parts, 0, 0), 0);
    EXPECT_EQ(ZMQ_SEND_LOGGED(push, "next", 4, 0), 4);
    char buf[16];
    std::vector<std::string> frames;
    std::vector<int> more;
    // After each frame ZMQ_RCVMORE tells whether another frame of the same message follows (1) or
    // the message ended (0).
    for (int i = 0; i < 4; i++) {
        int n = ZMQ_RECV_LOGGED(pull, buf, sizeof buf, 0);
        ASSERT_GE(n, 0);
        frames.emplace_back(buf, (size_t)n);
        int m = 0;
        size_t len = sizeof m;
        zmq_getsockopt(pull, ZMQ_RCVMORE, &m, &len);
        more.push_back(m);
    }
    EXPECT_EQ(frames, (std::vector<std::string>{std::string(1, '\0'), "hello", "", "next"}));
    // The empty third part closes the first message, and "next" is a one-frame message.
    EXPECT_EQ(more, (std::vector<int>{1, 1, 0, 0}));
}

TEST(ZmqSendParts, FlagsAndStopAtFirstFailure) {
    byte_span parts[3] = {{(uint8_t*)"aa", 2}, {(uint8_t*)"bbb", 3}, {(uint8_t*)"c", 1}};
    g_sent.clear();
    g_fail_at = -1;
    // 2 + 3 + 1 = 6. The caller's ZMQ_DONTWAIT stays on every part, and ZMQ_SNDMORE is added to
    // all but the last.
    EXPECT_EQ(zmq_send_parts_with(fake_send, nullptr, parts, 3, ZMQ_DONTWAIT), 6);
    EXPECT_EQ(g_sent, (std::vector<std::pair<int, int>>{
                          {2, ZMQ_DONTWAIT | ZMQ_SNDMORE}, {3, ZMQ_DONTWAIT | ZMQ_SNDMORE}, {1, ZMQ_DONTWAIT}}));
    g_sent.clear();
    // The second call fails, so the whole send reports -1.
    g_fail_at = 1;
    EXPECT_EQ(zmq_send_parts_with(fake_send, nullptr, parts, 3, 0), -1);
    EXPECT_EQ(g_sent.size(), 1u);  // the first part stays sent, the third is not tried
}
