// Update check: asks the update server for the newest version and compares it with ours. The
// request carries the usage statistics in a header, so a check is also their upload.
#pragma once
#include <cstdint>

#include "proto/ipc.pb.h"

// The program's own version as the update server sees it.
inline constexpr const char* UPDATE_CHECKER_OWN_VERSION = "6.0.1+6a1135d94";
inline constexpr long UPDATE_CHECKER_TIMEOUT_S = 5;
// A version text is a few dozen bytes: a version file longer than this is refused.
inline constexpr uint64_t UPDATE_CHECKER_MAX_VERSION_SIZE = 1024;

// Where updates come from and how they are trusted. Every null or zero field takes the built-in
// value: the update host chosen at build time, the system's CA bundle, the built-in signing key,
// the default stall time-out and the archive limit. Only tests pass another source.
struct update_source {
    const char* base_url;       // "https://host[:port]" without a trailing slash
    const char* ca_file;        // PEM file of the certificate authorities to trust
    const uint8_t* public_key;  // 64 bytes: x then y of a P-256 point, big-endian
    long stall_timeout_s;       // a download below the minimum rate for this long fails
    uint64_t max_archive_size;  // the largest update archive accepted (UPDATER_MAX_ARCHIVE_SIZE)
};

// The result of a check (heap; update_check_result_free). The texts are heap copies.
struct update_check_result {
    uint8_t is_newer;       // the server's version is newer than ours
    char* version;          // the server's version text, without trailing line ends
    char* reserved_text;    // always null
    char* archive_url;      // "<base>/Morvane.zip"
    char* signature_url;    // "<base>/Morvane.zip.sig"
};

// The base address of the update server chosen at build time ("https://<host>"), or null when
// the build has no update host.
const char* update_checker_built_in_base_url(void);

// Asks the server for the newest version. Null when the check failed (no update host, transfer
// error or time-out, HTTP error status, a version file longer than
// UPDATE_CHECKER_MAX_VERSION_SIZE, a response that is not a version); the caller owns the
// result. Runs on any thread; keeps no state between calls.
update_check_result* get_latest_version(void);
update_check_result* get_latest_version_from(const update_source* source);  // null = built-in

void update_check_result_free(update_check_result* result);  // null is ignored
update_check_result* update_check_result_clone(const update_check_result* result);  // null gives null

// The IPC member of a result; it borrows the result's texts.
morvane_ipc_message_update_check_finished_t update_check_result_to_ipc(const update_check_result* result);

// Parses a version file's text: trailing carriage returns and line feeds are cut, the rest must
// be a semantic version of at most UPDATE_CHECKER_MAX_VERSION_SIZE bytes. Null when it is not one.
update_check_result* update_check_result_from_response(const char* text, const char* base_url);

// A check on a thread of its own. `done` is called on that thread once the check ended, with
// the result or null; the result then belongs to the callee (main pushes it to its event queue).
// `done` must not free the thread's handle.
typedef void (*update_check_done_fn)(update_check_result* result, void* user);
struct update_check_thread;
// Starts the check; null when the thread cannot be started. `source` (null = built-in) is
// copied: it need not outlive the call.
update_check_thread* update_check_thread_start(const update_source* source, update_check_done_fn done, void* user);
bool update_check_thread_finished(const update_check_thread* thread);
// Waits up to wait_ms for the check to end and frees the handle. A check still running then is
// left to finish alone: its `done` is not called any more and it frees its own result.
// Returns true when the check had ended.
bool update_check_thread_free(update_check_thread* thread, uint32_t wait_ms);
