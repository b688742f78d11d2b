// The updater: downloads the update archive (into an unnamed file in the program's folder,
// never more than the archive limit) and its signature, checks the signature, extracts
// the archive into "updater-tmp" beside the program, keeps every file it replaces as
// "<name>.bak" and moves the new files in. Progress goes to a callback; run on its own thread
// (updater_worker) it goes to main as records on "inproc://updater-pair".
#pragma once
#include <cstdint>

#include "app/update_checker.h"
#include "proto/ipc.pb.h"

// One progress report. The texts are static.
struct updater_progress {
    uint64_t percent;  // 40 to 100
    const char* step;
    const char* error;  // null unless the job failed
};
static_assert(sizeof(updater_progress) == 24, "sent as 24 bytes on the updater pair");

// The largest update archive accepted, far above the size of a real release.
inline constexpr uint64_t UPDATER_MAX_ARCHIVE_SIZE = 512ull << 20;

typedef void (*updater_progress_fn)(const updater_progress* progress, void* user);

struct updater_request {
    const char* archive_url;    // the check result's archive_url
    const char* signature_url;  // the check result's signature_url
    const char* install_dir;    // the program's folder
    updater_progress_fn progress;
    void* user;
};

struct updater_job;

// Null when the archive address or the install folder is missing. The texts are copied.
// `source` (null = built-in) gives the CA bundle, the signing key and the stall time-out.
updater_job* updater_create(const updater_request* request);
updater_job* updater_create_from(const updater_request* request, const update_source* source);
// Runs every step on the calling thread. Null on success, else the job's static error text.
const char* updater_run(updater_job* job);
void updater_free(updater_job* job);

// --- The updater on its own thread, reporting on "inproc://updater-pair" ------------------
// Main binds a PAIR socket there; the worker connects its own. Every message has two frames:
// a u32 kind in machine order, then for UPDATER_PAIR_PROGRESS the 24-byte updater_progress
// record, for UPDATER_PAIR_FINISHED the 8-byte pointer to the error text (null: success).
inline constexpr const char* UPDATER_PAIR_ENDPOINT = "inproc://updater-pair";
inline constexpr uint32_t UPDATER_PAIR_PROGRESS = 0;
inline constexpr uint32_t UPDATER_PAIR_FINISHED = 1;

struct updater_worker;
// Creates the job (the request's callback fields are not used) and runs it on a new thread,
// which frees it. Null when the job cannot be created or the thread not started.
updater_worker* updater_worker_start(void* zmq_ctx, const updater_request* request, const update_source* source);
bool updater_worker_finished(const updater_worker* worker);  // the finished message was sent
// Asks the job to stop and waits up to wait_ms for its thread to end: a transfer under way ends
// (its download fails), no step before the backup starts any more ("update stopped"); an install
// that began runs to its end or is put back. True when the thread has ended.
bool updater_worker_stop(updater_worker* worker, uint32_t wait_ms);
void updater_worker_free(updater_worker* worker);             // waits for the thread

// One message taken from main's socket: the first frame without waiting, the second with.
struct updater_pair_message {
    uint32_t kind;
    updater_progress progress;  // UPDATER_PAIR_PROGRESS
    const char* error;          // UPDATER_PAIR_FINISHED
};
// 1: a message was read (any kind); 0: none waiting; -1: a receive failed or the message had
// not the shape above (its frames are drained).
int updater_pair_receive(void* socket, updater_pair_message* out);
// The IPC member for clients: UPDATING with percent and step; UPDATE_SUCCESS, or UPDATE_FAILED
// with the error, at 100. It borrows the message's texts.
morvane_ipc_message_updater_state_changed_t updater_pair_message_to_ipc(const updater_pair_message* message);
