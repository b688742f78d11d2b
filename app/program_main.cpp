#include "app/program_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/main_loop.h"
#include "app/main_run.h"
#include "engine/key_guardian_child.h"
#include "engine/raw_input_child.h"
#include "foundation/cli_args.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "platform/x11_setup.h"
#include "ui/gui.h"

namespace {

void log_x11(const char* text) { w_log_printf(W_LOG_POS_FMT "%s\n", W_LOG_POS, text); }

}  // namespace

int program_main(int argc, char** argv) {
    // Before any other Xlib call, on any thread.
    platform_x11_init(log_x11, main_request_quit);
    if (argc == 2 && strcmp(argv[1], KEY_GUARDIAN_OPTION) == 0) key_guardian_child_main();
    seed_rand_once();
    cli_args_init(argc, argv);
    const cli_args* args = cli_args_get();
    // Files named without a folder (the logs, the settings) lie beside the program.
    if (args->program_dir_utf8 && chdir(args->program_dir_utf8) != 0) {
        // Stays in the current directory.
    }
    if (args->ric) raw_input_child_main(args->ric_name);
    const main_window_calls window = {gui_spawn, gui_kill};
    int code = main_run(&window);
    if (platform_x11_connection_lost()) {
        fflush(nullptr);
        _exit(code);
    }
    return code;
}
