/*
 * Runs the update check against a local HTTPS test server that answers the version file with
 * chosen bodies, then inspects the parsed result, the request headers and the shared statistics
 * state. Each fixture test points an update_source at that server's base URL and test authority
 * file. check() calls get_latest_version_from and hands the result to a unique_ptr. Separate tests
 * cover TLS refusal, builds with no update host, result cloning and its IPC view, and the
 * background thread that delivers a result through a callback.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "app/update_checker.h"
#include "core/xmalloc.h"
#include "foundation/settings.h"
#include "foundation/settings_v3.h"
#include "foundation/stats.h"
#include "tests/support/https_server.h"
#include "tests/support/settings_records.h"

static const char VERSION_PATH[] = "/Morvane.version.txt";

// Lets unique_ptr release results through update_check_result_free, so a failing ASSERT that
// returns early still frees them.
struct result_deleter {
    void operator()(update_check_result* r) const { update_check_result_free(r); }
};
using result_ptr = std::unique_ptr<update_check_result, result_deleter>;

class UpdateCheck : public ::testing::Test {
protected:
    https_server server;
    update_source source{};
    // base and ca are kept as members because source holds only their c_str() pointers, which stay
    // valid while the strings are left unchanged for the rest of the test.
    void SetUp() override {
        base = server.base_url();
        ca = server.ca_file();
        source.base_url = base.c_str();
        source.ca_file = ca.c_str();
    }
    result_ptr check() { return result_ptr(get_latest_version_from(&source)); }
    std::string base, ca;
};

TEST_F(UpdateCheck, ComparesTheServersVersionWithOurs) {
    struct row {
        const char* body;
        bool ok;
        bool newer;
        const char* version;
    } rows[] = {
        {"6.0.2\r\n", true, true, "6.0.2"},
        {"6.0.2\n\r\n", true, true, "6.0.2"},
        {"6.0.1+abc", true, false, "6.0.1+abc"},   // build metadata does not count
        {"6.0.1-rc.1", true, false, "6.0.1-rc.1"}, // a pre-release of our version is lower
        {"6.0.0", true, false, "6.0.0"},
        {"", false},
        {" 6.0.2", false},
        {"6.0.2 \n", false},  // only line ends are cut
        {"hello", false},
    };
    for (const row& r : rows) {
        // Each row swaps the body the server returns. Our version, as the request header in the
        // next test shows, is 6.0.1 with build metadata, so of these only 6.0.2 counts as newer.
        server.answer(VERSION_PATH, 200, r.body);
        result_ptr result = check();
        // A null result means the body was refused; the quoted body in the message shows which row
        // failed.
        ASSERT_EQ(result != nullptr, r.ok) << '"' << r.body << '"';
        if (!result) continue;
        EXPECT_EQ(result->is_newer, r.newer) << r.body;
        EXPECT_STREQ(result->version, r.version);
        EXPECT_EQ(result->reserved_text, nullptr);
        // Both download URLs are built from the source's base URL, whatever the version text says.
        EXPECT_EQ(std::string(result->archive_url), base + "/Morvane.zip");
        EXPECT_EQ(std::string(result->signature_url), base + "/Morvane.zip.sig");
    }
}

TEST_F(UpdateCheck, SendsOurVersionAndTheStatisticsAndClearsTheirEventsOnlyOnDelivery) {
    settings_init_defaults();
    stats_init_at(settings_v3_get_defaults(), 1000, 1700000000);
    stats_push_event_kind(MORVANE_STATS_EVENT_RUN_WITHOUT_ACTIVITY_TAG);
    // The expected header is encoded before any check, from a state that holds exactly the one
    // pushed event.
    char* expected_meta = stats_encode_base64();
    ASSERT_NE(expected_meta, nullptr);

    // An error page is no delivery: the event stays.
    EXPECT_EQ(check(), nullptr);
    // No answer is set for the version path yet, so this first request gets the server's error
    // reply.
    stats_ptr after_404(stats_snapshot());
    EXPECT_EQ(after_404->events_count, 1u);

    server.answer(VERSION_PATH, 200, "6.0.2\r\n");
    EXPECT_NE(check(), nullptr);
    stats_ptr after_200(stats_snapshot());
    // Only the successful reply clears the events, so both requests carried the same encoded
    // statistics.
    EXPECT_EQ(after_200->events_count, 0u);
    stats_deinit();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const https_request& req : requests) {
        EXPECT_EQ(req.path, VERSION_PATH);
        EXPECT_EQ(req.header("Morvane-Version"), "6.0.1+6a1135d94");
        EXPECT_EQ(req.header("Morvane-Meta-1"), expected_meta);
        EXPECT_EQ(req.header_count("Morvane-Meta-1"), 1u);
    }
    // The header is the Stats record, base64 with padding, on one line.
    std::string meta = requests[1].header("Morvane-Meta-1");
    std::vector<unsigned char> decoded(meta.size());
    // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' takes one byte off n. For
    // example, the block "QQ==" decodes to 3 bytes, of which 1 is data.
    int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(meta.data()), (int)meta.size());
    ASSERT_GT(n, 0);
    while (!meta.empty() && meta.back() == '=') meta.pop_back(), n--;
    stats_ptr sent(morvane_stats_deserialize(decoded.data(), (size_t)n));
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->events_count, 1u);
    xfree(expected_meta);
}

TEST_F(UpdateCheck, WithoutStatisticsTheMetaHeaderIsLeftOut) {
    server.answer(VERSION_PATH, 200, "6.0.2");
    // No statistics are set up in this test, so the request carries only the version header.
    EXPECT_NE(check(), nullptr);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header_count("Morvane-Meta-1"), 0u);
    EXPECT_EQ(requests[0].header("Morvane-Version"), "6.0.1+6a1135d94");
}

TEST_F(UpdateCheck, VersionFilesAreCappedBeforeTheyGoAnywhere) {
    // A 6-character prefix plus UPDATE_CHECKER_MAX_VERSION_SIZE - 6 letters makes a body exactly
    // at the cap, and it is still accepted whole.
    const std::string at_cap = "6.0.2+" + std::string(UPDATE_CHECKER_MAX_VERSION_SIZE - 6, 'a');
    server.answer(VERSION_PATH, 200, at_cap);
    result_ptr ok = check();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(strlen(ok->version), UPDATE_CHECKER_MAX_VERSION_SIZE);

    struct row {
        const char* what;
        std::function<void()> serve;
    } rows[] = {
        {"one byte over", [&] { server.answer(VERSION_PATH, 200, at_cap + "a"); }},
        {"5 MiB version", [&] { server.answer(VERSION_PATH, 200, "6.0.2+" + std::string(5 << 20, 'a')); }},
        {"endless", [&] { server.endless(VERSION_PATH, '1'); }},
    };
    for (const row& r : rows) {
        r.serve();
        testing::internal::CaptureStdout();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(check(), nullptr) << r.what;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string log = testing::internal::GetCapturedStdout();
        // The log must name the cap, which shows that the transfer was cut by its size and not by
        // some other network error.
        EXPECT_NE(log.find("curl_easy_perform() failed: response larger than " +
                           std::to_string(UPDATE_CHECKER_MAX_VERSION_SIZE) + " bytes"),
                  std::string::npos)
            << r.what << log;
        EXPECT_LT(s, 4.0) << r.what;  // ended by the cap, not by the time-out
    }
}

TEST_F(UpdateCheck, AServerThatDoesNotAnswerWithinFiveSecondsFails) {
    server.stall(VERSION_PATH);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check(), nullptr);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The 4.5 s lower bound shows that the check waited out its time-out rather than failing
    // early.
    EXPECT_GE(s, 4.5);
    EXPECT_LT(s, 15.0);
}

TEST(UpdateCheckTls, CertificateAndHostNameAreChecked) {
    // Trusted by nobody: the system's bundle does not hold the test authority.
    https_server untrusted;
    untrusted.answer(VERSION_PATH, 200, "6.0.2");
    std::string base = untrusted.base_url();
    update_source source{base.c_str(), nullptr, nullptr, 0};
    EXPECT_EQ(result_ptr(get_latest_version_from(&source)), nullptr);

    // A trusted certificate for another host name.
    https_server other_host("DNS:updates.invalid");
    other_host.answer(VERSION_PATH, 200, "6.0.2");
    std::string base2 = other_host.base_url(), ca2 = other_host.ca_file();
    update_source source2{base2.c_str(), ca2.c_str(), nullptr, 0};
    EXPECT_EQ(result_ptr(get_latest_version_from(&source2)), nullptr);
    // Neither server records a request, because both checks fail during the TLS handshake, before
    // any HTTP request is sent.
    EXPECT_TRUE(untrusted.requests().empty());
    EXPECT_TRUE(other_host.requests().empty());
}

TEST(UpdateCheckHost, ABuildWithoutUpdateHostSkipsTheCheck) {
    // The test applies only to builds whose built-in base URL is null.
    if (update_checker_built_in_base_url()) GTEST_SKIP() << "this build has an update host";
    EXPECT_EQ(get_latest_version(), nullptr);
}

TEST(UpdateCheckResult, CloneCopiesEveryTextAndTheIpcFormBorrowsThem) {
    result_ptr r(update_check_result_from_response("6.0.2\r\n", "https://h"));
    ASSERT_NE(r, nullptr);
    // The clone owns fresh copies, so its version pointer differs from the original's while the
    // text matches.
    result_ptr copy(update_check_result_clone(r.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->is_newer, 1);
    EXPECT_NE(copy->version, r->version);
    EXPECT_STREQ(copy->version, "6.0.2");
    EXPECT_STREQ(copy->archive_url, "https://h/Morvane.zip");
    EXPECT_STREQ(copy->signature_url, "https://h/Morvane.zip.sig");
    EXPECT_EQ(copy->reserved_text, nullptr);
    // Both functions accept null: clone returns null and free does nothing.
    EXPECT_EQ(update_check_result_clone(nullptr), nullptr);
    update_check_result_free(nullptr);

    // The IPC form points at the result's own strings, so it is usable only while r is alive.
    auto msg = update_check_result_to_ipc(r.get());
    EXPECT_TRUE(msg.is_newer);
    EXPECT_EQ(msg.version, r->version);
    EXPECT_EQ(msg.archive_url, r->archive_url);
    EXPECT_EQ(msg.signature_url, r->signature_url);
    EXPECT_EQ(msg.reserved_text, nullptr);
}

TEST_F(UpdateCheck, RunsOnItsOwnThreadAndHandsTheResultOver) {
    server.answer(VERSION_PATH, 200, "6.0.2\r\n");
    struct box {
        std::mutex m;
        std::condition_variable cv;
        bool called = false;
        update_check_result* result = nullptr;
    } b;
    // Runs on the checker's thread. It stores the result under the mutex and then wakes the
    // waiting test.
    auto done = [](update_check_result* result, void* user) {
        auto* b = static_cast<box*>(user);
        std::lock_guard<std::mutex> lock(b->m);
        b->called = true;
        b->result = result;
        b->cv.notify_all();
    };
    update_check_thread* t = update_check_thread_start(&source, done, &b);
    ASSERT_NE(t, nullptr);
    {
        std::unique_lock<std::mutex> lock(b.m);
        // The predicate guards against spurious wake-ups and ends the wait as soon as called is
        // set; after 10 s the test fails instead.
        ASSERT_TRUE(b.cv.wait_for(lock, std::chrono::seconds(10), [&] { return b.called; }));
    }
    EXPECT_TRUE(update_check_thread_free(t, 5000));
    // The test takes over the handed result and frees it through result_ptr.
    result_ptr r(b.result);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->version, "6.0.2");
}
