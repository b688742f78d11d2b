#include <gtest/gtest.h>

#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/util.h"
#include "foundation/w_log.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

const char* const STAMP = "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}\\+00:00 ";

// A running log writer over its own ZeroMQ context, writing into a temporary folder.
class WLogWriter : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("morvane-wlog-");
        ASSERT_FALSE(dir.empty());
        log_path = dir + "/Morvane.log";
        ctx = zmq_ctx_new();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        w_log_impl_deinit();
        if (ctx) terminate_context();
        fs::remove_all(dir);
    }
    // Ends the context; that hangs while any socket is still open, so it must finish.
    void terminate_context() {
        void* c = ctx;
        ctx = nullptr;
        auto done = std::async(std::launch::async, [c] { return zmq_ctx_term(c); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "zmq_ctx_term hangs: a log socket was left open";
            fflush(stdout);
            _exit(1);
        }
        EXPECT_EQ(done.get(), 0);
    }
    // Waits until the file holds `lines` lines (the writer works on its own thread).
    std::string wait_for_lines(size_t lines) {
        std::string text;
        for (int i = 0; i < 1000; i++) {
            text = read_file(log_path);
            if (split_lines(text).size() >= lines) break;
            sleep_ms(10);
        }
        return text;
    }
    // Waits until the file holds `what`.
    std::string wait_for_text(const char* what) {
        std::string text;
        for (int i = 0; i < 1000; i++) {
            text = read_file(log_path);
            if (text.find(what) != std::string::npos) break;
            sleep_ms(10);
        }
        return text;
    }
    std::string dir, log_path;
    void* ctx = nullptr;
};

}  // namespace

TEST(WLogTimestamp, FormatAndRounding) {
    struct {
        time_t sec;
        long nsec;
        const char* want;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00.000000+00:00 "},
        {1700000000, 123456789, "2023-11-14T22:13:20.123457+00:00 "},
        {1700000000, 1499, "2023-11-14T22:13:20.000001+00:00 "},
        {1700000000, 1500, "2023-11-14T22:13:20.000002+00:00 "},
        {1700000000, 999999499, "2023-11-14T22:13:20.999999+00:00 "},
        // The last 500 ns of a second round up into the next second.
        {1700000000, 999999500, "2023-11-14T22:13:21.000000+00:00 "},
        {1704067199, 999999999, "2024-01-01T00:00:00.000000+00:00 "},
    };
    for (auto& c : cases) {
        timespec ts{c.sec, c.nsec};
        char buf[64];
        int len = w_log_timestamp_at(buf, sizeof buf, &ts);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(len, (int)strlen(c.want));
    }
    char small[8];
    timespec ts{0, 0};
    EXPECT_EQ(w_log_timestamp_at(small, sizeof small, &ts), 33);  // snprintf semantics: cut, full length
    EXPECT_STREQ(small, "1970-01");
    EXPECT_EQ(w_log_timestamp_at(small, sizeof small, nullptr), 0);
    EXPECT_STREQ(small, "");

    char now[64];
    EXPECT_EQ(w_log_timestamp(now, sizeof now), 33);
    EXPECT_TRUE(std::regex_match(now, std::regex(STAMP))) << now;
}

TEST(WLog, WithoutWriterLinesGoToStandardOutput) {
    ASSERT_FALSE(w_log_impl_running());
    testing::internal::CaptureStdout();
    w_log_printf(W_LOG_POS_FMT "WARN: %s %d\n", W_LOG_POS, "x", 5);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex("\\[w_log_test\\.cpp:\\d+\\] \\[TestBody\\] WARN: x 5\n"))) << out;
}

TEST_F(WLogWriter, LinesBeforeTheFirstStartOpenItsFile) {
    // What the start logs before the log opens (a settings file refused, the defaults taken).
    testing::internal::CaptureStdout();
    w_log_printf("before the start %d\n", 1);
    w_log_printf("before the start %d\n", 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "before the start 1\nbefore the start 2\n");
    w_log_impl_init(ctx, log_path.c_str());
    w_log_printf("after the start\n");
    std::vector<std::string> lines = split_lines(wait_for_text("after the start"));
    w_log_impl_deinit();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(STAMP) + "before the start 1"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(STAMP) + "before the start 2"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(std::string(STAMP) + "after the start"))) << lines[2];

    // Only the first start takes them; lines between two runs go to standard output only.
    testing::internal::CaptureStdout();
    w_log_printf("between the runs\n");
    testing::internal::GetCapturedStdout();
    w_log_impl_init(ctx, log_path.c_str());
    w_log_printf("second run\n");
    std::string text = wait_for_text("second run");
    w_log_impl_deinit();
    EXPECT_EQ(split_lines(text).size(), 1u) << text;
}

// A program that tells its terminal what matters in lines of its own keeps the log's first lines
// off standard output: they still open the log.
TEST_F(WLogWriter, LinesBeforeTheFirstStartCanStayOffStandardOutput) {
    w_log_set_early_echo(false);
    testing::internal::CaptureStdout();
    w_log_printf("before the start, quietly\n");
    const std::string shown = testing::internal::GetCapturedStdout();
    w_log_set_early_echo(true);
    EXPECT_EQ(shown, "");
    w_log_impl_init(ctx, log_path.c_str());
    w_log_printf("after the start\n");
    std::vector<std::string> lines = split_lines(wait_for_text("after the start"));
    w_log_impl_deinit();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(STAMP) + "before the start, quietly"))) << lines[0];
}

TEST_F(WLogWriter, ThreadsWriteWholeStampedLines) {
    w_log_impl_init(ctx, log_path.c_str());
    ASSERT_TRUE(w_log_impl_running());
    const int threads = 6, per_thread = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([t] {
            std::string pad(50 + t * 40, (char)('a' + t));
            for (int i = 0; i < per_thread; i++) w_log_printf("thread %d line %d %s end\n", t, i, pad.c_str());
        });
    }
    for (auto& th : pool) th.join();
    std::string text = wait_for_lines(threads * per_thread);
    w_log_impl_deinit();
    EXPECT_FALSE(w_log_impl_running());
    terminate_context();

    std::vector<std::string> lines = split_lines(text);
    ASSERT_EQ(lines.size(), (size_t)(threads * per_thread));
    std::regex line_re(std::string(STAMP) + "thread (\\d) line (\\d+) ([a-z]+) end");
    std::vector<int> next(threads, 0);
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        int t = std::stoi(m[1]);
        // One thread's lines keep their order; each line is whole.
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
        EXPECT_EQ(m[3].str(), std::string(50 + t * 40, (char)('a' + t)));
    }
}

TEST_F(WLogWriter, DropsTinyTextsAndCutsLongOnes) {
    w_log_impl_init(ctx, log_path.c_str());
    w_log_printf("\n");
    w_log_printf("x");
    w_log_printf("%s", "");
    std::string long_text(70000, 'L');
    w_log_printf("%s\n", long_text.c_str());
    w_log_printf("ok\n");
    std::string text = wait_for_text("ok\n");
    w_log_impl_deinit();
    std::vector<std::string> lines = split_lines(text);
    ASSERT_EQ(lines.size(), 1u) << text.substr(0, 200);
    // Cut to 65535 bytes: the line feed went with the cut, so the next line follows at once.
    const std::string& line = lines[0];
    ASSERT_EQ(line.size(), 33u + 65535u + 33u + 2u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 33), std::regex(STAMP)));
    EXPECT_EQ(line.substr(33, 65535), std::string(65535, 'L'));
    EXPECT_TRUE(std::regex_match(line.substr(33 + 65535), std::regex(std::string(STAMP) + "ok")));
}

TEST_F(WLogWriter, SecondInitKeepsTheFirstFileAndStopIsClean) {
    std::string other = dir + "/other.log";
    w_log_impl_init(ctx, log_path.c_str());
    w_log_impl_init(ctx, other.c_str());
    w_log_printf("first file\n");
    std::string text = wait_for_text("first file");
    EXPECT_NE(text.find("first file\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(other));
    w_log_impl_deinit();
    w_log_impl_deinit();  // stopped already: nothing happens

    testing::internal::CaptureStdout();
    w_log_printf("after stop\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after stop\n");
    EXPECT_EQ(read_file(log_path).find("after stop"), std::string::npos);

    // A new start truncates the file.
    w_log_impl_init(ctx, log_path.c_str());
    w_log_printf("second run\n");
    text = wait_for_text("second run");
    w_log_impl_deinit();
    EXPECT_EQ(text.find("first file"), std::string::npos);
    EXPECT_NE(text.find("second run"), std::string::npos);
}

TEST_F(WLogWriter, LongLivedThreadLogsAcrossARestart) {
    w_log_impl_init(ctx, log_path.c_str());
    std::atomic<int> step{0};
    std::thread worker([&] {
        w_log_printf("worker run 1\n");
        step = 1;
        while (step.load() != 2) sleep_ms(1);
        w_log_printf("worker run 2\n");
        step = 3;
    });
    while (step.load() != 1) sleep_ms(1);
    wait_for_text("worker run 1");
    w_log_impl_deinit();
    w_log_impl_init(ctx, log_path.c_str());
    step = 2;
    while (step.load() != 3) sleep_ms(1);
    std::string text = wait_for_text("worker run 2");
    worker.join();
    w_log_impl_deinit();
    EXPECT_NE(text.find("worker run 2\n"), std::string::npos) << text;
}

TEST_F(WLogWriter, NoFileDrainsAndDropsLines) {
    w_log_impl_init(ctx, nullptr);
    for (int i = 0; i < 100; i++) w_log_printf("dropped %d\n", i);
    w_log_impl_deinit();
    w_log_impl_init(ctx, (dir + "/no/such/dir/x.log").c_str());
    w_log_printf("dropped too\n");
    w_log_impl_deinit();
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(WLogWriter, ShortLivedThreadsLeaveNoSocket) {
    // More threads than ZeroMQ's default socket limit (1023): each thread's socket must be
    // closed when the thread ends, or socket creation fails and the context cannot end.
    w_log_impl_init(ctx, log_path.c_str());
    for (int i = 0; i < 1100; i++) {
        std::thread([i] { w_log_printf("short %d\n", i); }).join();
    }
    w_log_printf("main done\n");
    std::string text = wait_for_text("main done");
    w_log_impl_deinit();
    terminate_context();
    EXPECT_NE(text.find("main done"), std::string::npos);
    EXPECT_GT(split_lines(text).size(), 1000u);
}

// Fatal and warning checks.

TEST(WLogChecks, AssertFailsWithExitCodeOne) {
    int two = 2;
    EXPECT_EXIT(w_assert(two == 3), testing::ExitedWithCode(1),
                "\\[w_log_test\\.cpp:[0-9]+\\] \\[TestBody\\] \\[ERROR\\] "
                "\\[w_log_test\\.cpp:[0-9]+\\] \\[TestBody\\] ASSERTION FAILED: two == 3\n");
    w_assert(two == 2);  // a true condition does nothing
}

TEST(WLogChecks, AssertMsgFailsWithExitCodeOne) {
    EXPECT_EXIT(w_assert_msg("bad value %d (%s)", 42, "why"), testing::ExitedWithCode(1),
                "\\[w_log_test\\.cpp:[0-9]+\\] \\[TestBody\\] \\[ERROR\\] ASSERTION FAILED: "
                "\\[w_log_test\\.cpp:[0-9]+\\] \\[TestBody\\] bad value 42 \\(why\\)\n");
}

TEST(WLogChecks, AssertTextIsCutTo1023Bytes) {
    std::string huge(3000, 'h');
    EXPECT_EXIT(w_assert_msg("%s", huge.c_str()), testing::ExitedWithCode(1),
                "\\] h{900,1020}\n");
}

TEST(WLogChecks, WarningLogsAndGoesOn) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    w_warn_msg("careful %d", 7);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(out, std::regex("\\[w_log_test\\.cpp:\\d+\\] \\[TestBody\\] \\[WARN\\] ASSERTION "
                                                 "FAILED: \\[w_log_test\\.cpp:\\d+\\] \\[TestBody\\] careful 7\n")))
        << out;
    // No display here: the box's text went to standard error.
    EXPECT_NE(err.find("Warning: [w_log_test.cpp:"), std::string::npos) << err;
}

TEST_F(WLogWriter, FatalLineReachesTheFileBeforeExit) {
    // The child process starts the writer, logs, then fails a check: its line must be on disk
    // (and on standard error) although the process ends at once.
    std::string path = log_path;
    void* c = ctx;
    EXPECT_EXIT(
        {
            w_log_impl_init(c, path.c_str());
            w_log_printf("before the failure\n");
            w_assert_msg("fatal %s", "now");
        },
        testing::ExitedWithCode(1), "\\[ERROR\\] ASSERTION FAILED: .*fatal now");
    std::string text = read_file(log_path);
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string(STAMP) + "before the failure\n" + STAMP +
                                                   "\\[w_log_test\\.cpp:\\d+\\] \\[TestBody\\] \\[ERROR\\] ASSERTION "
                                                   "FAILED: \\[w_log_test\\.cpp:\\d+\\] \\[TestBody\\] fatal now\n")))
        << text;
}

TEST_F(WLogWriter, QueueWriterWritesThreadLinesAndTheFatalOne) {
    // The helpers' writer (no ZeroMQ), in a child process, as it runs until the process ends.
    std::string path = log_path;
    EXPECT_EXIT(
        {
            w_log_queue_init(path.c_str());
            std::thread([] {
                for (int i = 0; i < 50; i++) w_log_printf("thread line %d\n", i);
            }).join();
            w_assert_msg("fatal %s", "now");
        },
        testing::ExitedWithCode(1), "\\[ERROR\\] ASSERTION FAILED: .*fatal now");
    // Lines kept from before the first start (none when an earlier test started a writer) head it.
    std::vector<std::string> lines = split_lines(read_file(log_path));
    ASSERT_GE(lines.size(), 51u);
    size_t first = lines.size() - 51;
    for (size_t i = 0; i < 50; i++) {
        EXPECT_TRUE(std::regex_match(lines[first + i], std::regex(std::string(STAMP) + "thread line " + std::to_string(i))))
            << lines[first + i];
    }
    EXPECT_TRUE(std::regex_search(lines.back(), std::regex(std::string("^") + STAMP + ".*\\[ERROR\\] ASSERTION FAILED: .*fatal now$")))
        << lines.back();
}
