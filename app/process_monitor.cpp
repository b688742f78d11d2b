/*
 * Runs the process monitor on a thread of its own. The thread binds a ZeroMQ PAIR socket, opens
 * the world table's context and takes a process snapshot, then loops: each tick it reads the
 * foreground window and compares process ids, and on an active-window wake-up it reads the
 * foreground again. Everything readers see lives in one shared state behind a mutex; the thread
 * builds new entries outside the lock, swaps them in under it, and frees replaced ones after
 * releasing it. Deinit signals a wake-up descriptor and waits on a condition variable for the
 * thread's last step, then joins or detaches; a shared_ptr keeps the state alive for a detached
 * thread.
 */
#include "app/process_monitor.h"

#include <poll.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/xmalloc.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"
#include "platform/wakeup.h"
#include "platform/thread_name.h"

namespace {

// Reached through g_self by the main thread and through the thread's own shared_ptr; the members
// from socket on are touched only by the monitor thread.
struct state {
    std::mutex mutex;  // guards foreground, processes and history
    process_monitor_entry foreground{};
    std::vector<process_monitor_entry> processes;
    std::vector<process_monitor_entry> history;

    void* zmq_ctx = nullptr;
    process_monitor_world world{};
    int terminate_signal = -1;  // a wake-up that is never consumed: once signalled it stays so

    // Set by the thread as its last step.
    std::mutex done_mutex;
    std::condition_variable done_cv;
    // Read by deinit's wait predicate under done_mutex; the thread sets it and notifies under the
    // same lock, so the signal cannot be missed.
    bool done = false;

    // The thread's own: the socket, what the world opened, the last reading and the known ids.
    void* socket = nullptr;
    void* world_ctx = nullptr;
    process_monitor_reading last{};
    // Lives in the heap-allocated state and is reused for each look, with its title and path
    // buffers each of platform size.
    process_monitor_reading scratch{};
    // The ids from the last list_ids, ascending as std::set_difference requires.
    std::vector<uint32_t> known_pids;

    // The descriptor is closed only with the last reference, so a detached thread still waiting on
    // it keeps a valid descriptor.
    ~state() { platform_wakeup_close(terminate_signal); }
};

// The thread holds its own reference, so a thread that outlives process_monitor_deinit keeps
// the lock and the data alive until it has ended.
std::shared_ptr<state> g_self;
std::thread g_thread;

void free_entries(std::vector<process_monitor_entry>* list) {
    for (process_monitor_entry& e : *list) process_monitor_entry_free(&e);
    list->clear();
}

void send_notice(state* self, uint32_t notice) {
    // With ZMQ_DONTWAIT the send never blocks the monitor thread; a notice that cannot be queued
    // is not sent.
    ZMQ_SEND_LOGGED(self->socket, &notice, sizeof notice, ZMQ_DONTWAIT);
}

process_monitor_entry process_entry(state* self, uint32_t pid) {
    process_monitor_entry e{};
    e.pid = pid;
    char path[PLATFORM_PROCESS_PATH_SIZE];
    // pid 0, or an empty path, leaves all texts null; the entry is still listed with its pid.
    if (pid != 0 && self->world.image_path(self->world_ctx, pid, path, sizeof path) > 0) {
        e.binary_path = xstrdup(path);
        e.binary_name = process_monitor_binary_name(path);
    }
    return e;
}

// Replaces the whole list. The processes are read before the lock is taken.
void take_snapshot(state* self) {
    // Fills known_pids, so the first update_process_list compares against this snapshot.
    self->world.list_ids(self->world_ctx, &self->known_pids);
    std::vector<process_monitor_entry> list;
    list.reserve(self->known_pids.size());
    for (uint32_t pid : self->known_pids) list.push_back(process_entry(self, pid));
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        // The swap leaves the old entries in list, where they are freed after the lock is
        // released.
        self->processes.swap(list);
    }
    free_entries(&list);
}

// Started and ended processes since the last look: the ids are compared with the known ones.
void update_process_list(state* self) {
    std::vector<uint32_t> ids;
    self->world.list_ids(self->world_ctx, &ids);
    std::vector<uint32_t> started, ended;
    // Both inputs are ascending; e.g. known {1,2,3} and now {2,3,4} give started {4} and ended
    // {1}.
    std::set_difference(ids.begin(), ids.end(), self->known_pids.begin(), self->known_pids.end(),
                        std::back_inserter(started));
    std::set_difference(self->known_pids.begin(), self->known_pids.end(), ids.begin(), ids.end(),
                        std::back_inserter(ended));
    self->known_pids.swap(ids);
    if (started.empty() && ended.empty()) return;

    std::vector<process_monitor_entry> added;
    added.reserve(started.size());
    // The paths of new processes are read before the lock is taken, so readers wait only for the
    // list edits.
    for (uint32_t pid : started) added.push_back(process_entry(self, pid));
    std::lock_guard<std::mutex> lock(self->mutex);
    for (uint32_t pid : ended) process_monitor_list_remove(&self->processes, pid);
    // process_monitor_list_add takes the entry's text pointers, so added is never freed here.
    for (process_monitor_entry& e : added) process_monitor_list_add(&self->processes, e);
}

// Stores a changed foreground window and tells main. Called by the one-second tick and when the
// window manager announces a new active window; an announcement of no window at all is left to
// the tick (the property passes through none while the focus moves between two windows).
void check_foreground(state* self, bool announced) {
    process_monitor_reading* scratch = &self->scratch;
    // Zeroed in full because readings are compared with memcmp, including the bytes past
    // title_length and path_length.
    memset(scratch, 0, sizeof *scratch);
    self->world.read_foreground(self->world_ctx, scratch);
    // Only the tick records the no-window state.
    if (announced && scratch->window == 0) return;
    // An unchanged reading makes no entries and sends no notice.
    if (memcmp(scratch, &self->last, sizeof *scratch) == 0) return;

    process_monitor_entry foreground = process_monitor_entry_from_reading(scratch);
    // A second entry from the same reading, because foreground and history each own and free their
    // texts.
    process_monitor_entry newest = process_monitor_entry_from_reading(scratch);
    process_monitor_entry old_foreground;
    process_monitor_entry dropped{};
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        memcpy(&self->last, scratch, sizeof *scratch);
        old_foreground = self->foreground;
        self->foreground = foreground;
        // With ten entries the oldest leaves the front and is freed after unlock; the history goes
        // from 10 to 9, then back to 10 with the push.
        if (self->history.size() >= PROCESS_MONTOR_HISTORY_MAX) {
            dropped = self->history.front();
            self->history.erase(self->history.begin());
        }
        size_t index = self->history.size();
        w_assert(index < PROCESS_MONTOR_HISTORY_MAX);
        self->history.push_back(newest);
    }
    process_monitor_entry_free(&old_foreground);
    process_monitor_entry_free(&dropped);
    // Sent after the data is in place, so main finds the new foreground when it looks.
    send_notice(self, PROCESS_MONITOR_NOTICE_FOREGROUND);
}

void process_monitor_thread(std::shared_ptr<state> keep) {
    // keep holds this thread's reference, so self stays valid until return even after deinit has
    // reset g_self.
    state* self = keep.get();
    self->socket = zmq_socket(self->zmq_ctx, ZMQ_PAIR);
    if (!self->socket) w_assert_msg("zmq_socket failed (socket)");
    // Pending notices are kept at most 100 ms after the socket closes, so terminating the context
    // does not wait on them indefinitely.
    int linger_ms = 100;
    zmq_setsockopt(self->socket, ZMQ_LINGER, &linger_ms, sizeof linger_ms);
    if (zmq_bind(self->socket, PROCESS_MONITOR_ENDPOINT) != 0) w_assert_msg("zmq_bind failed (socket)");

    self->world_ctx = self->world.open();
    take_snapshot(self);
    // The snapshot comes first, so main finds a full list when the notice arrives.
    send_notice(self, PROCESS_MONITOR_NOTICE_LIST_READY);

    uint64_t next_tick = self->world.now_ms(self->world_ctx) + PROCESS_MONITOR_TICK_MS;
    for (;;) {
        uint64_t now = self->world.now_ms(self->world_ctx);
        if (now >= next_tick) {
            check_foreground(self, false);
            update_process_list(self);
            // The period is added to the planned time; e.g. with next_tick 2000 and now 3500 after
            // a stall, 3000 is still not past now, so the next tick becomes 4500.
            next_tick += PROCESS_MONITOR_TICK_MS;
            // After a stall the next tick is a whole period away, not a burst of missed ones.
            if (next_tick <= now) next_tick = now + PROCESS_MONITOR_TICK_MS;
            // Re-reads the clock, so the wait's timeout below is always positive.
            continue;
        }
        uint32_t wake = self->world.wait(self->world_ctx, self->terminate_signal, (uint32_t)(next_tick - now));
        // Terminate is checked before the foreground bit, so a stop request never waits for a
        // reading.
        if (wake & PROCESS_MONITOR_WAKE_TERMINATE) {
            w_log_printf(W_LOG_POS_FMT "got terminate signal\n", W_LOG_POS);
            break;
        }
        if (wake & PROCESS_MONITOR_WAKE_FOREGROUND) check_foreground(self, true);
    }

    w_log_printf(W_LOG_POS_FMT "exiting\n", W_LOG_POS);
    self->world.close(self->world_ctx);
    self->world_ctx = nullptr;
    zmq_close(self->socket);
    self->socket = nullptr;
    {
        // Freed under the lock, so a reader holding it finishes first; afterwards readers see pid
        // 0 and empty lists.
        std::lock_guard<std::mutex> lock(self->mutex);
        process_monitor_entry_free(&self->foreground);
        self->foreground.pid = 0;
        free_entries(&self->processes);
        free_entries(&self->history);
    }
    std::lock_guard<std::mutex> lock(self->done_mutex);
    // Set last, after all cleanup, so deinit joins only a thread that has finished with
    // everything.
    self->done = true;
    self->done_cv.notify_all();
}

// ---- The desktop: X server and /proc ---------------------------------------------------------

void* desktop_open(void) {
    platform_foreground* fg = platform_foreground_open(nullptr);
    // A null context makes the other desktop functions read no window and wait on the terminate
    // descriptor alone.
    if (!fg) w_log_printf(W_LOG_POS_FMT "ERR: cannot connect to the X server; no foreground window\n", W_LOG_POS);
    return fg;
}

void desktop_close(void* ctx) { platform_foreground_close(static_cast<platform_foreground*>(ctx)); }

size_t desktop_image_path(void* ctx, uint32_t pid, char* out, size_t out_size) {
    // ctx is not used; process paths come from the platform without the X connection.
    return platform_process_image_path(nullptr, pid, out, out_size);
}

void desktop_read_foreground(void* ctx, process_monitor_reading* out) {
    auto* fg = static_cast<platform_foreground*>(ctx);
    // Without a connection the reading stays zeroed, which counts as no window.
    if (!fg || platform_foreground_fd(fg) < 0) return;
    platform_foreground_window w;
    if (!platform_foreground_read(fg, &w)) {
        w_log_printf(W_LOG_POS_FMT "ERR: lost the connection to the X server\n", W_LOG_POS);
        return;
    }
    out->window = w.window;
    out->pid = w.pid;
    // Only title_length bytes are copied; the rest stays zero from the caller's memset, so memcmp
    // still compares like with like.
    memcpy(out->title, w.title, w.title_length);
    out->title_length = w.title_length;
    if (w.pid != 0) out->path_length = desktop_image_path(ctx, w.pid, out->path, sizeof out->path);
}

uint32_t desktop_wait(void* ctx, int terminate_fd, uint32_t timeout_ms) {
    auto* fg = static_cast<platform_foreground*>(ctx);
    // Events that arrived while a reading waited for its replies are queued already, and the
    // descriptor no longer shows them.
    if (fg && platform_foreground_take_events(fg)) return PROCESS_MONITOR_WAKE_FOREGROUND;
    // Without an X descriptor fds[1].fd is -1, and only the terminate descriptor is polled.
    pollfd fds[2] = {{terminate_fd, POLLIN, 0}, {fg ? platform_foreground_fd(fg) : -1, POLLIN, 0}};
    int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, (int)timeout_ms);
    if (n < 0 && errno != EINTR) {
        w_log_printf(W_LOG_POS_FMT "ERR: poll failed: %s\n", W_LOG_POS, strerror(errno));
    }
    // Timeouts, EINTR and other poll errors all return 0, which the loop treats as a timeout.
    if (n <= 0) return 0;
    uint32_t wake = 0;
    if (fds[0].revents) wake |= PROCESS_MONITOR_WAKE_TERMINATE;
    // The foreground bit is set only when platform_foreground_take_events returns true for the
    // readable descriptor.
    if (fds[1].revents && platform_foreground_take_events(fg)) wake |= PROCESS_MONITOR_WAKE_FOREGROUND;
    return wake;
}

void desktop_list_ids(void* ctx, std::vector<uint32_t>* out) { platform_process_list_ids(nullptr, out); }

uint64_t desktop_now_ms(void* ctx) { return get_ticks_ms(); }

// The order must match process_monitor_world's members: open, close, read_foreground, wait,
// list_ids, image_path, now_ms.
constexpr process_monitor_world kDesktop = {
    desktop_open, desktop_close, desktop_read_foreground, desktop_wait, desktop_list_ids, desktop_image_path,
    desktop_now_ms,
};

}  // namespace

const char* process_monitor_entry_text(const process_monitor_entry* entry, int32_t type) {
    switch (type) {
        case 0: return entry->binary_name;
        case 1: return entry->binary_path;
        case 2: return entry->window_title;
        default: return nullptr;
    }
}

void process_monitor_entry_free(process_monitor_entry* entry) {
    xfree(entry->binary_name);
    xfree(entry->binary_path);
    xfree(entry->window_title);
    // The pid is kept; only the texts are gone.
    entry->binary_name = entry->binary_path = entry->window_title = nullptr;
}

char* process_monitor_binary_name(const char* path) {
    if (!path || !*path) return nullptr;
    // An absolute path is cut at its last '/' only; other texts are cut at the later of '/' and
    // '\': "/a\b" gives "a\b", "C:\x\y.exe" gives "y.exe", "a\b/c" gives "c".
    const char* cut = path[0] == '/' ? strrchr(path, '/') : nullptr;
    if (!cut) {
        const char* slash = strrchr(path, '/');
        const char* backslash = strrchr(path, '\\');
        cut = slash > backslash ? slash : backslash;
    }
    return xstrdup(cut ? cut + 1 : path);
}

process_monitor_entry process_monitor_entry_from_reading(const process_monitor_reading* reading) {
    process_monitor_entry e{};
    e.pid = reading->pid;
    if (reading->title_length != 0) e.window_title = xstrndup(reading->title, reading->title_length);
    if (reading->path_length != 0) {
        e.binary_path = xstrndup(reading->path, reading->path_length);
        e.binary_name = process_monitor_binary_name(e.binary_path);
    }
    return e;
}

void process_monitor_list_add(std::vector<process_monitor_entry>* list, process_monitor_entry entry) {
    for (process_monitor_entry& e : *list) {
        // A duplicate pid frees the old texts and takes the new entry's pointers in its place.
        if (e.pid == entry.pid) {
            process_monitor_entry_free(&e);
            e = entry;
            return;
        }
    }
    list->push_back(entry);
}

void process_monitor_list_remove(std::vector<process_monitor_entry>* list, uint32_t pid) {
    auto keep = list->begin();
    for (auto it = list->begin(); it != list->end(); ++it) {
        // Compacts in one pass: matches are freed and kept entries move forward; the leftover tail
        // holds copies of pointers already moved and is erased without freeing.
        if (it->pid == pid) {
            process_monitor_entry_free(&*it);
        } else {
            *keep++ = *it;
        }
    }
    list->erase(keep, list->end());
}

void process_monitor_init_with(void* zmq_ctx, const process_monitor_world* world) {
    w_assert(zmq_ctx != NULL);
    // A second init without deinit asserts.
    w_assert(!g_self);
    auto self = std::make_shared<state>();
    self->zmq_ctx = zmq_ctx;
    self->world = *world;
    self->terminate_signal = platform_wakeup_create(nullptr);
    if (self->terminate_signal < 0) w_assert_msg("self.terminate_signal != NULL");
    try {
        // The thread gets its own copy of self before g_self is set, so the state outlives a
        // detached thread.
        g_thread = std::thread(process_monitor_thread, self);
        platform_thread_name(g_thread, "processes");
    } catch (const std::system_error&) {
        w_assert_msg("self.thread != NULL");
    }
    g_self = std::move(self);
}

void process_monitor_init(void* zmq_ctx) { process_monitor_init_with(zmq_ctx, &kDesktop); }

void process_monitor_deinit(void) {
    w_assert(g_self && g_thread.joinable());
    state* self = g_self.get();
    // The signal stays set, so a busy thread still sees it at its next wait.
    platform_wakeup_signal(self->terminate_signal);
    bool ended;
    {
        std::unique_lock<std::mutex> lock(self->done_mutex);
        // The predicate covers a done set before the wait starts, as well as spurious wake-ups.
        ended = self->done_cv.wait_for(lock, std::chrono::milliseconds(PROCESS_MONITOR_DEINIT_WAIT_MS),
                                       [self] { return self->done; });
    }
    if (ended) {
        g_thread.join();
    } else {
        w_log_printf(W_LOG_POS_FMT "WARN: thread still running after %u ms; it ends on its own\n", W_LOG_POS,
                     PROCESS_MONITOR_DEINIT_WAIT_MS);
        // A detached thread keeps its own reference; the reset below drops only main's.
        g_thread.detach();
    }
    // With g_self empty, a later init passes its check.
    g_self.reset();
}

process_monitor_data process_monitor_lock(void) {
    w_assert(g_self);
    state* self = g_self.get();
    self->mutex.lock();
    // These pointers point into the vectors and are valid only until process_monitor_unlock; an
    // empty list gives a count of 0.
    return {&self->foreground, self->processes.data(), self->processes.size(), self->history.data(),
            self->history.size()};
}

void process_monitor_unlock(void) {
    w_assert(g_self);
    g_self->mutex.unlock();
}
