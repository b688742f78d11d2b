/*
 * Sends feedback forms and tracks the detached threads that send them. feedback_send builds the
 * percent-encoded body and posts it through download_to_memory on the calling thread.
 * feedback_send_async copies the current target under the shared mutex, counts the sender, and
 * runs feedback_send on a thread from the spawn function; deliver then hands the outcome to the
 * sink. The shared record's mutex guards the sink, the target and the running count, which
 * feedback_senders_wait watches through the condition variable.
 */
#include "app/feedback_sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/download.h"
#include "app/update_checker.h"
#include "core/xmalloc.h"
#include "foundation/w_log.h"
#include "platform/thread_name.h"

// The feedback host is a build setting (CMake cache variable MORVANE_FEEDBACK_HOST).
#ifndef MORVANE_FEEDBACK_HOST
#define MORVANE_FEEDBACK_HOST ""
#endif

namespace {

// Shared with detached threads that may outlive main's return: never destroyed.
struct sender_shared {
    std::mutex mutex;
    std::condition_variable ended;
    uint32_t running = 0;
    feedback_result_sink sink = nullptr;
    // When false, sends use the built-in target, and url and ca_file are ignored.
    bool has_target = false;
    std::string url, ca_file;
};
sender_shared& shared() {
    static auto* s = new sender_shared;
    return *s;
}

std::string escape(const std::string& value) {
    // The length is passed explicitly, so the whole value is encoded, including any NUL bytes.
    char* e = curl_easy_escape(nullptr, value.data(), int(value.size()));
    if (!e) w_assert_msg("curl_easy_escape failed");
    std::string out = e;
    curl_free(e);
    return out;
}

void spawn_detached(std::function<void()> body) {
    std::thread t(std::move(body));
    platform_thread_name(t, "feedback");
    t.detach();
}
feedback_spawn_fn spawn = spawn_detached;

void deliver(char* error) {
    sender_shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.sink) {
        // The sink runs with the mutex held, which makes feedback_set_result_sink, taking the same
        // mutex, wait for a call under way.
        s.sink(error);
    } else {
        // With no sink the error text is still owned here, so it is freed.
        xfree(error);
    }
}

}  // namespace

const char* feedback_source(void) {
    static const std::string source = std::string("Morvane ") + UPDATE_CHECKER_OWN_VERSION;
    return source.c_str();
}

std::string feedback_body(const std::string& email, const std::string& message) {
    return "subject=Morvane&source=" + escape(feedback_source()) + "&email=" +
           escape(email.empty() ? std::string("anonymous") : email) + "&message=" + escape(message);
}

std::string feedback_error_text(int curl_code, const std::vector<uint8_t>& reply) {
    // A time-out is named even when part of a reply arrived.
    if (curl_code == CURLE_OPERATION_TIMEDOUT) return "Timed out";
    if (reply.empty()) return "Unknown Error";
    size_t n = std::min(reply.size(), FEEDBACK_MAX_ERROR_REPLY);
    const void* nul = memchr(reply.data(), 0, n);
    // Example: a reply "bad\0xyz" gives "bad", and a 2000-byte reply without NUL gives its first
    // 1024 bytes.
    if (nul) n = size_t(static_cast<const uint8_t*>(nul) - reply.data());
    return std::string(reinterpret_cast<const char*>(reply.data()), n);
}

feedback_target feedback_built_in_target(void) {
    static const std::string url = std::string("https://") + MORVANE_FEEDBACK_HOST;
    return {MORVANE_FEEDBACK_HOST[0] != '\0' ? url.c_str() : nullptr, nullptr};
}

void feedback_set_target(const feedback_target* target) {
    sender_shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.has_target = target != nullptr;
    // The texts are copied, so the caller's target need not outlive this call.
    s.url = target && target->url ? target->url : "";
    s.ca_file = target && target->ca_file ? target->ca_file : "";
}

char* feedback_send(const feedback_target* target, const std::string& email, const std::string& message) {
    if (!target->url) {
        w_log_printf(W_LOG_POS_FMT "feedback not sent: this build has no feedback host (MORVANE_FEEDBACK_HOST)\n",
                     W_LOG_POS);
        return xstrdup("This build has no feedback address");
    }
    std::string body = feedback_body(email, message);
    download_request request = {};
    request.url = target->url;
    request.timeout_s = FEEDBACK_TIMEOUT_S;
    request.stall_timeout_s = FEEDBACK_TIMEOUT_S;
    request.ca_file = target->ca_file;
    request.post_data = body.data();
    request.post_size = body.size();
    download_result* result = download_to_memory(&request);
    char* error = nullptr;
    // Only the transfer code counts: a completed transfer with an HTTP error status is reported as
    // sent.
    if (result->transfer_code != CURLE_OK) {
        w_log_printf(W_LOG_POS_FMT "curl_easy_perform() failed: %s\n", W_LOG_POS,
                     curl_easy_strerror(CURLcode(result->transfer_code)));
        error = xstrdup(feedback_error_text(result->transfer_code, result->data).c_str());
    }
    download_result_free(result);
    return error;
}

void feedback_set_result_sink(feedback_result_sink sink) {
    sender_shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = sink;
}

void feedback_send_async(const std::string& email, const std::string& message) {
    sender_shared& s = shared();
    std::string url, ca_file;
    bool has_target;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Counted before the thread exists, so a wait that starts right after this call already
        // sees it.
        ++s.running;
        has_target = s.has_target;
        url = s.url;
        ca_file = s.ca_file;
    }
    auto finished = [] {
        sender_shared& s = shared();
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.running;
        s.ended.notify_all();
    };
    try {
        // gui_feedback_send_thread: works on its own copies of everything.
        spawn([email, message, has_target, url, ca_file, finished] {
            feedback_target target = feedback_built_in_target();
            // The copies taken under the lock replace the built-in target, and empty strings go
            // back to null.
            if (has_target) target = {url.empty() ? nullptr : url.c_str(), ca_file.empty() ? nullptr : ca_file.c_str()};
            deliver(feedback_send(&target, email, message));
            // The outcome is delivered before the sender stops being counted, so a finished wait
            // means every outcome reached the sink.
            finished();
        });
    } catch (const std::system_error& e) {
        w_log_printf(W_LOG_POS_FMT "ERR: cannot start the feedback sender: %s\n", W_LOG_POS, e.what());
        // Here the count is dropped first, and the error goes to the sink on the calling thread.
        finished();
        deliver(xstrdup("Could not start sending"));
    }
}

void feedback_set_spawn(feedback_spawn_fn fn) { spawn = fn ? fn : spawn_detached; }

uint32_t feedback_senders_running(void) {
    sender_shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.running;
}

bool feedback_senders_wait(uint64_t timeout_ms) {
    sender_shared& s = shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Returns true at once when nothing runs; the predicate is checked again after each wake-up.
    return s.ended.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.running == 0; });
}
