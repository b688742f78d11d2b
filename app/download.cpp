/*
 * Runs one libcurl transfer per call, limited to HTTPS with peer and host verification, and
 * returns a heap download_result. download builds a sink that write_body fills, either into
 * result->data or into a file descriptor, while check_stop polls the caller's stop flag. Both
 * callbacks share the sink through libcurl's user pointers. After the transfer, the sink's flags
 * and libcurl's code decide the error text, tested in a fixed order. download_to_memory and
 * download_to_file only pick the destination.
 */
#include "app/download.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/sxprintf.h"

namespace {

// Where the body goes and how much of it may come.
struct sink {
    // Null when the body goes to fd instead.
    std::vector<uint8_t>* memory;
    int fd;
    uint64_t max_size;
    // Never above max_size: it grows only after a chunk is checked against the room left.
    uint64_t received;
    bool too_large;
    int write_errno;
    const std::atomic<bool>* stop;
};

size_t write_body(void* data, size_t size, size_t nmemb, void* user) {
    auto* s = static_cast<sink*>(user);
    // Refuses a size*nmemb product that would overflow size_t. Any return other than count makes
    // libcurl end the transfer with a write error.
    if (size != 0 && nmemb > SIZE_MAX / size) return 0;
    const size_t count = size * nmemb;
    if (count == 0) return 0;
    // max_size - received cannot wrap, because received never passes max_size. Example: with max
    // 1048576 and received 1048000, a 1000-byte chunk exceeds the 576 left and is refused.
    if (count > s->max_size - s->received) {
        s->too_large = true;
        return 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (s->memory) {
        s->memory->insert(s->memory->end(), p, p + count);
    } else {
        for (size_t done = 0; done < count;) {
            const ssize_t n = write(s->fd, p + done, count - done);
            // A write interrupted by a signal is retried, and a write of zero bytes is recorded as
            // EIO.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                s->write_errno = n < 0 ? errno : EIO;
                return 0;
            }
            done += (size_t)n;
        }
    }
    s->received += count;
    return count;
}

// libcurl calls this at least about once a second, also while nothing arrives.
int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* s = static_cast<const sink*>(user);
    // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
    return s->stop && s->stop->load() ? 1 : 0;
}

// Into the result's data when fd is negative, else into the file.
download_result* download(const download_request* request, int fd) {
    auto* result = new download_result{};
    // Preset so every early return carries an error and a nonzero transfer code.
    result->error = "unknown error";
    result->transfer_code = CURLE_FAILED_INIT;
    if (!request || !request->url) {
        result->error = "url is NULL";
        return result;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        result->error = "failed to initialize curl";
        return result;
    }
    const long stall_s = request->stall_timeout_s > 0 ? request->stall_timeout_s : DOWNLOAD_DEFAULT_STALL_TIMEOUT_S;
    sink s = {fd < 0 ? &result->data : nullptr, fd, request->max_size ? request->max_size : DOWNLOAD_DEFAULT_MAX_SIZE, 0, false, 0, request->stop};
    curl_slist* headers = nullptr;
    for (size_t i = 0; i < request->headers_count; i++) headers = curl_slist_append(headers, request->headers[i]);

    curl_easy_setopt(curl, CURLOPT_URL, request->url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request->ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, request->ca_file);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &s);
    // Progress must be on for libcurl to call the transfer-info callback at all.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_stop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &s);
    // A body announced larger than the bound is refused before it is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(s.max_size));
    // 0 means no whole-transfer limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, request->timeout_s > 0 ? request->timeout_s : 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stall_s);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, DOWNLOAD_MIN_RATE_BYTES_PER_S);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_s);
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request->post_data) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request->post_size));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request->post_data);
    }
    // Cleared before the transfer, so an empty buffer afterwards means libcurl left no message.
    result->error_text[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, result->error_text);

    CURLcode rc = curl_easy_perform(curl);
    result->transfer_code = rc;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result->http_status);
    if (rc != CURLE_OK) {
        // A chunk refused for size also ends as libcurl's write error, so the size flags are
        // tested before anything else.
        if (s.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
            sxprintf(result->error_text, sizeof result->error_text, "response larger than %llu bytes",
                     (unsigned long long)s.max_size);
        } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
            sxprintf(result->error_text, sizeof result->error_text, "transfer stopped");
        } else if (s.write_errno) {
            sxprintf(result->error_text, sizeof result->error_text, "writing the download failed: %s",
                     strerror(s.write_errno));
        } else if (result->error_text[0] == '\0') {
            sxprintf(result->error_text, sizeof result->error_text, "%s", curl_easy_strerror(rc));
        }
        result->error = result->error_text;
    } else if (result->http_status < 200 || result->http_status > 299) {
        sxprintf(result->error_text, sizeof result->error_text, "HTTP status %ld", result->http_status);
        result->error = result->error_text;
    } else {
        result->error = nullptr;
    }
    // Set on every outcome, failure included: the bytes taken before the transfer ended.
    result->size = s.received;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

}  // namespace

download_result* download_to_memory(const download_request* request) { return download(request, -1); }

download_result* download_to_file(const download_request* request, int fd) {
    if (fd < 0) {
        auto* result = new download_result{};
        result->error = "no file to write to";
        result->transfer_code = CURLE_FAILED_INIT;
        return result;
    }
    return download(request, fd);
}

void download_result_free(download_result* result) { delete result; }
