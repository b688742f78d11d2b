/*
 * Keeps the overlay in one of three states (stopped, starting, running) and starts the overlay
 * program as a child process. The main loop's tick moves a start that is past its hello deadline
 * back to stopped, then starts again when the overlay is wanted and the start interval has passed;
 * the io table does the actual starting and stopping. The IPC layer's hello and gone events move
 * the state to running and back. overlay_launch builds the argument vector, spawns the program
 * through the child registry and records its id and pid side by side; overlay_reap drops ended
 * children from both vectors at the same index.
 */
#include "app/overlay_supervision.h"

#include <cstring>

#include "foundation/w_log.h"
#include "platform/child_registry.h"

void overlay_supervision_tick(overlay_supervision* self, uint64_t now_ms, bool wanted,
                              const overlay_supervision_io* io) {
    // A start past its deadline counts as stopped, so the check below may start again in the same
    // call; e.g. a start at 10000 has its deadline at 13000 and its next start at 15000, so at
    // 13001 the state is stopped but nothing starts until 15000.
    if (self->overlay_state == OVERLAY_STARTING && now_ms > self->overlay_deadline_ms) {
        self->overlay_state = OVERLAY_STOPPED;
    }
    if (wanted) {
        if (self->overlay_state == OVERLAY_STOPPED && now_ms >= self->overlay_next_start_ms) {
            // Both times are set before start is called and its result is ignored, so a failed
            // start waits the same interval as one that stays silent.
            self->overlay_next_start_ms = now_ms + OVERLAY_START_INTERVAL_MS;
            self->overlay_deadline_ms = now_ms + OVERLAY_HELLO_WAIT_MS;
            io->start(io->user);  // a failed start is retried like one that never says hello
            self->overlay_state = OVERLAY_STARTING;
        }
    } else if (self->overlay_state == OVERLAY_RUNNING) {
        // A starting overlay is not stopped here; if its hello still arrives, the state becomes
        // running and the next unwanted tick stops it.
        overlay_supervision_stop(self, io);
    }
}

void overlay_supervision_stop(overlay_supervision* self, const overlay_supervision_io* io) {
    io->stop(io->user);
    self->overlay_state = OVERLAY_STOPPED;
    // Zero lets the next wanted tick start at once, since any now_ms is at least 0.
    self->overlay_next_start_ms = 0;
}

bool overlay_supervision_child_hello(overlay_supervision* self) {
    // A hello is accepted while stopped or starting, even after the deadline has passed; a second
    // hello while running returns false.
    if (self->overlay_state == OVERLAY_RUNNING) return false;
    w_log_printf(W_LOG_POS_FMT "overlay running\n", W_LOG_POS);
    self->overlay_state = OVERLAY_RUNNING;
    return true;
}

void overlay_supervision_child_gone(overlay_supervision* self) {
    // The start times are left as they were, so the tick restarts the overlay no sooner than the
    // interval after its last start.
    if (self->overlay_state != OVERLAY_RUNNING) return;
    w_log_printf(W_LOG_POS_FMT "overlay disconnected, starting it again\n", W_LOG_POS);
    self->overlay_state = OVERLAY_STOPPED;
}

std::vector<std::string> overlay_start_argv(const overlay_launch_options* options) {
    std::vector<std::string> argv{std::string(options->program_dir) + "/Morvane_Overlay", "--exit-if-disconnected",
                                  "--child", options->ipc_addr};
    if (options->debug_ipc) argv.push_back("--debug-ipc");
    if (options->crash_folder) {
        argv.push_back("--cip");
        argv.push_back(options->crash_folder);
    }
    return argv;
}

bool overlay_launch(overlay_children* self, const overlay_launch_options* options) {
    std::vector<std::string> args = overlay_start_argv(options);
    std::string text;
    // Joins the arguments after the program path with single spaces, for the log only; e.g. {"x",
    // "--child", "a"} gives "--child a".
    for (size_t i = 1; i < args.size(); ++i) text += (i > 1 ? " " : "") + args[i];
    w_log_printf(W_LOG_POS_FMT "binary: %s\n", W_LOG_POS, args[0].c_str());
    w_log_printf(W_LOG_POS_FMT "args: %s\n", W_LOG_POS, text.c_str());
    w_log_printf(W_LOG_POS_FMT "current_dir: %s\n", W_LOG_POS, options->program_dir);
    std::vector<const char*> argv;
    // These c_str pointers stay valid while args lives, which covers the spawn below; the trailing
    // nullptr ends the vector as exec-style argv.
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const child_registry_spec spec{args[0].c_str(), argv.data(), options->program_dir, nullptr, 0, options->quiet};
    child_registry_child child{};
    int err = child_registry_spawn(&spec, &child);
    if (err != 0) {
        w_log_printf(W_LOG_POS_FMT "ERR: failed to start overlay (%s)\n", W_LOG_POS, strerror(err));
        return false;
    }
    // ids and pids are pushed together, so index i names the same child in both.
    self->ids.push_back(child.id);
    self->pids.push_back(child.pid);
    return true;
}

void overlay_reap(overlay_children* self) {
    // i advances only when nothing was erased, since an erase shifts the next child into index i.
    for (size_t i = 0; i < self->ids.size();) {
        int code = 0;
        if (child_registry_has_ended(self->ids[i], &code)) {
            w_log_printf(W_LOG_POS_FMT "overlay ended, exit code %d\n", W_LOG_POS, code);
            child_registry_end(self->ids[i], 0, nullptr);
            self->ids.erase(self->ids.begin() + ptrdiff_t(i));
            self->pids.erase(self->pids.begin() + ptrdiff_t(i));
        } else {
            ++i;
        }
    }
}
