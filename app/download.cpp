#include "app/download.h"

#include <curl/curl.h>

#include "core/sxprintf.h"
#include "foundation/util.h"

download_result* download_to_memory(const download_request* request) {
    auto* result = new download_result{};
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
    curl_slist* headers = nullptr;
    for (size_t i = 0; i < request->headers_count; i++) headers = curl_slist_append(headers, request->headers[i]);

    curl_easy_setopt(curl, CURLOPT_URL, request->url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request->ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, request->ca_file);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, byte_array_write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result->data);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, request->timeout_s > 0 ? request->timeout_s : 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stall_s);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_s);
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request->post_data) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request->post_size));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request->post_data);
    }
    result->error_text[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, result->error_text);

    CURLcode rc = curl_easy_perform(curl);
    result->transfer_code = rc;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result->http_status);
    if (rc != CURLE_OK) {
        if (result->error_text[0] == '\0') sxprintf(result->error_text, sizeof result->error_text, "%s", curl_easy_strerror(rc));
        result->error = result->error_text;
    } else if (result->http_status < 200 || result->http_status > 299) {
        sxprintf(result->error_text, sizeof result->error_text, "HTTP status %ld", result->http_status);
        result->error = result->error_text;
    } else {
        result->error = nullptr;
    }
    result->size = result->data.size();
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

void download_result_free(download_result* result) { delete result; }
