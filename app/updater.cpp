/*
 * Installs an update archive into an install folder: the archive is downloaded into a nameless
 * file in that folder and the signature into memory, the signature is checked over the archive's
 * bytes, the archive is extracted into "updater-tmp" under the install folder, every existing
 * entry sharing a top-level name with it is renamed to ".bak", and the new entries are renamed
 * into place. updater_run calls these steps in a fixed order through one job, where the first
 * error stops the rest; the backup and move steps share an install_state that roll_back uses to
 * undo their renames. A worker runs the job on its own thread and reports progress and the end
 * over a ZMQ PAIR socket as two-part messages, which main reads with updater_pair_receive.
 */
#include "app/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/download.h"
#include "app/signature_verifier.h"
#include "app/unzipper.h"
#include "core/xmalloc.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"
#include "platform/file.h"
#include "platform/thread_name.h"

namespace fs = std::filesystem;

// A signature is 64 bytes; a little more is taken so that a wrong length is named as such.
static const uint64_t MAX_SIGNATURE_SIZE = 4096;
// Hashing reads the downloaded archive in pieces of this size.
static const size_t HASH_CHUNK_SIZE = 1048576;

struct updater_job {
    // The first failure as a string literal, null while all went well; a set value ends the run.
    const char* error;
    char* archive_url;
    char* signature_url;
    char* install_dir;
    char* tmp_dir;
    download_result* archive;  // its body is in archive_fd
    int archive_fd;            // an unnamed file in the install folder, or -1
    download_result* signature;
    updater_progress_fn progress;
    void* user;
    uint8_t public_key[SIGNATURE_VERIFIER_KEY_SIZE];
    char* ca_file;
    long stall_timeout_s;
    uint64_t max_archive_size;
    const std::atomic<bool>* stop;  // set by the worker; null: never stopped
};

// The archive address and the install folder are required. The key comes from the source or the
// built-in one and is copied into the job like every text, so request and source need not outlive
// the call. The temporary folder is fixed: "/opt/m" gives "/opt/m/updater-tmp". A zero
// max_archive_size takes UPDATER_MAX_ARCHIVE_SIZE.
updater_job* updater_create_from(const updater_request* request, const update_source* source) {
    if (!request || !request->archive_url || !request->install_dir) return nullptr;
    auto* job = static_cast<updater_job*>(xcalloc(1, sizeof(updater_job)));
    job->archive_fd = -1;
    job->archive_url = xstrdup(request->archive_url);
    job->signature_url = xstrdup(request->signature_url);
    job->install_dir = xstrdup(request->install_dir);
    job->tmp_dir = xstrdup((std::string(request->install_dir) + "/updater-tmp").c_str());
    job->progress = request->progress;
    job->user = request->user;
    memcpy(job->public_key, source && source->public_key ? source->public_key : UPDATE_SIGNING_PUBLIC_KEY,
           sizeof job->public_key);
    job->ca_file = xstrdup(source ? source->ca_file : nullptr);
    job->stall_timeout_s = source ? source->stall_timeout_s : 0;
    job->max_archive_size = source && source->max_archive_size ? source->max_archive_size : UPDATER_MAX_ARCHIVE_SIZE;
    return job;
}

updater_job* updater_create(const updater_request* request) { return updater_create_from(request, nullptr); }

void updater_free(updater_job* job) {
    if (!job) return;
    xfree(job->archive_url);
    xfree(job->signature_url);
    xfree(job->install_dir);
    xfree(job->tmp_dir);
    download_result_free(job->archive);
    if (job->archive_fd >= 0) close(job->archive_fd);
    download_result_free(job->signature);
    xfree(job->ca_file);
    xfree(job);
}

// What the backup and move steps did, for the way back on a failure.
struct install_state {
    // names is filled by the backup step and reused by the move step; backed_up and moved record
    // each rename that succeeded, in order, so roll_back can undo exactly those, newest first.
    std::vector<std::string> names;  // top-level entries of the temporary folder
    std::vector<std::string> backed_up;
    std::vector<std::string> moved;
};

static void report(updater_job* job, uint64_t percent, const char* step, const char* error) {
    if (!job->progress) return;
    updater_progress progress = {percent, step, error};
    job->progress(&progress, job->user);
}

// No overall time-out (an archive may take long on a slow line); one below the minimum rate
// ends, and so does one that the worker is asked to stop.
static download_request download_of(const updater_job* job, const char* url, uint64_t max_size) {
    download_request request = {};
    request.url = url;
    request.stall_timeout_s = job->stall_timeout_s;
    request.ca_file = job->ca_file;
    request.max_size = max_size;
    request.stop = job->stop;
    return request;
}

// A file without a name in the install folder (so on the same disk as the release, and gone
// with the job whatever happens); where the file system has no such files, a named one that is
// unlinked at once.
static int open_download_file(const updater_job* job) {
    // O_TMPFILE fails on file systems without nameless files; the fallback's mkostemp file is
    // unlinked at once, so in both cases only the descriptor keeps the file.
    int fd = open(job->install_dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = std::string(job->install_dir) + "/.updater-download-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
    return fd;
}

static void download_zip(updater_job* job, install_state*) {
    job->archive_fd = open_download_file(job);
    // errno is saved here because the download call below may change it before the failure is
    // logged.
    const int open_errno = errno;
    const download_request request = download_of(job, job->archive_url, job->max_archive_size);
    job->archive = download_to_file(&request, job->archive_fd);
    if (job->archive_fd < 0) {
        w_log_printf(W_LOG_POS_FMT "error: cannot make a file for the download in %s: %s\n", W_LOG_POS,
                     job->install_dir, strerror(open_errno));
        job->error = "failed to download zip";
    } else if (job->archive->error) {
        w_log_printf(W_LOG_POS_FMT "error: %s\n", W_LOG_POS, job->archive->error);
        job->error = "failed to download zip";
    }
}

static void download_signature(updater_job* job, install_state*) {
    const download_request request = download_of(job, job->signature_url, MAX_SIGNATURE_SIZE);
    job->signature = download_to_memory(&request);
    if (job->signature->error) {
        w_log_printf(W_LOG_POS_FMT "error: %s\n", W_LOG_POS, job->signature->error);
        job->error = "failed to download signature for zip";
    }
}

static void verify_zip(updater_job* job, install_state*) {
    // The length must match exactly: a longer body, up to MAX_SIGNATURE_SIZE, still arrives and is
    // refused here rather than cut.
    if (job->signature->size != SIGNATURE_VERIFIER_SIGNATURE_SIZE) {
        job->error = "invalid signature length";
        return;
    }
    signature_verifier* verifier = signature_verifier_create(job->public_key, job->signature->data.data());
    if (!verifier) {
        job->error = "failed to create signature verifier";
        return;
    }
    std::vector<uint8_t> chunk(HASH_CHUNK_SIZE);
    uint64_t hashed = 0;
    // The hash covers the file from offset 0 up to the size the download reported, in pieces of at
    // most HASH_CHUNK_SIZE: a 2.5 MiB archive is read as 1 MiB, 1 MiB and 0.5 MiB. An interrupted
    // read is retried; an error or an early end stops the loop and is caught by the count below.
    while (hashed < job->archive->size) {
        const ssize_t n = pread(job->archive_fd, chunk.data(),
                                (size_t)std::min<uint64_t>(chunk.size(), job->archive->size - hashed), (off_t)hashed);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        signature_verifier_update(verifier, chunk.data(), (size_t)n);
        hashed += (uint64_t)n;
    }
    if (hashed != job->archive->size) {
        w_log_printf(W_LOG_POS_FMT "ERR: reading the downloaded archive failed after %llu bytes\n", W_LOG_POS,
                     (unsigned long long)hashed);
        job->error = "invalid signature";
    } else if (signature_verifier_finish(verifier)) {
        job->error = "invalid signature";
    }
    signature_verifier_free(verifier);
}

// Extracts into an emptied temporary folder: nothing left there by an earlier run, or put
// there by someone else, is installed without having passed the signature check.
static void extract_zip(updater_job* job, install_state*) {
    std::error_code ec;
    // remove_all sets no error for a folder that is not there, so a first run passes; the folder
    // is then made anew.
    fs::remove_all(job->tmp_dir, ec);
    if (ec) {
        w_log_printf(W_LOG_POS_FMT "ERR: cannot empty %s: %s\n", W_LOG_POS, job->tmp_dir, ec.message().c_str());
        job->error = "failed to unzip";
        return;
    }
    unzipper_mkdir_p(job->tmp_dir, 0755);
    // The unzipper reads from the start of its own duplicate of the descriptor, so the job's
    // descriptor stays open for updater_free.
    unzipper_job* unzip = unzipper_job_create_from_fd(job->archive_fd, job->tmp_dir);
    if (!unzip || !unzipper_job_run(unzip)) job->error = "failed to unzip";
    unzipper_job_free(unzip);
}

// The top-level entries of the temporary folder, in name order; false when it cannot be read.
static bool list_tmp_entries(updater_job* job, std::vector<std::string>* names) {
    std::error_code ec;
    for (fs::directory_iterator it(job->tmp_dir, ec), end; !ec && it != end; it.increment(ec)) {
        names->push_back(it->path().filename().string());
    }
    if (ec) {
        w_log_printf(W_LOG_POS_FMT "ERR: cannot list %s: %s\n", W_LOG_POS, job->tmp_dir, ec.message().c_str());
        return false;
    }
    std::sort(names->begin(), names->end());
    return true;
}

static std::string install_path(const updater_job* job, const std::string& name) {
    return std::string(job->install_dir) + "/" + name;
}

static std::string tmp_path(const updater_job* job, const std::string& name) {
    return std::string(job->tmp_dir) + "/" + name;
}

static bool rename_logged(const std::string& from, const std::string& to) {
    // A destination that already exists makes this rename fail instead of being replaced; a
    // nonzero result is logged as an errno value.
    int rc = platform_file_rename_no_replace(from.c_str(), to.c_str());
    if (rc != 0) w_log_printf(W_LOG_POS_FMT "ERR: cannot move %s to %s: %s\n", W_LOG_POS, from.c_str(), to.c_str(), strerror(rc));
    return rc == 0;
}

// Puts the install folder back as it was before the backup step: new entries go back to the
// temporary folder and the backups to their names.
static void roll_back(updater_job* job, const install_state* state) {
    w_log_printf(W_LOG_POS_FMT "restoring the files replaced so far\n", W_LOG_POS);
    // New entries go back first: a backup can only return to its name once that name is free
    // again, as the rename never replaces. Failures are logged and the loops go on, restoring as
    // much as they can.
    for (auto it = state->moved.rbegin(); it != state->moved.rend(); ++it)
        rename_logged(install_path(job, *it), tmp_path(job, *it));
    for (auto it = state->backed_up.rbegin(); it != state->backed_up.rend(); ++it)
        rename_logged(install_path(job, *it) + ".bak", install_path(job, *it));
}

static void backup_existing_files(updater_job* job, install_state* state) {
    bool ok = list_tmp_entries(job, &state->names);
    for (size_t i = 0; ok && i < state->names.size(); i++) {
        const std::string& name = state->names[i];
        const std::string path = install_path(job, name);
        std::error_code ec;
        // symlink_status looks at the entry itself, so a link whose target is missing is still
        // backed up. A name the install folder does not have yet needs no backup.
        if (!fs::exists(fs::symlink_status(path, ec))) continue;
        const std::string bak = path + ".bak";
        // The old backup must go first, since the rename to ".bak" never replaces.
        fs::remove_all(bak, ec);  // an old backup, file or folder
        if (ec) {
            w_log_printf(W_LOG_POS_FMT "ERR: cannot remove %s: %s\n", W_LOG_POS, bak.c_str(), ec.message().c_str());
            ok = false;
        } else if (!rename_logged(path, bak)) {
            ok = false;
        } else {
            state->backed_up.push_back(name);
        }
    }
    if (!ok) {
        roll_back(job, state);
        job->error = "failed to backup existing files";
    }
}

static void move_files(updater_job* job, install_state* state) {
    bool ok = true;
    for (size_t i = 0; ok && i < state->names.size(); i++) {
        const std::string& name = state->names[i];
        // The backup step freed each name in the install folder, so the rename can take it.
        ok = rename_logged(tmp_path(job, name), install_path(job, name));
        if (ok) state->moved.push_back(name);
    }
    if (!ok) {
        roll_back(job, state);
        job->error = "failed to move files from temporary directory";
    }
    platform_file_sync_parent_dir(install_path(job, ".").c_str());
}

const char* updater_run(updater_job* job) {
    if (!job) return "no update job";
    job->error = nullptr;
    static const struct {
        uint64_t percent;
        const char* text;
        void (*work)(updater_job*, install_state*);
    } steps[] = {
        {40, "download zip", download_zip},
        {50, "download signature for zip", download_signature},
        {60, "verify authenticity of zip", verify_zip},
        {70, "extract downloaded zip to temporary directory", extract_zip},
        {80, "backup existing files", backup_existing_files},
        {90, "move files from temporary directory", move_files},
    };
    install_state state;
    // A set error skips every later step. The percent is reported before its step runs, so 40
    // means the download is starting; 100 always ends the run, with the error or with success.
    for (const auto& step : steps) {
        if (job->error) break;
        // Stopped before the install began: the old release stays as it is. Once the backup
        // step began, the install runs to its end (renames only) or is put back.
        if (step.work != move_files && job->stop && job->stop->load()) {
            w_log_printf(W_LOG_POS_FMT "update stopped before \"%s\"\n", W_LOG_POS, step.text);
            job->error = "update stopped";
            break;
        }
        report(job, step.percent, step.text, nullptr);
        step.work(job, &state);
    }
    if (job->error) {
        report(job, 100, "update failed", job->error);
        return job->error;
    }
    report(job, 100, "update successful", nullptr);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// On its own thread.

struct updater_worker {
    std::thread thread;
    // finished is stored with the mutex held, so updater_worker_stop, which waits on it under the
    // same mutex, cannot miss the notification.
    std::atomic<bool> finished{false};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable ended;
};

// Sends the kind, then the progress struct's raw bytes with its pointers; the texts are string
// literals and main reads them back as pointers, so both ends must be in this process.
static void handle_updater_progress(const updater_progress* progress, void* socket) {
    uint32_t kind = UPDATER_PAIR_PROGRESS;
    byte_span parts[2] = {{reinterpret_cast<uint8_t*>(&kind), sizeof kind},
                          {reinterpret_cast<uint8_t*>(const_cast<updater_progress*>(progress)), sizeof *progress}};
    ZMQ_SEND_PARTS_LOGGED(socket, parts, 2, 0);
}

static void updater_thread(void* zmq_ctx, updater_job* job, updater_worker* worker) {
    void* socket = zmq_socket(zmq_ctx, ZMQ_PAIR);
    if (!socket) w_assert_msg("zmq_socket failed");
    // When main does not read, a send gives up after 100 ms and closing drops waiting messages
    // after 100 ms, so the thread still ends.
    int linger_ms = 100, send_timeout_ms = 100;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger_ms, sizeof linger_ms);
    zmq_setsockopt(socket, ZMQ_SNDTIMEO, &send_timeout_ms, sizeof send_timeout_ms);
    if (zmq_connect(socket, UPDATER_PAIR_ENDPOINT) != 0) w_assert_msg("zmq_connect failed");
    job->progress = handle_updater_progress;
    job->user = socket;

    const char* error = updater_run(job);
    uint32_t kind = UPDATER_PAIR_FINISHED;
    byte_span parts[2] = {{reinterpret_cast<uint8_t*>(&kind), sizeof kind},
                          {reinterpret_cast<uint8_t*>(&error), sizeof error}};
    ZMQ_SEND_PARTS_LOGGED(socket, parts, 2, 0);
    zmq_close(socket);
    updater_free(job);  // the error text is static: it outlives the job
    std::lock_guard<std::mutex> lock(worker->mutex);
    worker->finished.store(true);
    worker->ended.notify_all();
}

updater_worker* updater_worker_start(void* zmq_ctx, const updater_request* request, const update_source* source) {
    updater_job* job = updater_create_from(request, source);
    if (!job) return nullptr;
    auto* worker = new updater_worker;
    // The job points into the worker, so the worker may only be deleted after the thread, which
    // frees the job, was joined.
    job->stop = &worker->stop;
    try {
        worker->thread = std::thread(updater_thread, zmq_ctx, job, worker);
        platform_thread_name(worker->thread, "updater");
    } catch (const std::system_error&) {
        updater_free(job);
        delete worker;
        return nullptr;
    }
    return worker;
}

bool updater_worker_finished(const updater_worker* worker) { return !worker || worker->finished.load(); }

// Only asks: the running step decides when it sees the flag, and the move step does not stop. True
// when the thread ended within wait_ms; updater_worker_free is still needed.
bool updater_worker_stop(updater_worker* worker, uint32_t wait_ms) {
    if (!worker) return true;
    worker->stop.store(true);
    std::unique_lock<std::mutex> lock(worker->mutex);
    return worker->ended.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return worker->finished.load(); });
}

void updater_worker_free(updater_worker* worker) {
    if (!worker) return;
    // join has no time-out: after a stop that returned false, this blocks until the thread ends.
    if (worker->thread.joinable()) worker->thread.join();
    delete worker;
}

// ---------------------------------------------------------------------------------------------
// Main's side.

static bool has_more(void* socket) {
    int more = 0;
    size_t len = sizeof more;
    return zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &len) == 0 && more;
}

static void drain_parts(void* socket) {
    // Throws away the rest of the current message, so the next receive starts at a message's first
    // part.
    while (has_more(socket)) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        zmq_msg_recv(&msg, socket, 0);
        zmq_msg_close(&msg);
    }
}

// 0 when no message waits, 1 with out filled when one was read, -1 on a receive error or a broken
// message. The first part must be the 4-byte kind, followed by a second part; a progress or finish
// message must have exactly those two parts, each of the exact size. Any other kind with a second
// part gives 1 with only out->kind set. Only the first receive is non-blocking.
int updater_pair_receive(void* socket, updater_pair_message* out) {
    *out = updater_pair_message{};
    uint32_t kind = 0;
    int rc = ZMQ_RECV_LOGGED(socket, &kind, sizeof kind, ZMQ_DONTWAIT);
    if (rc < 0) return zmq_errno() == EAGAIN ? 0 : -1;
    out->kind = kind;
    if (rc != (int)sizeof kind || !has_more(socket)) {
        drain_parts(socket);
        return -1;
    }
    uint8_t second[sizeof(updater_progress)];
    rc = ZMQ_RECV_LOGGED(socket, second, sizeof second, 0);
    const bool single = !has_more(socket);
    drain_parts(socket);
    if (kind == UPDATER_PAIR_PROGRESS && rc == (int)sizeof(updater_progress) && single) {
        memcpy(&out->progress, second, sizeof out->progress);
        return 1;
    }
    if (kind == UPDATER_PAIR_FINISHED && rc == (int)sizeof(const char*) && single) {
        memcpy(&out->error, second, sizeof out->error);
        return 1;
    }
    return kind == UPDATER_PAIR_PROGRESS || kind == UPDATER_PAIR_FINISHED || rc < 0 ? -1 : 1;
}

// The texts are borrowed step and error literals. A finish gets percent 100 and the failed state
// when an error pointer was sent, success otherwise.
morvane_ipc_message_updater_state_changed_t updater_pair_message_to_ipc(const updater_pair_message* message) {
    morvane_ipc_message_updater_state_changed_t msg = MORVANE_IPC_MESSAGE_UPDATER_STATE_CHANGED_INIT_ZERO;
    if (message->kind == UPDATER_PAIR_PROGRESS) {
        msg.state = MORVANE_UPDATER_STATE_UPDATING;
        msg.percent = (uint32_t)message->progress.percent;
        msg.text = const_cast<char*>(message->progress.step);
    } else {
        msg.state = message->error ? MORVANE_UPDATER_STATE_UPDATE_FAILED : MORVANE_UPDATER_STATE_UPDATE_SUCCESS;
        msg.percent = 100;
        msg.text = const_cast<char*>(message->error);
    }
    return msg;
}
