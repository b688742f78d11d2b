// The process monitor's entries and list changes, and a stop while its thread is busy.
#include "app/process_monitor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/xmalloc.h"
#include "foundation/util.h"
#include "proto/settings.pb.h"

namespace {

// Makes an entry that has only a pid and a name. The name goes through xstrdup; path and title
// stay null.
process_monitor_entry named(uint32_t pid, const char* name) {
    return {pid, xstrdup(name), nullptr, nullptr};
}

// Writes the list as "pid:name " pairs in order, with a trailing space. One string comparison then
// checks both order and contents.
std::string names(const std::vector<process_monitor_entry>& list) {
    std::string s;
    for (const process_monitor_entry& e : list) s += std::to_string(e.pid) + ":" + e.binary_name + " ";
    return s;
}

}  // namespace

// The binary name is the last component. A backslash separates components only in a drive path
// such as "C:\\…". A forward slash after a drive also separates. An empty or null path gives null.
TEST(ProcessMonitorEntry, BinaryNameAndTexts) {
    struct row {
        const char* path;
        const char* name;
    };
    const row rows[] = {
        {"/usr/bin/xterm", "xterm"},
        {"/home/u/odd\\name", "odd\\name"},  // a backslash is part of a Linux file name
        {"C:\\Games\\game.exe", "game.exe"},
        {"Z:/games/run.exe", "run.exe"},
        {"game.exe", "game.exe"},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const row& r : rows) {
        char* name = process_monitor_binary_name(r.path);
        if (r.name) {
            EXPECT_STREQ(name, r.name) << r.path;
        } else {
            EXPECT_EQ(name, nullptr);
        }
        xfree(name);
    }

    // A zeroed reading carries only a pid. With zero lengths the entry's name, path and title are
    // null, not empty strings.
    process_monitor_reading reading{};
    reading.pid = 42;
    process_monitor_entry e = process_monitor_entry_from_reading(&reading);
    EXPECT_EQ(e.pid, 42u);
    EXPECT_EQ(e.binary_name, nullptr);
    EXPECT_EQ(e.binary_path, nullptr);
    EXPECT_EQ(e.window_title, nullptr);

    // The length fields are set next to the text because the entry is built from those lengths.
    strcpy(reading.title, "Lobby");
    reading.title_length = 5;
    strcpy(reading.path, "/usr/games/game");
    reading.path_length = strlen(reading.path);
    e = process_monitor_entry_from_reading(&reading);
    // The binary name comes from the reading's path, so "/usr/games/game" gives "game".
    EXPECT_STREQ(process_monitor_entry_text(&e, MORVANE_ACTIVATION_TRIGGER_TYPE_BINARY_NAME), "game");
    EXPECT_STREQ(process_monitor_entry_text(&e, MORVANE_ACTIVATION_TRIGGER_TYPE_BINARY_PATH), "/usr/games/game");
    EXPECT_STREQ(process_monitor_entry_text(&e, MORVANE_ACTIVATION_TRIGGER_TYPE_WINDOW_TITLE), "Lobby");
    // Trigger types other than the three known ones, such as 3 or -1, return null.
    EXPECT_EQ(process_monitor_entry_text(&e, 3), nullptr);
    EXPECT_EQ(process_monitor_entry_text(&e, -1), nullptr);
    // Freeing nulls the fields, so reading them afterwards sees null.
    process_monitor_entry_free(&e);
    EXPECT_EQ(e.binary_name, nullptr);
    EXPECT_EQ(e.window_title, nullptr);
}

// Adding a pid that is already listed replaces its entry in place. Pid 10 keeps the first slot
// with the new name and is not appended a second time.
TEST(ProcessMonitorList, APidIsListedOnce) {
    std::vector<process_monitor_entry> list;
    process_monitor_list_add(&list, named(10, "snap"));
    process_monitor_list_add(&list, named(11, "other"));
    // The same process reported again (listed by the snapshot, then seen as started).
    process_monitor_list_add(&list, named(10, "started"));
    EXPECT_EQ(names(list), "10:started 11:other ");

    process_monitor_list_remove(&list, 10);
    EXPECT_EQ(names(list), "11:other ");
    // Removing a pid that is not in the list leaves it unchanged.
    process_monitor_list_remove(&list, 99);
    EXPECT_EQ(names(list), "11:other ");
    process_monitor_list_remove(&list, 11);
    EXPECT_TRUE(list.empty());
}

// ---- A stop while the thread is busy -------------------------------------------------------------

namespace {

// A desktop whose foreground read blocks while `hold` is set.
struct slow_desktop {
    // m guards the three flags, and cv is notified whenever one of them changes.
    std::mutex m;
    std::condition_variable cv;
    // While hold is true, a foreground read blocks.
    bool hold = false;
    // reading becomes true once the monitor thread has entered the blocking read.
    bool reading = false;
    // closed becomes true once the world's close callback has run.
    bool closed = false;
} g_desk;

// The returned pointer is the context handed to each later callback.
void* slow_open(void) { return &g_desk; }
void slow_close(void*) {
    std::lock_guard<std::mutex> lock(g_desk.m);
    g_desk.closed = true;
    g_desk.cv.notify_all();
}
// Sets reading and notifies before it waits, so the test can see that the thread is stuck here.
// The pid is written only after hold is cleared.
void slow_read_foreground(void*, process_monitor_reading* out) {
    std::unique_lock<std::mutex> lock(g_desk.m);
    g_desk.reading = true;
    g_desk.cv.notify_all();
    g_desk.cv.wait(lock, [] { return !g_desk.hold; });
    out->pid = 7;
}
// Waits on the terminate descriptor for up to timeout_ms. If it is readable the result is
// PROCESS_MONITOR_WAKE_TERMINATE; a timeout or a poll error gives 0.
uint32_t slow_wait(void*, int terminate_fd, uint32_t timeout_ms) {
    pollfd fd = {terminate_fd, POLLIN, 0};
    return poll(&fd, 1, (int)timeout_ms) > 0 ? (uint32_t)PROCESS_MONITOR_WAKE_TERMINATE : 0u;
}
void slow_list_ids(void*, std::vector<uint32_t>* out) { *out = {1, 2}; }
size_t slow_image_path(void*, uint32_t, char* out, size_t) {
    out[0] = 0;
    return 0;
}
uint64_t slow_now_ms(void*) { return get_ticks_ms(); }

// Aggregate initialisation by position, so the callbacks must follow the field order of
// process_monitor_world.
constexpr process_monitor_world kSlow = {slow_open,     slow_close,      slow_read_foreground, slow_wait,
                                         slow_list_ids, slow_image_path, slow_now_ms};

// The predicate is checked under g_desk.m on every wake. The result is false if it still fails
// after ms milliseconds.
template <typename Pred>
bool wait_for(Pred pred, int ms) {
    std::unique_lock<std::mutex> lock(g_desk.m);
    return g_desk.cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

}  // namespace

TEST(ProcessMonitor, StopWhileTheThreadIsBusy) {
    void* ctx = zmq_ctx_new();
    // hold is set before init, so the thread's first foreground read blocks at once.
    g_desk.hold = true;
    process_monitor_init_with(ctx, &kSlow);
    // The first tick reads the foreground window, and stays there.
    ASSERT_TRUE(wait_for([] { return g_desk.reading; }, 3000));

    // deinit returns after about PROCESS_MONITOR_DEINIT_WAIT_MS even though the thread is stuck.
    // The bounds allow 5 ms of clock slack below and 200 ms above.
    uint64_t start = get_ticks_ms();
    process_monitor_deinit();
    uint64_t took = get_ticks_ms() - start;
    EXPECT_GE(took, PROCESS_MONITOR_DEINIT_WAIT_MS - 5);
    EXPECT_LT(took, PROCESS_MONITOR_DEINIT_WAIT_MS + 200);

    // Released, the thread stores its reading under its lock (still alive), sees the signal and
    // ends on its own.
    {
        std::lock_guard<std::mutex> lock(g_desk.m);
        g_desk.hold = false;
        g_desk.cv.notify_all();
    }
    // closed turns true only if the thread, after deinit returned, ran on to its close callback.
    ASSERT_TRUE(wait_for([] { return g_desk.closed; }, 3000));

    // zmq_ctx_term blocks while any socket of the context is open, so it comes after the thread
    // has finished.
    zmq_ctx_term(ctx);
}
