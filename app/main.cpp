// The main program: the start order up to the raw-input child, which branches off early.
#include <unistd.h>

#include "engine/raw_input_child.h"
#include "foundation/cli_args.h"
#include "foundation/util.h"

int main(int argc, char** argv) {
    seed_rand_once();
    cli_args_init(argc, argv);
    const cli_args* args = cli_args_get();
    // Files named without a folder (the logs, the settings) lie beside the program.
    if (args->program_dir_utf8 && chdir(args->program_dir_utf8) != 0) {
        // Stays in the current directory.
    }
    if (args->ric) raw_input_child_main(args->ric_name);
    return 0;
}
