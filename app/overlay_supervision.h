// The main program's supervision of the overlay program: while the current profile's overlay
// is switched on and the IPC endpoint runs, an overlay is started (at most once every 5 s)
// until one announces itself with child_hello within 3 s of its start; switching it off, or
// losing the endpoint, closes its connection, which ends it. An overlay whose connection drops
// (it crashed, or was ended) is started again. The decisions take the time and reach the
// world through two functions; the launcher starts the program with an argument vector (never
// a shell line) in the child registry, so that it ends with the main program, and forgets
// what ended.
#pragma once
#include <cstdint>
#include <string>
#include <vector>


enum overlay_run_state : uint32_t {
    OVERLAY_STOPPED = 0,
    OVERLAY_STARTING = 1,  // started, its child_hello not seen yet
    OVERLAY_RUNNING = 2,
};

constexpr uint64_t OVERLAY_START_INTERVAL_MS = 5000;  // between two starts
constexpr uint64_t OVERLAY_HELLO_WAIT_MS = 3000;      // a start without child_hello by then failed

struct overlay_supervision {
    uint32_t overlay_state;  // overlay_run_state
    uint64_t overlay_next_start_ms;
    uint64_t overlay_deadline_ms;
};

struct overlay_supervision_io {
    void* user;
    // Starts an overlay program; false when it could not be started (logged by the callee).
    bool (*start)(void* user);
    // Closes the connection of every client that announced itself as the overlay, and forgets
    // those clients.
    void (*stop)(void* user);
};

// One turn of the main loop. `wanted`: the current profile's overlay is on and the endpoint runs.
void overlay_supervision_tick(overlay_supervision* self, uint64_t now_ms, bool wanted,
                              const overlay_supervision_io* io);
// Stops a running overlay (also at shutdown): its connection is closed; the next start may
// follow at once.
void overlay_supervision_stop(overlay_supervision* self, const overlay_supervision_io* io);
// A client sent child_hello. True when it is the overlay from now on; false when another
// overlay already runs (a late one of an earlier start): close this client's connection.
bool overlay_supervision_child_hello(overlay_supervision* self);
// The connection of the client that is the overlay closed (it ended or crashed): it is started
// again, no sooner than 5 s after its last start.
void overlay_supervision_child_gone(overlay_supervision* self);

// Starting the program.
struct overlay_launch_options {
    const char* program_dir;   // the overlay lies beside the main program
    const char* ipc_addr;
    bool debug_ipc;            // "--console" and "--debug-ipc" were both given
    const char* crash_folder;  // the crash handler's folder when one runs, else null
    bool quiet;                // its standard streams on /dev/null (no "--console")
};
// The argument vector: the program's path, "--exit-if-disconnected", "--child", the address,
// then "--debug-ipc" and "--cip" with the crash folder as asked.
std::vector<std::string> overlay_start_argv(const overlay_launch_options* options);

// The overlays started and not yet ended, by their child-registry ids.
struct overlay_children {
    std::vector<uint64_t> ids;
    std::vector<int> pids;  // beside ids
};
// Starts the program in the program directory through the child registry (open); logs
// "binary: ", "args: " and "current_dir: ", or "ERR: failed to start overlay". True when it runs.
bool overlay_launch(overlay_children* self, const overlay_launch_options* options);
// Forgets (and reaps) every overlay that ended, without waiting.
void overlay_reap(overlay_children* self);
