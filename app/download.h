// HTTPS downloads (and form posts) into memory (libcurl), with the server's certificate and host name checked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Seconds without a single byte after which a download is given up (also the connect time-out).
inline constexpr long DOWNLOAD_DEFAULT_STALL_TIMEOUT_S = 30;

struct download_request {
    const char* url;
    long timeout_s;                // the whole transfer; 0 = none
    long stall_timeout_s;          // 0 = DOWNLOAD_DEFAULT_STALL_TIMEOUT_S
    const char* ca_file;           // certificate authorities to trust; null = the system's bundle
    const char* const* headers;    // "Name: value" lines sent with the request
    size_t headers_count;
    const char* post_data;         // sent as a form POST when not null (post_size bytes)
    size_t post_size;
};

// A finished download (heap; download_result_free). `error` is null on success: the transfer
// completed with a 2xx status. Otherwise it is a static text, or points into `error_text`.
struct download_result {
    const char* error;
    std::vector<uint8_t> data;  // the body as received (also on an HTTP error status)
    uint64_t size;
    long http_status;           // 0 when no response arrived
    int transfer_code;          // libcurl's result (CURLcode): 0 when the transfer completed
    char error_text[256];
};

download_result* download_to_memory(const download_request* request);  // never null
void download_result_free(download_result* result);                   // null is ignored
