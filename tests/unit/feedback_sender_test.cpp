// The feedback sender: the form body, the error texts, and sends to a local HTTPS server that
// answers, refuses, stalls or cuts its reply short.
#include <gtest/gtest.h>
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>

#include "app/feedback_sender.h"
#include "core/xmalloc.h"
#include "tests/support/https_server.h"

namespace {

const std::string SOURCE = "Morvane%206.0.1%2B6a1135d94";

std::string take(char* error) {
    std::string out = error ? error : "(sent)";
    xfree(error);
    return out;
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

TEST(FeedbackBody, EncodesEachValueAndSendsAnEmptyAddressAsAnonymous) {
    EXPECT_EQ(std::string(feedback_source()), "Morvane 6.0.1+6a1135d94");
    struct row {
        std::string email, message, body;
    } rows[] = {
        {"", "", "subject=Morvane&source=" + SOURCE + "&email=anonymous&message="},
        {"", "hi", "subject=Morvane&source=" + SOURCE + "&email=anonymous&message=hi"},
        {"me@x.org", "a b&c", "subject=Morvane&source=" + SOURCE + "&email=me%40x.org&message=a%20b%26c"},
        {"a=b", "-._~%+\n\xC3\xA4", "subject=Morvane&source=" + SOURCE + "&email=a%3Db&message=-._~%25%2B%0A%C3%A4"},
        {" ", std::string("x\0y", 3), "subject=Morvane&source=" + SOURCE + "&email=%20&message=x%00y"},
    };
    for (const row& r : rows) EXPECT_EQ(feedback_body(r.email, r.message), r.body) << r.message;
}

TEST(FeedbackBody, ErrorTexts) {
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    EXPECT_EQ(feedback_error_text(CURLE_OPERATION_TIMEDOUT, bytes("partial")), "Timed out");
    EXPECT_EQ(feedback_error_text(CURLE_COULDNT_CONNECT, {}), "Unknown Error");
    EXPECT_EQ(feedback_error_text(CURLE_PARTIAL_FILE, bytes("went wrong")), "went wrong");
    EXPECT_EQ(feedback_error_text(CURLE_PARTIAL_FILE, bytes(std::string("ab\0cd", 5))), "ab");
    EXPECT_EQ(feedback_error_text(CURLE_PARTIAL_FILE, bytes(std::string(3000, 'x'))), std::string(1024, 'x'));
    // A reply that reads as a format is shown as it is.
    EXPECT_EQ(feedback_error_text(CURLE_PARTIAL_FILE, bytes("%s%n")), "%s%n");
}

class FeedbackSend : public ::testing::Test {
protected:
    https_server server;
    std::string url = server.base_url() + "/", ca = server.ca_file();
    feedback_target target{url.c_str(), ca.c_str()};
};

TEST_F(FeedbackSend, AnyStatusCountsAsSent) {
    for (int status : {200, 302, 500}) {
        server.answer("/", status, "<html>whatever</html>");
        EXPECT_EQ(take(feedback_send(&target, "", "a b&c")), "(sent)") << status;
    }
    std::vector<https_request> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body, "subject=Morvane&source=" + SOURCE + "&email=anonymous&message=a%20b%26c");
}

TEST_F(FeedbackSend, FailuresGiveTheirErrorText) {
    // A reply cut short shows what came of it.
    server.partial("/", 500, 5000, "Server is busy");
    EXPECT_EQ(take(feedback_send(&target, "", "hi")), "Server is busy");

    // Refused: no reply at all.
    std::string refused = "https://127.0.0.1:" + std::to_string(closed_port()) + "/";
    feedback_target nowhere{refused.c_str(), ca.c_str()};
    EXPECT_EQ(take(feedback_send(&nowhere, "", "hi")), "Unknown Error");

    // The certificate is checked: a server the trusted authorities do not vouch for is refused.
    feedback_target untrusted{url.c_str(), nullptr};
    EXPECT_EQ(take(feedback_send(&untrusted, "", "hi")), "Unknown Error");

    // No feedback host in this build: a clear error, nothing sent.
    feedback_target none{nullptr, nullptr};
    EXPECT_NE(take(feedback_send(&none, "", "hi")), "(sent)");
}

TEST_F(FeedbackSend, AReplyWithoutEndIsCutAtTheBoundAndShownAsItsFirstBytes) {
    server.endless("/", 'r');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(take(feedback_send(&target, "", "hi")), std::string(1024, 'r'));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(FEEDBACK_TIMEOUT_S));
}

TEST_F(FeedbackSend, AServerThatNeverAnswersTimesOutWithinTheLimit) {
    server.stall("/");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(take(feedback_send(&target, "", "hi")), "Timed out");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(FEEDBACK_TIMEOUT_S + 2));
}

// The detached sender: its outcome reaches the sink, and the count of running senders lets the
// shutdown wait for it.
namespace {
std::mutex sink_mutex;
std::condition_variable sink_cv;
std::vector<std::string> outcomes;
void record(char* error) {
    std::lock_guard<std::mutex> lock(sink_mutex);
    outcomes.push_back(take(error));
    sink_cv.notify_all();
}
}  // namespace

TEST_F(FeedbackSend, DetachedSendersReportToTheSinkAndAreCounted) {
    server.answer("/", 200, "ok");
    feedback_set_target(&target);
    feedback_set_result_sink(record);
    feedback_send_async("me@x.org", "hello");
    {
        std::unique_lock<std::mutex> lock(sink_mutex);
        ASSERT_TRUE(sink_cv.wait_for(lock, std::chrono::seconds(15), [] { return !outcomes.empty(); }));
        EXPECT_EQ(outcomes[0], "(sent)");
    }
    EXPECT_TRUE(feedback_senders_wait(5000));
    EXPECT_EQ(feedback_senders_running(), 0u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, "subject=Morvane&source=" + SOURCE + "&email=me%40x.org&message=hello");

    // A sender still running when the sink goes (the window ended) drops its outcome; the wait
    // tells whether it has ended.
    server.stall("/");
    feedback_send_async("", "late");
    EXPECT_EQ(feedback_senders_running(), 1u);
    feedback_set_result_sink(nullptr);
    EXPECT_FALSE(feedback_senders_wait(100));
    EXPECT_TRUE(feedback_senders_wait(15000));
    EXPECT_EQ(outcomes.size(), 1u);
    feedback_set_target(nullptr);
}

TEST(FeedbackSendAsync, ASenderThatCannotStartReportsAnError) {
    feedback_set_result_sink(record);
    feedback_set_spawn([](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    outcomes.clear();
    feedback_send_async("", "hi");
    feedback_set_spawn(nullptr);
    feedback_set_result_sink(nullptr);
    ASSERT_EQ(outcomes.size(), 1u);  // at once, on the calling thread
    EXPECT_NE(outcomes[0], "(sent)");
    EXPECT_EQ(feedback_senders_running(), 0u);
}
