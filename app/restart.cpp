/*
 * Builds and runs the command that replaces this process after shutdown. restart_plan_make reads
 * the environment (an executable pkexec, DISPLAY, XAUTHORITY), turns the restart argv into a
 * possibly elevated command through restart_command, and logs it. restart_exec then execs it in
 * the program directory; when that call returns, it reports the failure and gives 1.
 */
#include "app/restart.h"

#include <unistd.h>

#include <cstdio>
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
    // Elevation needs both the request and an executable pkexec; otherwise argv comes back
    // unchanged.
    if (!*elevated) return argv;
    std::vector<std::string> out{env.elevation_program};
    // DISPLAY and XAUTHORITY, when set, are handed over through env, as in "pkexec /usr/bin/env
    // DISPLAY=:0 prog args"; an argv[0] containing '=' would be read by env as one more
    // assignment, so env is then left out.
    if (!argv.empty() && !std::strchr(argv[0].c_str(), '=') && (env.display || env.xauthority)) {
        out.push_back(ENV_PROGRAM);
        if (env.display) out.push_back(std::string("DISPLAY=") + env.display);
        if (env.xauthority) out.push_back(std::string("XAUTHORITY=") + env.xauthority);
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

restart_plan restart_plan_make(bool as_admin, const char* requested_by) {
    restart_environment env = {};
    env.elevation_program = access(ELEVATION_PROGRAM, X_OK) == 0 ? ELEVATION_PROGRAM : nullptr;
    env.display = getenv("DISPLAY");
    env.xauthority = getenv("XAUTHORITY");
    if (as_admin && !env.elevation_program) {
        w_log_printf(W_LOG_POS_FMT "WARN: restart as admin asked for, but %s is missing: restarting without elevation\n",
                     W_LOG_POS, ELEVATION_PROGRAM);
    }
    restart_plan plan = {};
    plan.argv = restart_command(cli_args_get_restart_argv(requested_by), as_admin, env, &plan.elevated);
    std::string line;
    for (size_t i = 0; i < plan.argv.size(); i++) {
        // Who asked is a client's text: logged made printable.
        const bool asked_by = i > 0 && plan.argv[i - 1] == CLI_ARGS_RESTARTED_BY;
        line += (i ? " " : "") +
                (asked_by ? str_printable(plan.argv[i].c_str(), CLI_ARGS_RESTARTED_BY_MAX) : plan.argv[i]);
    }
    w_log_printf(W_LOG_POS_FMT "restart%s after the shutdown, in place of this process: %s\n", W_LOG_POS,
                 plan.elevated ? " (elevated)" : "", line.c_str());
    return plan;
}

int restart_exec(const restart_plan& plan) {
    // An empty plan returns 1 without trying to exec.
    if (plan.argv.empty()) return 1;
    std::vector<const char*> args;
    for (const std::string& a : plan.argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    // Flushes buffered output, which would otherwise be lost when the process image is replaced.
    fflush(nullptr);
    int rc = platform_process_exec(args[0], args.data(), cli_args_get()->program_dir_utf8);
    // rc is given to strerror as an errno value.
    fprintf(stderr, "Morvane: the restart failed: cannot start %s: %s\n", args[0], strerror(rc));
    fflush(stderr);
    return 1;
}
