// The overlay program: shows the main program's push-to-talk state in a small window over
// every other window. Started by the main program as
//   Morvane_Overlay --exit-if-disconnected --child <address> [--debug-ipc] [--cip <folder>]
// or by hand with just the address of the main program's IPC endpoint.
#include <zmq.h>

#include "core/sxprintf.h"
#include "core/xmalloc.h"
#include "foundation/crashpad_impl.h"
#include "foundation/fps_limiter.h"
#include "foundation/settings.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "overlay/overlay_conn.h"
#include "overlay/overlay_window.h"

namespace {

// 16 ms per turn is about 62 turns per second. The receive, the window events and the draw all
// happen once per turn.
constexpr uint64_t MS_PER_FRAME = 16;

// The log beside the program.
void log_path(char* out, size_t size) {
    // When the program path or its folder is unknown, the log goes to Morvane_Overlay.log in the
    // working directory ("."). Both strings are freed here.
    char* program = get_program_path();
    char* dir = get_program_dir(program ? program : "");
    sxprintf(out, size, "%s/Morvane_Overlay.log", dir ? dir : ".");
    xfree(dir);
    xfree(program);
}

// Asks the main program to take the whole current settings record, for instance an overlay
// position a drag has changed. overlay_ipc_write drops the message while no connection is up.
void send_settings(overlay_state* state, overlay_conn* conn) {
    morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
    msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG;
    msg.message.request_update_settings.has_settings = true;
    msg.message.request_update_settings.settings = *state->settings;  // borrowed: only encoded
    overlay_ipc_write(state, conn, &msg);
}

void run(overlay_state* state, overlay_conn* conn, overlay_window* window) {
    fps_limiter limiter;
    fps_limiter_init(&limiter);
    limiter.ms_per_frame = MS_PER_FRAME;
    // Every step that can clear running is followed by a check, so a disconnection or failure ends
    // the loop in the same turn.
    while (state->running) {
        if (!fps_limiter_wait(&limiter, get_ticks_ms, sleep_ms)) continue;
        overlay_drag_frame(window, state);

        zmq_pollitem_t item = {conn->socket, 0, ZMQ_POLLIN, 0};
        // A zero timeout only asks whether input waits, so the frame pacing stays with the limiter
        // and never with the socket.
        int rc = zmq_poll(&item, 1, 0);
        if (rc < 0) {
            w_log_printf(W_LOG_POS_FMT "ERR: zmq_poll failed: %s\n", W_LOG_POS, zmq_strerror(zmq_errno()));
            state->running = 0;
            state->exit_code = 1;
            break;
        }
        if (item.revents & ZMQ_POLLIN) {
            uint32_t changes = overlay_recv_all_on_ipc_socket(state, conn);
            // Position and style changes reach the window before the draw at the end of this same
            // turn.
            overlay_window_apply_changes(window, state, changes);
            if (!state->running) break;
        }

        // overlay_window_proc returning true is taken as a local settings change, which is sent to
        // the main program.
        if (overlay_window_proc(window, state)) send_settings(state, conn);
        if (!state->running) break;
        // In the turn that took the change: on screen within one loop.
        overlay_draw_if_changed(window, state, get_ticks_ms());
    }
}

}  // namespace

int main(int argc, char** argv) {
    overlay_options options;
    // Exit code 1 when an address or --cip name is too long.
    if (!overlay_parse_args(argc, argv, &options)) return 1;
    if (options.has_cip) crashpad_impl_attach(options.cip);

    // Must come before overlay_state_init, which starts the state from settings_v3_get_defaults.
    settings_init_defaults();
    overlay_state state;
    overlay_state_init(&state, &options);

    void* ctx = zmq_ctx_new();
    if (!ctx) w_assert_msg("zmq_ctx_new failed");
    char path[2048];
    log_path(path, sizeof path);
    // The logger is given the ZeroMQ context, so the context is created before it and terminated
    // only after the logger is deinitialised.
    w_log_impl_init(ctx, path);
    w_log_printf(W_LOG_POS_FMT "crashpad_ipc_path: %s\n", W_LOG_POS, options.has_cip ? options.cip : "(null)");

    overlay_conn conn;
    if (!overlay_conn_open(&conn, ctx, options.address)) w_assert_msg("zmq_connect failed");

    overlay_window window;
    if (!overlay_window_create(&window, &state)) w_assert_msg("self.is_gl_initialized (the window and its drawing context)");

    run(&state, &conn, &window);
    // Read before teardown, which frees the state.
    int exit_code = state.exit_code;

    overlay_window_destroy(&window);
    overlay_state_deinit(&state);
    w_log_printf(W_LOG_POS_FMT "exit code %d\n", W_LOG_POS, exit_code);
    w_log_impl_deinit();
    // The socket is closed before zmq_ctx_term, which waits for every socket of the context to be
    // closed and then lingers at most LINGER_MS for queued sends.
    overlay_conn_close(&conn);
    zmq_ctx_term(ctx);
    return exit_code;
}
