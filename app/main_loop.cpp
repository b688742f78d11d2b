#include "app/main_loop.h"

#include <zmq.h>

#include <atomic>
#include <cerrno>

#include "app/internal_ipc.h"
#include "app/main_ipc_io.h"
#include "app/main_overlay.h"
#include "app/main_state.h"
#include "core/xmalloc.h"
#include "engine/hook_thread.h"
#include "engine/monitor_client.h"
#include "engine/monitor_records.h"
#include "foundation/cli_args.h"
#include "foundation/settings_v3.h"
#include "foundation/stats.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"
#include "platform/quit_signals.h"

namespace {

constexpr uint64_t MAIN_SAVE_INTERVAL_MS = 60000;

std::atomic<bool> g_quit_requested{false};

// Receives and discards every message waiting on a socket whose messages this program does
// not take yet.
void discard_all(void* socket) {
    for (;;) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        int rc = zmq_msg_recv(&msg, socket, ZMQ_DONTWAIT);
        zmq_msg_close(&msg);
        if (rc < 0) return;
    }
}

void zmq_recv_all_on_updater_socket(void) { discard_all(g_main.zmq_updater_socket); }

void zmq_recv_all_on_monitor_pair_socket(void) {
    for (;;) {
        monitor_event ev;
        int n = ZMQ_RECV_LOGGED(g_main.zmq_monitor_socket, &ev, sizeof ev, ZMQ_DONTWAIT);
        if (n < 0 && zmq_errno() == EAGAIN) return;
        if (n != (int)sizeof ev) w_assert_msg("zmq_recv failed (zmq_monitor_socket)");
        switch (ev.kind) {
            case MONITOR_EVENT_global_mute_changed: {
                uint32_t mode = settings_v3_get_current_profile(g_main.settings)->settings.activation_mode;
                bool unmuted = g_main.is_muted && !ev.payload.global_mute.muted;
                g_main.is_muted = ev.payload.global_mute.muted;
                if (unmuted && (mode == MORVANE_ACTIVATION_MODE_TAP_PTT || mode == MORVANE_ACTIVATION_MODE_MANUAL))
                    g_main.had_activity = 1;
                break;
            }
            case MONITOR_EVENT_activity_state_changed:
                if (ev.payload.activity.combined != MORVANE_KEY_GROUP_STATE_INACTIVE) g_main.had_activity = 1;
                xfree(ev.payload.activity.states);
                break;
            default: break;
        }
    }
}

void zmq_recv_all_on_process_monitor_socket(void) { discard_all(g_main.zmq_process_monitor_socket); }

}  // namespace

void main_request_quit(void) { g_quit_requested.store(true); }

void main_save_settings(void) {
    stats_store_in_settings();
    morvane_stats_t* snapshot = stats_snapshot();
    if (snapshot) {
        pb_release(MORVANE_STATS_FIELDS, &g_main.settings->stats);
        g_main.settings->stats = *snapshot;
        g_main.settings->has_stats = true;
        xfree(snapshot);  // its contents now belong to the settings
    }
    settings_v3_save(g_main.settings, cli_args_get()->settings_file_path_utf8);
}

void main_loop_turn(void) {
    // 1. Pacing: one turn per frame.
    while (!fps_limiter_wait(&g_main.frame_limiter, get_ticks_ms, sleep_ms)) {
    }
    g_main.now_ms = get_ticks_ms();

    int sig = platform_quit_signals_take();
    if (sig) w_log_printf(W_LOG_POS_FMT "signal %d: quit\n", W_LOG_POS, sig);
    if (sig || g_quit_requested.exchange(false)) g_main.running = 0;

    // 2. The sockets, in this order; each one with input is drained.
    struct {
        void* socket;
        void (*drain)(void);
    } const sockets[] = {
        {g_main.zmq_updater_socket, zmq_recv_all_on_updater_socket},
        {g_main.zmq_ipc_socket, zmq_recv_all_on_ipc_socket},
        {g_main.zmq_internal_ipc_socket, zmq_recv_all_on_internal_ipc_socket},
        {g_main.zmq_monitor_socket, zmq_recv_all_on_monitor_pair_socket},
        {g_main.zmq_process_monitor_socket, zmq_recv_all_on_process_monitor_socket},
    };
    constexpr size_t count = sizeof sockets / sizeof sockets[0];
    zmq_pollitem_t items[count] = {};
    for (size_t i = 0; i < count; i++) {
        items[i].socket = sockets[i].socket;
        items[i].events = ZMQ_POLLIN;
    }
    if (zmq_poll(items, (int)count, 0) < 0) {
        w_log_printf(W_LOG_POS_FMT "zmq_poll failed: %s\n", W_LOG_POS, zmq_strerror(zmq_errno()));
        g_main.running = 0;
    } else {
        for (size_t i = 0; i < count; i++) {
            if (items[i].revents & ZMQ_POLLIN) sockets[i].drain();
        }
    }

    // What the settings window could not take yet.
    if (g_main.internal_channel) internal_ipc_flush(g_main.internal_channel);

    // 5. The settings window's wish to have the engine on or off.
    uint8_t enabled = gui_app_enabled.load();
    if ((enabled != 0) != monitor_client_is_enabled(g_main.monitor_client))
        monitor_client_set_enabled(g_main.monitor_client, enabled != 0);
    if (enabled != hook_thread_is_enabled()) hook_thread_set_enabled(enabled);

    // 7. The overlay program.
    main_overlay_turn();

    // 8. Statistics.
    stats_tick(g_main.now_ms);

    // 9. Save once a minute.
    if (g_main.now_ms - g_main.last_save_ms >= MAIN_SAVE_INTERVAL_MS) {
        g_main.last_save_ms = g_main.now_ms;
        main_save_settings();
    }
}

void main_loop_run(void) {
    while (g_main.running) main_loop_turn();
}
