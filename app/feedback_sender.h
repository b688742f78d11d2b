// The feedback form's sender: posts the user's message, with an optional e-mail address, to the
// feedback host over HTTPS (certificate and host name checked) on a detached thread of its own
// per send, and hands the outcome to the settings window through a result sink. Running senders
// are counted, so that the program's shutdown can let them finish before libcurl's global
// clean-up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The whole transfer is given up after this many seconds (a server that never answers, a
// connection that hangs).
inline constexpr long FEEDBACK_TIMEOUT_S = 10;
// The longest server reply shown as the error of a failed transfer.
inline constexpr size_t FEEDBACK_MAX_ERROR_REPLY = 1024;

// "Morvane <full version>", the form's source value.
const char* feedback_source(void);

// The form body: "subject=Morvane&source=%s&email=%s&message=%s" with the three values
// percent-encoded (every byte but letters, digits, "-", ".", "_" and "~" as "%XX"); an empty
// e-mail address is sent as "anonymous".
std::string feedback_body(const std::string& email, const std::string& message);

// The error text of a failed transfer: "Timed out" for libcurl's time-out; else the reply's
// first bytes up to the first NUL, at most FEEDBACK_MAX_ERROR_REPLY of them; else
// "Unknown Error".
std::string feedback_error_text(int curl_code, const std::vector<uint8_t>& reply);

// Where a send goes: the address (null when this build has no feedback host) and the
// certificate authorities to trust (null for the system's bundle).
struct feedback_target {
    const char* url;
    const char* ca_file;
};
// "https://" and the build's MORVANE_FEEDBACK_HOST, or a null url when it is empty.
feedback_target feedback_built_in_target(void);
// Replaces the target of later sends (tests); null restores the built-in one.
void feedback_set_target(const feedback_target* target);

// One send, on the calling thread: null when the transfer completed (whatever the HTTP status),
// else a new error text (free with xfree). Logs a failed transfer.
char* feedback_send(const feedback_target* target, const std::string& email, const std::string& message);

// Receives each detached send's outcome on the sender's thread: null for sent, else an error
// text whose ownership passes to the sink. While no sink is set, outcomes are dropped.
using feedback_result_sink = void (*)(char* error);
// Sets the sink (null removes it); waits for a sink call under way, so that after
// feedback_set_result_sink(nullptr) no sender reaches the old one any more.
void feedback_set_result_sink(feedback_result_sink sink);

// Starts a detached sender thread with copies of the two texts (gui_feedback_send_thread). A
// thread that cannot start gives its error to the sink at once, on the calling thread.
void feedback_send_async(const std::string& email, const std::string& message);
// Runs a sender's body on a new detached thread; throws std::system_error when it cannot.
// Tests replace it (null restores the default).
using feedback_spawn_fn = void (*)(std::function<void()> body);
void feedback_set_spawn(feedback_spawn_fn spawn);
// Senders still running.
uint32_t feedback_senders_running(void);
// Waits up to timeout_ms for every sender to end; true when none runs any more.
bool feedback_senders_wait(uint64_t timeout_ms);
