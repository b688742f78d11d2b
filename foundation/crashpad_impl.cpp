/*
 * Installs the fatal-signal report handler in a folder and remembers that folder for child
 * processes. crashpad_impl_start reads the parsed command line and builds "crashpad" under the
 * program directory. It hands that path to crashpad_impl, which creates the folder, installs the
 * handler and records the path. crashpad_impl_attach installs into a given folder and records
 * nothing, so crashpad_impl_get_pipe_a stays null in that process.
 */
#include "foundation/crashpad_impl.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/xmalloc.h"
#include "foundation/cli_args.h"
#include "foundation/w_log.h"
#include "platform/crash_signal.h"

namespace {

// Both are set only after a successful install, and g_pipe_a owns its copy, which the next success
// frees.
uint8_t g_started = 0;
char* g_pipe_a = nullptr;

bool install(const char* folder) {
    return crash_signal_install(folder, "Morvane", MORVANE_VERSION_STRING) == 0;
}

}  // namespace

bool crashpad_impl(const char* database_path) {
    std::error_code ec;
    std::filesystem::create_directories(database_path, ec);
    // The is_directory check also fails a path that exists as a plain file.
    if (ec || !std::filesystem::is_directory(database_path, ec)) {
        printf(W_LOG_POS_FMT "ERR: database NULL\n", W_LOG_POS);
        fflush(stdout);
        return false;
    }
    const bool ok = install(database_path);
    printf(W_LOG_POS_FMT "ok %d\n", W_LOG_POS, ok ? 1 : 0);
    fflush(stdout);
    if (ok) {
        g_started = 1;
        xfree(g_pipe_a);
        g_pipe_a = xstrdup(database_path);
    }
    return ok;
}

bool crashpad_impl_start(void) {
    const cli_args* args = cli_args_get();
    if (!args->crashpad) return false;
    std::string folder = args->program_dir_utf8;
    // "/opt/m" and "/opt/m/" both give "/opt/m/crashpad".
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder += "crashpad";
    return crashpad_impl(folder.c_str());
}

bool crashpad_impl_attach(const char* pipe_name) {
    return pipe_name != nullptr && install(pipe_name);
}

const char* crashpad_impl_get_pipe_a(void) {
    return g_started ? g_pipe_a : nullptr;
}
