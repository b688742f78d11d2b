#include "app/main_overlay.h"

#include <cinttypes>
#include <vector>

#include "app/main_ipc_io.h"
#include "app/main_state.h"
#include "app/overlay_supervision.h"
#include "foundation/cli_args.h"
#include "foundation/crashpad_impl.h"
#include "foundation/settings_v3.h"
#include "foundation/w_log.h"
#include "platform/tcp_owner.h"

namespace {

struct main_overlay_state {
    overlay_supervision supervision;
    overlay_children children;
    // Clients that announced themselves while an overlay already ran: closed at the next turn
    // (not while their own bytes are being read).
    std::vector<std::vector<uint8_t>> turned_away;
};

main_overlay_state self;

bool start(void*) {
    const cli_args* args = cli_args_get();
    const overlay_launch_options options{args->program_dir_utf8, settings_v3_get_ipc_addr(g_main.settings),
                                         args->console && args->debug_ipc, crashpad_impl_get_pipe_a(),
                                         args->console == 0};
    return overlay_launch(&self.children, &options);
}

// Closes every connection of a client that is the overlay, from the last client to the first.
void stop(void*) {
    for (size_t i = g_main.clients.list.size(); i-- > 0;) {
        ipc_client* client = g_main.clients.list[i];
        if (client->kind == IPC_CLIENT_STREAM && client->is_child) main_ipc_close_stream_client(client);
    }
}

const overlay_supervision_io io = {nullptr, start, stop};

}  // namespace

void main_overlay_turn(void) {
    for (const std::vector<uint8_t>& identity : self.turned_away) {
        ipc_client* client = main_ipc_client_find(&g_main.clients, identity.data(), identity.size());
        if (client) main_ipc_close_stream_client(client);
    }
    self.turned_away.clear();
    overlay_reap(&self.children);
    const morvane_profile_t* profile = settings_v3_get_current_profile(g_main.settings);
    bool wanted = profile->has_settings && profile->settings.overlay_enabled && ipc_server_running.load();
    overlay_supervision_tick(&self.supervision, g_main.now_ms, wanted, &io);
}

namespace {

// Whether the client's connection is held by an overlay this program started (its socket is
// among the descriptors of one of them).
bool started_by_us(const ipc_client* client) {
    for (int pid : self.children.pids)
        if (platform_process_holds_socket(pid, client->peer_inode)) return true;
    return false;
}

}  // namespace

void main_overlay_child_hello(ipc_client* client) {
    if (client->is_child) return;
    if (!started_by_us(client)) {
        // Another program saying it is the overlay: it stays an ordinary client.
        w_log_printf(W_LOG_POS_FMT "WARN: child_hello from client 0x%" PRIxPTR ", which is no overlay this program started: "
                     "ignored\n",
                     W_LOG_POS, (uintptr_t)client);
        return;
    }
    if (overlay_supervision_child_hello(&self.supervision)) {
        client->is_child = 1;
        return;
    }
    w_log_printf(W_LOG_POS_FMT "WARN: an overlay already runs; the connection of another one is closed\n", W_LOG_POS);
    self.turned_away.emplace_back(client->identity, client->identity + client->identity_len);
}

void main_overlay_client_gone(const ipc_client* client) {
    if (client->is_child) overlay_supervision_child_gone(&self.supervision);
}

void main_overlay_stop(void) { overlay_supervision_stop(&self.supervision, &io); }
