#include "app/restart.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "foundation/cli_args.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "platform/process.h"

namespace {

constexpr const char* ELEVATION_PROGRAM = "/usr/bin/pkexec";
constexpr const char* ENV_PROGRAM = "/usr/bin/env";

}  // namespace

std::vector<std::string> restart_command(const std::vector<std::string>& argv, bool as_admin,
                                         const restart_environment& env, bool* elevated) {
    *elevated = as_admin && env.elevation_program;
    if (!*elevated) return argv;
    std::vector<std::string> out{env.elevation_program};
    if (!argv.empty() && !std::strchr(argv[0].c_str(), '=') && (env.display || env.xauthority)) {
        out.push_back(ENV_PROGRAM);
        if (env.display) out.push_back(std::string("DISPLAY=") + env.display);
        if (env.xauthority) out.push_back(std::string("XAUTHORITY=") + env.xauthority);
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

void restart_program(bool as_admin, const char* requested_by) {
    restart_environment env = {};
    env.elevation_program = access(ELEVATION_PROGRAM, X_OK) == 0 ? ELEVATION_PROGRAM : nullptr;
    env.display = getenv("DISPLAY");
    env.xauthority = getenv("XAUTHORITY");
    if (as_admin && !env.elevation_program) {
        w_log_printf(W_LOG_POS_FMT "WARN: restart as admin asked for, but %s is missing: restarting without elevation\n",
                     W_LOG_POS, ELEVATION_PROGRAM);
    }
    bool elevated = false;
    std::vector<std::string> command = restart_command(cli_args_get_restart_argv(requested_by), as_admin, env, &elevated);
    std::vector<const char*> args;
    std::string line;
    for (size_t i = 0; i < command.size(); i++) {
        args.push_back(command[i].c_str());
        // Who asked is a client's text: logged made printable.
        const bool asked_by = i > 0 && command[i - 1] == CLI_ARGS_RESTARTED_BY;
        line += (i ? " " : "") + (asked_by ? str_printable(command[i].c_str(), CLI_ARGS_RESTARTED_BY_MAX) : command[i]);
    }
    args.push_back(nullptr);
    w_log_printf(W_LOG_POS_FMT "restart%s: %s\n", W_LOG_POS, elevated ? " (elevated)" : "", line.c_str());
    int rc = platform_process_spawn_detached(args[0], args.data(), cli_args_get()->program_dir_utf8);
    if (rc != 0) w_log_printf(W_LOG_POS_FMT "ERR: restart failed: %s\n", W_LOG_POS, strerror(rc));
}
