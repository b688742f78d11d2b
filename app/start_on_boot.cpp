/*
 * Keeps start-on-boot in step with the settings. Administrator types are served by a task that
 * this program creates or deletes in an elevated run of itself. Each step is passed as --task-add
 * or --task-remove with a base64 protobuf record whose texts are UTF-16LE. The plain types are
 * served by a desktop entry in the user's folder, rewritten at every update. start_on_boot_update
 * works out the steps, task_add_or_remove_exec starts the elevated run, and
 * start_on_boot_task_main carries the steps out on the elevated side. A declined queue is
 * remembered in a registry value.
 */
#include "app/start_on_boot.h"

#include <openssl/evp.h>

#include <cstring>

#include "app/start_on_boot_helper.h"
#include "core/xmalloc.h"
#include "foundation/cli_args.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "platform/desktop_entry.h"

namespace {

constexpr const char* k_registry_key = "Software\\Morvane";
constexpr const char* k_declined_value = "StartOnBootDeclined";
constexpr const char* k_needs_pkexec =
    "Start on boot with administrator rights needs pkexec (package pkexec). It is asked for again at the next "
    "start.";

bool is_task_type(int32_t type) {
    return type == MORVANE_START_ON_BOOT_TYPE_YES_ADMIN || type == MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED_ADMIN;
}

bool is_user_entry_type(int32_t type) {
    return type == MORVANE_START_ON_BOOT_TYPE_YES || type == MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED;
}

// Takes ownership of an allocated C string and frees it; null gives an empty text.
std::string take(char* text) {
    std::string s = text ? text : "";
    xfree(text);
    return s;
}

// ---- StartOnBootTask codec ----------------------------------------------------------------------

pb_bytes_array_t* utf16le_field(const std::string& text) {
    char16_t* wide = utf_8_to_utf_16_alloc(text.c_str());
    if (!wide) return nullptr;
    std::vector<uint8_t> bytes;
    // Each UTF-16 unit goes low byte first, and the terminating NUL is included, so "ab" becomes
    // six bytes.
    for (const char16_t* p = wide;; p++) {
        bytes.push_back((uint8_t)(*p & 0xff));
        bytes.push_back((uint8_t)(*p >> 8));
        if (*p == 0) break;  // the terminating NUL is part of the field
    }
    xfree(wide);
    return morvane_pb_bytes_new(bytes.data(), bytes.size());
}

// The text of a UTF-16LE field (up to its first NUL). False for an odd size or bad UTF-16.
bool utf16le_text(const pb_bytes_array_t* field, std::string* out) {
    if (!field || field->size % 2) return false;
    // One extra zero unit ends the text for the converter even when the field holds no NUL.
    std::vector<char16_t> wide(field->size / 2 + 1, 0);
    for (size_t i = 0; i < field->size / 2; i++)
        wide[i] = (char16_t)(field->bytes[2 * i] | (field->bytes[2 * i + 1] << 8));
    char* text = utf_16_to_utf_8_alloc(wide.data());
    if (!text) return false;
    *out = take(text);
    return true;
}

std::string base64_encode(const byte_span& bytes) {
    // The buffer has room for 4 characters per started 3 bytes, plus the NUL that EVP_EncodeBlock
    // writes. So 5 bytes need 8 characters and a 9-byte buffer, and the resize drops the NUL.
    std::string out(4 * ((bytes.size + 2) / 3) + 1, '\0');
    // Empty input is never passed to OpenSSL and gives an empty text.
    const int n = bytes.size ? EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data, (int)bytes.size) : 0;
    out.resize((size_t)n);
    return out;
}

bool base64_decode(const char* text, std::vector<uint8_t>* out) {
    const size_t len = strlen(text);
    // Only whole 4-character groups are accepted, and an empty text decodes to no bytes.
    if (len % 4) return false;
    // EVP_DecodeBlock writes 3 bytes per 4 characters and counts '=' padding as zero bytes, so the
    // padding is taken off afterwards. For example, 8 characters ending in one '=' give 6 bytes,
    // cut to 5.
    out->assign(len / 4 * 3, 0);
    if (len == 0) return true;
    const int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(text), (int)len);
    if (n < 0) return false;
    size_t padding = 0;
    while (padding < 2 && text[len - 1 - padding] == '=') padding++;
    out->resize((size_t)n - padding);
    return true;
}

// ---- Queue and elevated run ----------------------------------------------------------------------

void queue_removal(start_on_boot_queue* queue, const std::string& name) {
    // A removal carries only the task name, with no program or arguments.
    queue->args.push_back("--task-remove");
    queue->args.push_back(start_on_boot_task_encode(name, nullptr, nullptr));
}

void on_elevated_run_done(int exit_code, void* ctx) {
    // ctx is the queue text allocated by task_add_or_remove_exec; this callback owns it and
    // deletes it at the end.
    std::string* text = static_cast<std::string*>(ctx);
    if (exit_code == PLATFORM_ELEVATION_MISSING) {
        // Not the user's answer: asked for again at the next start, once pkexec may be there.
        w_log_printf(W_LOG_POS_FMT "ERR: %s\n", W_LOG_POS, k_needs_pkexec);
        start_on_boot_tell_user_once(k_needs_pkexec);
    } else if (exit_code == 0) {
        // On success, the declined record is cleared only when it names this same queue; a record
        // for another queue stays.
        char* declined = registry_read_string_w(PLATFORM_REGISTRY_CURRENT_USER, k_registry_key, k_declined_value);
        if (declined && *text == declined)
            registry_delete_value_w(PLATFORM_REGISTRY_CURRENT_USER, k_registry_key, k_declined_value);
        xfree(declined);
    } else {
        w_log_printf(W_LOG_POS_FMT
                     "WARN: the elevated start-on-boot run failed or was declined (exit code %d); it is not asked "
                     "for again until the start-on-boot setting changes\n",
                     W_LOG_POS, exit_code);
        // Storing the queue text makes task_add_or_remove_exec skip this exact queue later, unless
        // it is asked again.
        registry_write_string_w(PLATFORM_REGISTRY_CURRENT_USER, k_registry_key, k_declined_value, text->c_str());
    }
    delete text;
}

std::string settings_pair_text(start_on_boot_config c) {
    // Example: type 2 with global mute on gives "2/1".
    return std::to_string(c.type) + "/" + std::to_string(c.with_global_mute);
}

}  // namespace

std::string start_on_boot_task_encode(const std::string& identifier, const std::string* binary,
                                      const std::string* args) {
    morvane_start_on_boot_task_t msg = MORVANE_START_ON_BOOT_TASK_INIT_ZERO;
    msg.identifier = utf16le_field(identifier);
    // ok gathers every step. On any failure, msg is still released and an empty text is returned,
    // which callers test for.
    bool ok = msg.identifier != nullptr;
    if (binary) {
        msg.binary = utf16le_field(*binary);
        ok = ok && msg.binary != nullptr;
    }
    if (args) {
        msg.args = utf16le_field(*args);
        ok = ok && msg.args != nullptr;
    }
    byte_span encoded{nullptr, 0};
    ok = ok && morvane_pb_encode_alloc(&morvane_start_on_boot_task_t_msg, &msg, &encoded, nullptr);
    pb_release(&morvane_start_on_boot_task_t_msg, &msg);
    std::string data_b64 = ok ? base64_encode(encoded) : "";
    xfree(encoded.data);
    return data_b64;
}

// msg is zeroed first, so it can be released even when decoding fails.
bool start_on_boot_task_decode(const char* base64, morvane_start_on_boot_task_t* msg) {
    *msg = MORVANE_START_ON_BOOT_TASK_INIT_ZERO;
    std::vector<uint8_t> bytes;
    if (!base64 || !base64_decode(base64, &bytes)) return false;
    return morvane_pb_decode_bytes(&morvane_start_on_boot_task_t_msg, msg, bytes.data(), bytes.size(), nullptr);
}

std::string start_on_boot_queue_text(const start_on_boot_queue& queue) {
    std::string text;
    // Each argument gets a leading space, so an empty queue gives an empty text and any queued
    // step gives at least two characters.
    for (const std::string& a : queue.args) text += " " + a;
    return text;
}

void task_add_or_remove_exec(const start_on_boot_queue& queue, bool ask_again) {
    const std::string text = start_on_boot_queue_text(queue);
    if (text.size() < 2) return;  // nothing queued
    // The declined record holds the queue text of a failed run. The same text is not asked for
    // again unless ask_again is set, which also clears any record.
    char* declined = registry_read_string_w(PLATFORM_REGISTRY_CURRENT_USER, k_registry_key, k_declined_value);
    const bool same_as_declined = declined && text == declined;
    xfree(declined);
    if (same_as_declined && !ask_again) return;  // logged when it was declined
    if (declined && ask_again)
        registry_delete_value_w(PLATFORM_REGISTRY_CURRENT_USER, k_registry_key, k_declined_value);
    w_log_printf(W_LOG_POS_FMT "cmd_w: %s\n", W_LOG_POS, text.c_str());
    // The elevated run is this program itself: its path first, then the queued steps.
    std::vector<std::string> argv{cli_args_get()->program_path_utf8};
    argv.insert(argv.end(), queue.args.begin(), queue.args.end());
    start_on_boot_get_env().run_elevated(argv, on_elevated_run_done, new std::string(text));
}

void start_on_boot_update(uint64_t previous_app_version, start_on_boot_config previous, start_on_boot_config next) {
    const start_on_boot_env& env = start_on_boot_get_env();
    const std::string name = take(cli_args_get_task_name());
    const std::string legacy_name = take(cli_args_get_legacy_task_name());
    const std::string program = cli_args_get()->program_path_utf8;
    start_on_boot_queue queue;

    // The helper is set up before either task is looked up.
    start_on_boot_helper_init2();
    const start_on_boot_found_task task = start_on_boot_get_task(name);
    const start_on_boot_found_task legacy_task = start_on_boot_get_task(legacy_name);

    const bool previous_known = previous.type != START_ON_BOOT_TYPE_UNKNOWN;
    const bool previous_task = previous_known && is_task_type(previous.type);
    const bool next_task = is_task_type(next.type);
    std::vector<std::string> wanted_args;
    bool task_is_wanted = false;
    bool program_trusted = false;
    std::string checked_program, why;  // the task runs the program file that the trust test saw
    if (next_task) {
        program_trusted = env.program_is_trusted(program.c_str(), &checked_program, &why);
        wanted_args = cli_args_get_start_on_boot_argv((uint32_t)next.type, next.with_global_mute);
        wanted_args.erase(wanted_args.begin());  // the program path
        // The existing task is kept only when it runs the program path the trust test resolved (or
        // the plain path when untrusted), with the same arguments. The program path itself is
        // dropped from the compared list.
        task_is_wanted = task.found && task.path == (program_trusted ? checked_program : program) &&
                         task.args == wanted_args;
    }

    // Removals. A task while a non-task type is chosen is stale whatever the previous
    // configuration was (at start-up it is not known).
    if (task.found && !task_is_wanted && (previous_task || !next_task)) queue_removal(&queue, name);
    // The legacy task is removed when the previous type was not a task and the previous version is
    // at most the legacy last version. It is also removed when the previous type was a task or the
    // next one is not.
    if (legacy_task.found) {
        if (!previous_task && previous_app_version <= START_ON_BOOT_LEGACY_TASK_LAST_VERSION) {
            w_log_printf(W_LOG_POS_FMT "remove pre 4.8.0 version task scheduler task\n", W_LOG_POS);
            queue_removal(&queue, legacy_name);
        } else if (previous_task || !next_task) {
            queue_removal(&queue, legacy_name);
        }
    }

    // The user's entries are written afresh at every update.
    desktop_entry_delete(start_on_boot_entry_path(env.user_dir, name));
    desktop_entry_delete(start_on_boot_entry_path(env.user_dir, legacy_name));

    // A task is queued for adding only when the program passed the trust test; the task then runs
    // checked_program.
    if (next_task && !task_is_wanted) {
        if (!program_trusted) {
            w_log_printf(W_LOG_POS_FMT
                         "ERR: start on boot with administrator rights is not set up: the program file and every "
                         "folder above it must be owned by root and writable by no one else (%s)\n",
                         W_LOG_POS, why.c_str());
        } else {
            const std::string args = take(cli_args_get_start_on_boot_arguments((uint32_t)next.type, next.with_global_mute));
            const std::string data_b64 = start_on_boot_task_encode(name, &checked_program, &args);
            // An empty text means encoding failed, and nothing is queued then.
            if (data_b64.empty()) {
                w_log_printf(W_LOG_POS_FMT "ERR: the start-on-boot task of %s cannot be encoded\n", W_LOG_POS,
                             program.c_str());
            } else {
                queue.args.push_back("--task-add");
                queue.args.push_back(data_b64);
            }
        }
    } else if (is_user_entry_type(next.type)) {
        const std::string path = start_on_boot_entry_path(env.user_dir, name);
        const std::vector<std::string> argv = cli_args_get_start_on_boot_argv((uint32_t)next.type, next.with_global_mute);
        // rc is an error number, which strerror turns into text.
        const int rc = desktop_entry_write(path, "Morvane", argv, 0644, 0700);
        if (rc != 0) w_log_printf(W_LOG_POS_FMT "ERR: writing %s failed: %s\n", W_LOG_POS, path.c_str(), strerror(rc));
    }

    w_log_printf(W_LOG_POS_FMT "start on boot %s -> %s\n", W_LOG_POS,
                 previous_known ? settings_pair_text(previous).c_str() : "(start)", settings_pair_text(next).c_str());
    // At start-up previous_known is false, so a queue declined before is not asked for again; on a
    // settings change it is.
    task_add_or_remove_exec(queue, previous_known);
}

void start_on_boot_update_at_start(uint64_t previous_app_version, const morvane_settings_t* settings) {
    // The previous configuration is unknown at start-up, so stale tasks are judged by the next
    // type alone.
    start_on_boot_update(previous_app_version, {START_ON_BOOT_TYPE_UNKNOWN, 0},
                         {(int32_t)settings->start_on_boot_type, (uint8_t)(settings->with_global_mute ? 1 : 0)});
}

void start_on_boot_on_settings_changed(const morvane_settings_t* old_settings, const morvane_settings_t* new_settings) {
    const start_on_boot_config previous{(int32_t)old_settings->start_on_boot_type,
                                        (uint8_t)(old_settings->with_global_mute ? 1 : 0)};
    const start_on_boot_config next{(int32_t)new_settings->start_on_boot_type,
                                    (uint8_t)(new_settings->with_global_mute ? 1 : 0)};
    // Nothing is done when neither the type nor the mute flag differs.
    if (previous.type == next.type && previous.with_global_mute == next.with_global_mute) return;
    start_on_boot_update(SETTINGS_V3_APP_VERSION, previous, next);
}

void start_on_boot_remove_all(void) {
    const bool ok = start_on_boot_helper_init();
    w_assert(ok);
    const start_on_boot_env& env = start_on_boot_get_env();
    const std::string name = take(cli_args_get_task_name());
    const std::string legacy_name = take(cli_args_get_legacy_task_name());
    desktop_entry_delete(start_on_boot_entry_path(env.user_dir, name));
    desktop_entry_delete(start_on_boot_entry_path(env.user_dir, legacy_name));
    // Both names are queued for removal whether or not a task exists, and they are asked for even
    // after an earlier decline.
    start_on_boot_queue queue;
    queue_removal(&queue, name);
    queue_removal(&queue, legacy_name);
    task_add_or_remove_exec(queue, true);
    start_on_boot_helper_deinit();
}

static void start_on_boot_task_main_remove(const morvane_start_on_boot_task_t& msg) {
    w_assert(msg.identifier != NULL);
    w_assert(msg.identifier->size > 0);
    std::string name;
    // A bad name field or a failed delete is only logged.
    if (!utf16le_text(msg.identifier, &name) || !start_on_boot_delete_task(name))
        w_log_printf(W_LOG_POS_FMT "WARN: start_on_boot_delete_task failed\n", W_LOG_POS);
}

static void start_on_boot_task_main_add(const morvane_start_on_boot_task_t& msg) {
    w_assert(msg.identifier);
    w_assert(msg.identifier->size > 0);
    w_assert(msg.binary);
    w_assert(msg.binary->size > 0);
    w_assert(msg.args);
    w_assert(msg.args->size > 0);
    std::string name, binary, args_text;
    std::vector<std::string> args;
    // The argument text is split by desktop_entry_split_quoted; a failure at any step is only
    // logged.
    if (!utf16le_text(msg.identifier, &name) || !utf16le_text(msg.binary, &binary) ||
        !utf16le_text(msg.args, &args_text) || !desktop_entry_split_quoted(args_text, &args) ||
        !start_on_boot_create_task(name, binary, args))
        w_log_printf(W_LOG_POS_FMT "WARN: start_on_boot_create_task failed\n", W_LOG_POS);
}

int start_on_boot_task_main(void) {
    const cli_args* a = cli_args_get();
    // With no queued steps, the helper is never set up and the result is 0.
    if (a->tasks_count == 0) return 0;
    bool ok = start_on_boot_helper_init();
    w_assert(ok);
    // Steps run in command-line order, and a failed add or remove is logged rather than returned.
    for (uint32_t i = 0; i < a->tasks_count; i++) {
        morvane_start_on_boot_task_t msg;
        ok = start_on_boot_task_decode(a->tasks[i].arg, &msg);
        w_assert(ok);
        if (a->tasks[i].op == CLI_ARGS_TASK_REMOVE) start_on_boot_task_main_remove(msg);
        else start_on_boot_task_main_add(msg);
        pb_release(&morvane_start_on_boot_task_t_msg, &msg);
    }
    start_on_boot_helper_deinit();
    return 0;
}
