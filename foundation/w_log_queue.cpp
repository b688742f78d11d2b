// The log's writer thread fed through a queue under a lock: for the helper processes, which log
// little and do not load ZeroMQ.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/util.h"
#include "foundation/w_log.h"
#include "foundation/w_log_sink.h"
#include "platform/sleep.h"
#include "platform/thread_name.h"

namespace {

// Lines waiting beyond this many bytes are dropped (logging never fails nor grows without bound).
constexpr size_t W_LOG_QUEUE_MAX_BYTES = 1u << 20;

struct queue_writer {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> lines;
    size_t bytes = 0;
    bool stop = false;
    bool started = false;
    std::atomic<bool> done{false};
};
queue_writer g_queue;

bool queue_line(const char* text, size_t len) {
    {
        std::lock_guard<std::mutex> lock(g_queue.mutex);
        if (g_queue.stop || g_queue.bytes + len > W_LOG_QUEUE_MAX_BYTES) return true;  // lost
        g_queue.lines.emplace_back(text, len);
        g_queue.bytes += len;
    }
    g_queue.cv.notify_one();
    return true;
}

void queue_flush_for_exit(void) {
    {
        std::lock_guard<std::mutex> lock(g_queue.mutex);
        g_queue.stop = true;
    }
    g_queue.cv.notify_one();
    for (int i = 0; i < 200 && !g_queue.done.load(); i++) platform_sleep_ms(10);
}

const w_log_sink queue_sink = {queue_line, queue_flush_for_exit};

void queue_writer_main(std::string path, std::string early) {
    w_log_sink_mark_writer_thread();
    FILE* file = path.empty() ? nullptr : file_open_utf8(path.c_str(), "wb");
    if (file && !early.empty()) {
        fwrite(early.data(), 1, early.size(), file);
        fflush(file);
    }
    char stamp[64];
    std::deque<std::string> batch;
    for (;;) {
        bool stopping;
        {
            std::unique_lock<std::mutex> lock(g_queue.mutex);
            g_queue.cv.wait(lock, [] { return g_queue.stop || !g_queue.lines.empty(); });
            batch.swap(g_queue.lines);
            g_queue.bytes = 0;
            stopping = g_queue.stop;
        }
        for (const std::string& line : batch) {
            if (line.size() < 2 || !file) continue;  // as the other writer: such texts are dropped
            int stamp_len = w_log_timestamp(stamp, sizeof stamp);
            if (stamp_len > 0) fwrite(stamp, 1, (size_t)stamp_len, file);
            fwrite(line.data(), 1, line.size(), file);
        }
        batch.clear();
        if (file) fflush(file);
        if (stopping) break;
    }
    if (file) fclose(file);
    g_queue.done.store(true);
}

}  // namespace

void w_log_queue_init(const char* path) {
    {
        std::lock_guard<std::mutex> lock(g_queue.mutex);
        if (g_queue.started) return;
        g_queue.started = true;
    }
    std::thread writer(queue_writer_main, std::string(path ? path : ""), w_log_sink_take_early_lines());
    platform_thread_name(writer, "log");
    writer.detach();  // runs for the rest of the process; a fatal exit waits for its lines
    w_log_sink_set(&queue_sink);
}
