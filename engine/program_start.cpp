#include "engine/program_start.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "engine/key_guardian_child.h"
#include "engine/raw_input_child.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "platform/key_guardian.h"

namespace {

void log_x11(const char* text) { w_log_printf(W_LOG_POS_FMT "%s\n", W_LOG_POS, text); }

}  // namespace

const cli_args* program_start_common(int argc, char** argv, platform_x11_lost_fn on_lost) {
    // A write to a connection whose peer has gone (an X server that ended, a client) fails with
    // EPIPE where it is made, instead of ending the process before its shutdown.
    signal(SIGPIPE, SIG_IGN);
    platform_x11_init(log_x11, on_lost);
    if (argc == 2 && strcmp(argv[1], KEY_GUARDIAN_OPTION) == 0) key_guardian_child_main();
    seed_rand_once();
    cli_args_init(argc, argv);
    const cli_args* args = cli_args_get();
    if (args->program_dir_utf8 && chdir(args->program_dir_utf8) != 0) {
        // Stays in the current directory.
    }
    if (args->ric) raw_input_child_main(args->ric_name);
    return args;
}
