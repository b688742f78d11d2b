/*
 * Saves the settings file off the calling thread, using one worker that holds at most one waiting
 * encoding. settings_writer_post serializes the record, then either writes it at once when there
 * is no worker, or swaps it into the pending slot and frees any older unwritten one. run takes the
 * slot and path under the lock and writes with the lock released, so posting never waits on the
 * disk. After stop is set, the worker returns only once the slot is empty, so a waiting write
 * still goes out.
 */
#include "app/settings_writer.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/xmalloc.h"
#include "foundation/settings_v3.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "platform/thread_name.h"

namespace {

struct writer {
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    // This buffer is owned and waits to be written; null data means nothing waits.
    byte_span pending = {};
    std::string path;
    bool stop = false;
};

writer* g_writer = nullptr;

void write_file(const byte_span& bytes, const std::string& path) {
    if (!file_write_atomic(path.c_str(), &bytes))
        w_log_printf(W_LOG_POS_FMT "ERR: failed to write settings file (path: %s)\n", W_LOG_POS, path.c_str());
}

void run(writer* w) {
    std::unique_lock<std::mutex> l(w->lock);
    for (;;) {
        w->wake.wait(l, [w] { return w->stop || w->pending.data; });
        if (!w->pending.data) return;  // stopping, nothing left
        byte_span bytes = w->pending;
        std::string path = w->path;
        w->pending = {};
        l.unlock();
        write_file(bytes, path);
        xfree(bytes.data);
        l.lock();
    }
}

}  // namespace

void settings_writer_start(void) {
    if (g_writer) return;
    g_writer = new writer;
    g_writer->thread = std::thread(run, g_writer);
    platform_thread_name(g_writer->thread, "settings-save");
}

void settings_writer_post(const morvane_settings_t* settings, const char* path) {
    if (!settings || !path) return;
    byte_span bytes = settings_v3_serialize_realloc(settings);
    if (!g_writer) {
        write_file(bytes, path);
        xfree(bytes.data);
        return;
    }
    {
        std::lock_guard<std::mutex> l(g_writer->lock);
        xfree(g_writer->pending.data);
        g_writer->pending = bytes;
        g_writer->path = path;
    }
    g_writer->wake.notify_one();
}

void settings_writer_stop(void) {
    if (!g_writer) return;
    {
        std::lock_guard<std::mutex> l(g_writer->lock);
        g_writer->stop = true;
    }
    g_writer->wake.notify_one();
    g_writer->thread.join();
    xfree(g_writer->pending.data);
    delete g_writer;
    g_writer = nullptr;
}
