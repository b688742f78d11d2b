/*
 * Asks the update server for its version file, parses the text as a semantic version and compares
 * it with our own, giving a heap result that also names the archive and signature addresses under
 * the same base. The request carries our version and, when there are any, the encoded statistics;
 * those events are cleared only once a body arrived without error. The threaded form keeps its
 * state in a block shared through shared_ptr by the handle and the thread: the thread hands its
 * result to `done` under the block's mutex unless the handle gave up first, and freeing the handle
 * joins the thread or detaches it.
 */
#include "app/update_checker.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/download.h"
#include "app/semver.h"
#include "core/xmalloc.h"
#include "foundation/stats.h"
#include "foundation/w_log.h"
#include "platform/thread_name.h"

// The update host is a build setting (CMake cache variable MORVANE_UPDATE_HOST).
#ifndef MORVANE_UPDATE_HOST
#define MORVANE_UPDATE_HOST ""
#endif

static const char VERSION_FILE_PATH[] = "/Morvane.version.txt";
static const char ARCHIVE_PATH[] = "/Morvane.zip";
static const char SIGNATURE_PATH[] = "/Morvane.zip.sig";

const char* update_checker_built_in_base_url(void) {
    static const std::string url = std::string("https://") + MORVANE_UPDATE_HOST;
    return MORVANE_UPDATE_HOST[0] != '\0' ? url.c_str() : nullptr;
}

void update_check_result_free(update_check_result* result) {
    if (!result) return;
    xfree(result->version);
    xfree(result->reserved_text);
    xfree(result->archive_url);
    xfree(result->signature_url);
    xfree(result);
}

update_check_result* update_check_result_clone(const update_check_result* result) {
    if (!result) return nullptr;
    auto* copy = static_cast<update_check_result*>(xcalloc(1, sizeof(update_check_result)));
    copy->is_newer = result->is_newer;
    copy->version = xstrdup(result->version);
    copy->reserved_text = xstrdup(result->reserved_text);
    copy->archive_url = xstrdup(result->archive_url);
    copy->signature_url = xstrdup(result->signature_url);
    return copy;
}

// The message points at the result's texts instead of copying them, so the result must stay alive
// until the message was sent; a null result gives the all-zero message.
morvane_ipc_message_update_check_finished_t update_check_result_to_ipc(const update_check_result* result) {
    morvane_ipc_message_update_check_finished_t msg = MORVANE_IPC_MESSAGE_UPDATE_CHECK_FINISHED_INIT_ZERO;
    if (!result) return msg;
    msg.is_newer = result->is_newer != 0;
    msg.version = result->version;
    msg.reserved_text = result->reserved_text;
    msg.archive_url = result->archive_url;
    msg.signature_url = result->signature_url;
    return msg;
}

update_check_result* update_check_result_from_response(const char* text, const char* base_url) {
    if (!text || !base_url) return nullptr;
    semver own, latest;
    if (!semver_parse(UPDATE_CHECKER_OWN_VERSION, &own)) return nullptr;
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n')) len--;
    // The limit applies to the trimmed text: "6.1.0\r\n" gives len 5 and the version "6.1.0".
    if (len > UPDATE_CHECKER_MAX_VERSION_SIZE) return nullptr;
    char* version = xstrndup(text, len);
    if (!semver_parse(version, &latest)) {
        xfree(version);
        return nullptr;
    }
    auto* result = static_cast<update_check_result*>(xcalloc(1, sizeof(update_check_result)));
    // Newer only when semver_compare(own, latest) is negative; an equal version gives 0.
    result->is_newer = semver_compare(&own, &latest) < 0;
    result->version = version;
    result->archive_url = xstrdup((std::string(base_url) + ARCHIVE_PATH).c_str());
    result->signature_url = xstrdup((std::string(base_url) + SIGNATURE_PATH).c_str());
    return result;
}

update_check_result* get_latest_version_from(const update_source* source) {
    const char* base_url = source && source->base_url ? source->base_url : update_checker_built_in_base_url();
    if (!base_url) {
        w_log_printf(W_LOG_POS_FMT "update check skipped: this build has no update host (MORVANE_UPDATE_HOST)\n",
                     W_LOG_POS);
        return nullptr;
    }
    const std::string url = std::string(base_url) + VERSION_FILE_PATH;
    const std::string version_header = std::string("Morvane-Version: ") + UPDATE_CHECKER_OWN_VERSION;
    std::string meta_header;
    // There is room for two headers: the version header always, the statistics header only when
    // stats_encode_base64 gave text. meta_header is declared outside the if because headers keeps
    // a pointer into it until the download returned.
    const char* headers[2] = {version_header.c_str(), nullptr};
    size_t headers_count = 1;
    // Without running statistics there is nothing to send: the header is left out.
    if (char* meta = stats_encode_base64()) {
        meta_header = std::string("Morvane-Meta-1: ") + meta;
        xfree(meta);
        headers[headers_count++] = meta_header.c_str();
    }

    download_request request = {};
    request.url = url.c_str();
    request.timeout_s = UPDATE_CHECKER_TIMEOUT_S;
    request.max_size = UPDATE_CHECKER_MAX_VERSION_SIZE;
    request.stall_timeout_s = source ? source->stall_timeout_s : 0;
    request.ca_file = source ? source->ca_file : nullptr;
    request.headers = headers;
    request.headers_count = headers_count;
    download_result* response = download_to_memory(&request);

    update_check_result* result = nullptr;
    // A nonzero transfer code means the transfer itself failed; an error text with a zero code
    // means a response arrived but was refused, as with an error status.
    if (response->transfer_code != 0) {
        w_log_printf(W_LOG_POS_FMT "curl_easy_perform() failed: %s\n", W_LOG_POS, response->error);
    } else if (response->error) {
        // An error page is no delivery: the statistics events stay for the next check.
        w_log_printf(W_LOG_POS_FMT "update check failed: %s\n", W_LOG_POS, response->error);
    } else {
        // The events are cleared as soon as a body arrived, before it is parsed, so a body that is
        // no version still counts as their delivery.
        stats_clear_events();
        const std::string text(response->data.begin(), response->data.end());
        // Cut at the first null byte, as the text form of the body ends there.
        result = update_check_result_from_response(text.c_str(), base_url);
    }
    download_result_free(response);
    return result;
}

update_check_result* get_latest_version(void) { return get_latest_version_from(nullptr); }

// ---------------------------------------------------------------------------------------------
// The check on its own thread.

// Shared by the handle and the thread; the last of the two to let go frees it.
struct update_check_shared {
    // Guards finished and abandoned, and is held while `done` runs, so the handle's finished and
    // free calls wait for a running callback.
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    bool abandoned = false;  // the handle was freed before the check ended
    update_check_done_fn done = nullptr;
    void* user = nullptr;
    // Owned copies of the caller's texts; source.base_url and source.ca_file point into them, so
    // the source stays valid after the caller's strings are gone.
    std::string base_url, ca_file;
    update_source source = {};
};

struct update_check_thread {
    std::shared_ptr<update_check_shared> shared;
    std::thread thread;
};

// Takes its own shared_ptr, so the block outlives a handle that was freed while the check ran. The
// check runs without the lock; abandoned is read under it, right before the hand-over.
static void check_for_updates_thread(std::shared_ptr<update_check_shared> shared) {
    w_log_printf(W_LOG_POS_FMT "start\n", W_LOG_POS);
    update_check_result* result = get_latest_version_from(&shared->source);
    w_log_printf(W_LOG_POS_FMT "finish\n", W_LOG_POS);
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->abandoned) {
        update_check_result_free(result);
    } else {
        // The mutex is held here: calling update_check_thread_finished or update_check_thread_free
        // from inside `done` would lock the same std::mutex twice on one thread.
        shared->done(result, shared->user);
    }
    shared->finished = true;
    shared->finished_cv.notify_all();
}

update_check_thread* update_check_thread_start(const update_source* source, update_check_done_fn done, void* user) {
    if (!done) return nullptr;
    auto shared = std::make_shared<update_check_shared>();
    shared->done = done;
    shared->user = user;
    if (source) {
        shared->source = *source;
        shared->base_url = source->base_url ? source->base_url : "";
        shared->ca_file = source->ca_file ? source->ca_file : "";
        shared->source.base_url = source->base_url ? shared->base_url.c_str() : nullptr;
        shared->source.ca_file = source->ca_file ? shared->ca_file.c_str() : nullptr;
        shared->source.public_key = nullptr;  // not used by the check
    }
    auto* handle = new update_check_thread{shared, {}};
    try {
        handle->thread = std::thread(check_for_updates_thread, shared);
        platform_thread_name(handle->thread, "update-check");
    } catch (const std::system_error&) {
        delete handle;
        return nullptr;
    }
    return handle;
}

bool update_check_thread_finished(const update_check_thread* thread) {
    if (!thread) return true;
    std::lock_guard<std::mutex> lock(thread->shared->mutex);
    return thread->shared->finished;
}

// wait_for with a predicate returns the predicate's value, so a check that already ended gives
// true even for wait_ms 0. Abandoned is set under the same lock, so the thread either already
// called `done` or will see the flag and free its result. A finished thread is joined, as it only
// has to return; a running one is detached and keeps the block alive through its own pointer.
bool update_check_thread_free(update_check_thread* thread, uint32_t wait_ms) {
    if (!thread) return true;
    bool finished;
    {
        std::unique_lock<std::mutex> lock(thread->shared->mutex);
        finished = thread->shared->finished_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                                        [&] { return thread->shared->finished; });
        if (!finished) thread->shared->abandoned = true;
    }
    if (finished) {
        thread->thread.join();
    } else {
        thread->thread.detach();
    }
    delete thread;
    return finished;
}
