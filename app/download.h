// HTTPS downloads (and form posts) into memory or into a file (libcurl), with the server's
// certificate and host name checked. Every download is bounded: its body's size, its rate.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// A transfer that stays below DOWNLOAD_MIN_RATE_BYTES_PER_S for the stall time-out fails
// (libcurl's low-speed limit); the stall time-out is also the connect time-out.
inline constexpr long DOWNLOAD_DEFAULT_STALL_TIMEOUT_S = 30;
inline constexpr long DOWNLOAD_MIN_RATE_BYTES_PER_S = 1024;
// The largest body taken into memory when the request names no other bound.
inline constexpr uint64_t DOWNLOAD_DEFAULT_MAX_SIZE = 1 << 20;

struct download_request {
    const char* url;
    long timeout_s;                // the whole transfer; 0 = none
    long stall_timeout_s;          // 0 = DOWNLOAD_DEFAULT_STALL_TIMEOUT_S
    const char* ca_file;           // certificate authorities to trust; null = the system's bundle
    const char* const* headers;    // "Name: value" lines sent with the request
    size_t headers_count;
    const char* post_data;         // sent as a form POST when not null (post_size bytes)
    size_t post_size;
    uint64_t max_size;             // the largest body accepted; 0 = DOWNLOAD_DEFAULT_MAX_SIZE
    const std::atomic<bool>* stop; // when it turns true the transfer ends ("transfer stopped")
};

// A finished download (heap; download_result_free). `error` is null on success: the transfer
// completed with a 2xx status. Otherwise it is a static text, or points into `error_text`:
// a body above the bound gives "response larger than <max_size> bytes", whether announced or
// received.
struct download_result {
    const char* error;
    std::vector<uint8_t> data;  // the body as received (also on an HTTP error status); empty for a file
    uint64_t size;              // the body's length
    long http_status;           // 0 when no response arrived
    int transfer_code;          // libcurl's result (CURLcode): 0 when the transfer completed
    char error_text[256];
};

download_result* download_to_memory(const download_request* request);  // never null
// Writes the body to the open file `fd` from its current position. Never null.
download_result* download_to_file(const download_request* request, int fd);
void download_result_free(download_result* result);                   // null is ignored
