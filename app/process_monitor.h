// The process monitor: which window has the focus (the foreground entry), which processes run
// (the process list) and which foreground windows were seen last (the history, at most 10, oldest
// first). A thread of its own reads the foreground window once a second and at once when the
// window manager announces a new active window, takes a snapshot of the processes at start and
// then finds started and ended ones by comparing the process ids each second.
//
// It tells the main thread that something changed with 4-byte notices (a u32 in machine order)
// on the PAIR endpoint "inproc://process-monitor-pair", which it binds; main connects. 1: the
// first process list is ready (once, after the snapshot). 0: the foreground window changed. Both
// only ask main to look again. Started and ended processes send no notice.
//
// Readers take the lock, read the data in place and copy what they keep: the monitor frees and
// replaces entries as soon as the lock is released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/foreground_window.h"
#include "platform/process_list.h"

#define PROCESS_MONITOR_ENDPOINT "inproc://process-monitor-pair"
inline constexpr size_t PROCESS_MONTOR_HISTORY_MAX = 10;
inline constexpr uint32_t PROCESS_MONITOR_NOTICE_FOREGROUND = 0;
inline constexpr uint32_t PROCESS_MONITOR_NOTICE_LIST_READY = 1;
inline constexpr uint32_t PROCESS_MONITOR_TICK_MS = 1000;
inline constexpr uint32_t PROCESS_MONITOR_DEINIT_WAIT_MS = 333;

// One process, or the foreground window. The texts are heap copies owned by the entry, each null
// when unknown; they stand in the order of the activation-trigger types (binary name, binary
// path, window title): process_monitor_entry_text picks one by type.
struct process_monitor_entry {
    uint32_t pid;        // 0 when there is none
    char* binary_name;   // the program's file name (after the last path separator)
    char* binary_path;   // the program's full path
    char* window_title;  // the foreground window's title; always null in the process list
};

// The text for an activation-trigger type (0 binary name, 1 binary path, 2 window title); null
// for a missing text or an unknown type.
const char* process_monitor_entry_text(const process_monitor_entry* entry, int32_t type);
// Frees the texts and leaves them null.
void process_monitor_entry_free(process_monitor_entry* entry);

// What one look at the foreground window found. Zeroed completely before it is filled: two
// readings are compared byte for byte.
struct process_monitor_reading {
    uint32_t pid;
    uint32_t window;
    uint64_t title_length;  // bytes
    char title[PLATFORM_FOREGROUND_TITLE_SIZE];
    uint64_t path_length;   // bytes
    char path[PLATFORM_PROCESS_PATH_SIZE];
};

// A new entry from a reading: the title when it is not empty, the path when it is not empty and
// the name after its last separator ('/' in a path that starts with '/', else '\' or '/'; the
// whole text when it has none).
process_monitor_entry process_monitor_entry_from_reading(const process_monitor_reading* reading);
// The program's file name within a path, as above (a copy, null for null or empty).
char* process_monitor_binary_name(const char* path);

// The process list's changes: an entry is added in place of any entry with the same pid (a
// process is listed once), and removing a pid removes every entry that has it.
void process_monitor_list_add(std::vector<process_monitor_entry>* list, process_monitor_entry entry);
void process_monitor_list_remove(std::vector<process_monitor_entry>* list, uint32_t pid);

// What a reader sees between process_monitor_lock and process_monitor_unlock.
struct process_monitor_data {
    const process_monitor_entry* foreground;
    const process_monitor_entry* processes;
    size_t processes_count;
    const process_monitor_entry* history;  // oldest first
    size_t history_count;
};

// Starts the monitor with main's ZeroMQ context (not null). Once, after main has connected its
// PAIR socket to the endpoint.
void process_monitor_init(void* zmq_ctx);
// Stops the monitor: waits at most PROCESS_MONITOR_DEINIT_WAIT_MS for its thread. A thread that
// is still busy then ends on its own later; its lock and data live until it has ended.
void process_monitor_deinit(void);
// Takes and releases the monitor's lock (a plain, non-recursive mutex).
process_monitor_data process_monitor_lock(void);
void process_monitor_unlock(void);

// Everything the monitor's thread reads from the desktop, as a table of functions; `ctx` is what
// open returned. process_monitor_init uses the X server and /proc; tests give their own.
enum : uint32_t {
    PROCESS_MONITOR_WAKE_TERMINATE = 1u << 0,   // the terminate signal is set
    PROCESS_MONITOR_WAKE_FOREGROUND = 1u << 1,  // the active window changed
};
struct process_monitor_world {
    void* (*open)(void);
    void (*close)(void* ctx);
    // Fills a zeroed reading with the foreground window; no window leaves it zero.
    void (*read_foreground)(void* ctx, process_monitor_reading* out);
    // Waits up to timeout_ms for the terminate signal (a wake-up descriptor, platform/wakeup.h,
    // that stays readable once signalled) or an active-window change; returns the
    // PROCESS_MONITOR_WAKE_* bits, 0 when the time ran out (or nothing of interest arrived).
    uint32_t (*wait)(void* ctx, int terminate_fd, uint32_t timeout_ms);
    // The running process ids, ascending.
    void (*list_ids)(void* ctx, std::vector<uint32_t>* out);
    // The program path of a process (see platform_process_image_path).
    size_t (*image_path)(void* ctx, uint32_t pid, char* out, size_t out_size);
    uint64_t (*now_ms)(void* ctx);
};
void process_monitor_init_with(void* zmq_ctx, const process_monitor_world* world);
