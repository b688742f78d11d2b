/*
 * Runs the common start with main_request_quit as the quit request, then the program's life with
 * the GTK window calls, and returns its exit code.
 */
#include "app/program_main.h"

#include <unistd.h>

#include <cstdio>

#include "app/main_loop.h"
#include "app/main_run.h"
#include "engine/program_start.h"
#include "platform/x11_setup.h"
#include "ui/gtk_thread.h"
#include "ui/gui.h"

int program_main(int argc, char** argv) {
    program_start_common(argc, argv, main_request_quit);
    const main_window_calls window = {gtk_thread_prepare, gui_spawn, gui_kill};
    int code = main_run(&window);
    // After a lost X connection the process leaves through _exit, skipping atexit handlers and
    // static destructors; buffered output is flushed first.
    if (platform_x11_connection_lost()) {
        fflush(nullptr);
        _exit(code);
    }
    return code;
}
