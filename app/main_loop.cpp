#include "app/main_loop.h"

#include <SDL2/SDL.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/autostart.h"
#include "app/internal_ipc.h"
#include "app/ipc_server.h"
#include "app/main_ipc_io.h"
#include "app/main_overlay.h"
#include "app/main_settings.h"
#include "app/main_state.h"
#include "app/main_timed.h"
#include "app/settings_writer.h"
#include "app/update_checker.h"
#include "app/updater.h"
#include "core/strxcpy.h"
#include "core/xmalloc.h"
#include "engine/devices_monitor.h"
#include "engine/hook_thread.h"
#include "engine/hooks.h"
#include "engine/keys_raw.h"
#include "engine/monitor_client.h"
#include "engine/sfx.h"
#include "foundation/cli_args.h"
#include "foundation/settings_v3.h"
#include "foundation/stats.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "foundation/zmq_fd_poller.h"
#include "foundation/zmq_logged.h"
#include "platform/idle_time.h"
#include "platform/quit_signals.h"
#include "platform/wakeup.h"
#include "platform/x11_setup.h"

namespace {

std::atomic<bool> g_quit_requested{false};

morvane_profile_settings_t* current_profile_settings(void) {
    return &settings_v3_get_current_profile(g_main.settings)->settings;
}

// ---- Drains ---------------------------------------------------------------------------------

void zmq_recv_all_on_updater_socket(void) {
    for (;;) {
        updater_pair_message m;
        int rc = updater_pair_receive(g_main.zmq_updater_socket, &m);
        if (rc == 0) return;
        if (rc < 0) {
            w_log_printf(W_LOG_POS_FMT "ERR: updater message of kind %u refused\n", W_LOG_POS, (unsigned)m.kind);
            return;
        }
        if (m.kind == UPDATER_PAIR_PROGRESS) {
            w_log_printf(W_LOG_POS_FMT "updater progress: %u%% -- %s\n", W_LOG_POS, (unsigned)m.progress.percent,
                         m.progress.step ? m.progress.step : "");
        } else if (m.kind == UPDATER_PAIR_FINISHED) {
            if (m.error) w_log_printf(W_LOG_POS_FMT "updater finished, ERROR: %s\n", W_LOG_POS, m.error);
            else w_log_printf(W_LOG_POS_FMT "updater finished, OK\n", W_LOG_POS);
            // The finished message is its thread's last word.
            updater_worker_free(g_main.updater);
            g_main.updater = nullptr;
        } else {
            w_log_printf(W_LOG_POS_FMT "unknown type %u\n", W_LOG_POS, (unsigned)m.kind);
            continue;
        }
        morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
        msg.which_message = MORVANE_IPC_MESSAGE_UPDATER_STATE_CHANGED_TAG;
        msg.message.updater_state_changed = updater_pair_message_to_ipc(&m);
        ipc_broadcast_external(msg);
    }
}

void zmq_recv_all_on_monitor_pair_socket(void) {
    for (;;) {
        monitor_event ev;
        int n = ZMQ_RECV_LOGGED(g_main.zmq_monitor_socket, &ev, sizeof ev, ZMQ_DONTWAIT);
        if (n < 0 && zmq_errno() == EAGAIN) return;
        if (n != (int)sizeof ev) w_assert_msg("zmq_recv failed (zmq_monitor_socket)");
        main_on_monitor_event(&ev);
    }
}

void zmq_recv_all_on_process_monitor_socket(void) {
    bool noticed = false;
    for (;;) {
        uint32_t note;
        int n = ZMQ_RECV_LOGGED(g_main.zmq_process_monitor_socket, &note, sizeof note, ZMQ_DONTWAIT);
        if (n < 0 && zmq_errno() == EAGAIN) break;
        if (n < 0) w_assert_msg("zmq_recv failed (zmq_process_monitor_socket)");
        noticed = true;
    }
    if (!noticed) return;
    auto_switch_profile();
    autostart_spawn(nullptr);  // the folder is read once: nothing after the start
}

// One poll() on the four ZeroMQ sockets' descriptors (zmq_poll would ask each socket for its events,
// two system calls apiece every turn); taken afresh for new sockets.
zmq_fd_poller g_poller;

// 2. The four ZeroMQ sockets and the IPC endpoint, in this order; each with input is drained.
void poll_and_drain(void) {
    main_ipc_begin_turn();
    struct {
        void* socket;
        void (*drain)(void);
        bool whole;  // the drain always reads until EAGAIN
    } const sockets[] = {
        {g_main.zmq_updater_socket, zmq_recv_all_on_updater_socket, false},
        {g_main.zmq_internal_ipc_socket, zmq_recv_all_on_internal_ipc_socket, false},
        {g_main.zmq_monitor_socket, zmq_recv_all_on_monitor_pair_socket, true},
        {g_main.zmq_process_monitor_socket, zmq_recv_all_on_process_monitor_socket, true},
    };
    constexpr size_t count = sizeof sockets / sizeof sockets[0];
    zmq_fd_poller& poller = g_poller;
    bool same = poller.count == count;
    for (size_t i = 0; i < count && same; i++) same = poller.sockets[i] == sockets[i].socket;
    if (!same) {
        void* list[count];
        for (size_t i = 0; i < count; i++) list[i] = sockets[i].socket;
        if (!zmq_fd_poller_init(&poller, list, count)) poller.count = 0;
    }
    bool readable[count] = {};
    if (poller.count != count || zmq_fd_poller_wait(&poller, 0, readable) < 0) {
        if (zmq_errno() == EINTR) return;  // a signal: the next turn looks again
        w_log_printf(W_LOG_POS_FMT "zmq_poll failed: %s\n", W_LOG_POS, zmq_strerror(zmq_errno()));
        g_main.running = 0;
        return;
    }
    for (size_t i = 0; i < count; i++) {
        if (readable[i]) {
            sockets[i].drain();
            if (sockets[i].whole) zmq_fd_poller_drained(&poller, i);
        }
        // The IPC endpoint comes second; it looks at its own descriptors (one call when idle).
        if (i == 0) zmq_recv_all_on_ipc_socket();
    }
}

// ---- Event library --------------------------------------------------------------------------

// The joystick's GUID and name (at most 31 characters). False when its GUID is unknown.
bool joy_id_from_sdl(SDL_JoystickID id, morvane_joy_id_t* out) {
    *out = MORVANE_JOY_ID_INIT_ZERO;
    SDL_Joystick* joystick = SDL_JoystickFromInstanceID(id);
    SDL_JoystickGUID guid = joystick ? SDL_JoystickGetGUID(joystick) : SDL_JoystickGUID{};
    static_assert(sizeof guid.data == sizeof out->guid);
    std::memcpy(out->guid, guid.data, sizeof out->guid);
    if (std::all_of(guid.data, guid.data + sizeof guid.data, [](uint8_t b) { return b == 0; })) {
        w_log_printf(W_LOG_POS_FMT "WARN: SDL_JoystickGetGUID failed (empty guid returned)\n", W_LOG_POS);
        return false;
    }
    const char* name = SDL_JoystickName(joystick);
    if (name) strxcpy(out->name, name, sizeof out->name);
    else w_log_printf(W_LOG_POS_FMT "WARN: SDL_JoystickName failed (%s)\n", W_LOG_POS, SDL_GetError());
    return true;
}

void broadcast_internal(const morvane_ipc_internal_message_t& msg) { ipc_broadcast(&msg); }

void on_update_check_finished(update_check_result* result) {
    update_check_result_free(g_main.update_check_result);
    g_main.update_check_result = result;
    // The thread pushed the event as its last step.
    update_check_thread_free(g_main.update_check_thread, 1000);
    g_main.update_check_thread = nullptr;
    morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
    if (result) {
        if (result->is_newer) w_log_printf(W_LOG_POS_FMT "update available: %s\n", W_LOG_POS, result->version);
        else w_log_printf(W_LOG_POS_FMT "at latest version\n", W_LOG_POS);
        msg.which_message = MORVANE_IPC_MESSAGE_UPDATE_CHECK_FINISHED_TAG;
        msg.message.update_check_finished = update_check_result_to_ipc(result);
    } else {
        w_log_printf(W_LOG_POS_FMT "update check failed\n", W_LOG_POS);
        msg.which_message = MORVANE_IPC_MESSAGE_UPDATE_CHECK_FAILED_TAG;
    }
    ipc_broadcast_external(msg);
}

void on_devices_changed(void) {
    devices_monitor_change_taken();  // before the look, so that a later change is heard of
    std::vector<uint64_t> devices;
    devices_monitor_take_devices(&devices);
    keys_raw_on_devices_changed(devices.data(), devices.size());
    update_dorvik_status();
}

void on_joystick_event(const SDL_Event& e) {
    morvane_ipc_internal_message_t msg = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    switch (e.type) {
        case SDL_JOYHATMOTION: {
            w_log_printf(W_LOG_POS_FMT "joy %u hat %u value %u\n", W_LOG_POS, (unsigned)e.jhat.which,
                         (unsigned)e.jhat.hat, (unsigned)e.jhat.value);
            msg.which_message = MORVANE_IPC_INTERNAL_MESSAGE_JOY_POV_TAG;
            auto& pov = msg.message.joy_pov;
            pov.has_pov = true;
            pov.pov.has_joy_id = true;
            joy_id_from_sdl(e.jhat.which, &pov.pov.joy_id);  // sent whatever it found
            pov.pov.hat_index = e.jhat.hat;
            pov.pov.direction = (morvane_hat_direction_t)e.jhat.value;
            broadcast_internal(msg);
            g_main.joystick_input_seen = 1;
            break;
        }
        case SDL_JOYBUTTONDOWN:
        case SDL_JOYBUTTONUP: {
            bool down = e.type == SDL_JOYBUTTONDOWN;
            w_log_printf(W_LOG_POS_FMT "joy %u button %u down %d\n", W_LOG_POS, (unsigned)e.jbutton.which,
                         (unsigned)e.jbutton.button, (int)down);
            msg.which_message = MORVANE_IPC_INTERNAL_MESSAGE_JOY_BUTTON_TAG;
            auto& button = msg.message.joy_button;
            button.has_button = true;
            button.button.has_joy_id = true;
            if (!joy_id_from_sdl(e.jbutton.which, &button.button.joy_id)) break;
            button.button.button_index = e.jbutton.button;
            button.down = down;
            broadcast_internal(msg);
            g_main.joystick_input_seen = 1;
            break;
        }
        case SDL_JOYDEVICEADDED: {
            SDL_Joystick* joystick = SDL_JoystickOpen(e.jdevice.which);  // a device index here
            if (joystick) g_main.open_joysticks.push_back(joystick);
            else w_log_printf(W_LOG_POS_FMT "ERR: SDL_JoystickOpen failed, id %u\n", W_LOG_POS, (unsigned)e.jdevice.which);
            break;
        }
        case SDL_JOYDEVICEREMOVED: {
            auto& open = g_main.open_joysticks;
            open.erase(std::remove_if(open.begin(), open.end(),
                                      [&](SDL_Joystick* j) {
                                          if (SDL_JoystickInstanceID(j) != e.jdevice.which) return false;
                                          SDL_JoystickClose(j);
                                          return true;
                                      }),
                       open.end());
            break;
        }
        default: break;
    }
}

// Takes the events of [first, last] one at a time; false once the loop is to stop.
bool take_events(uint32_t first, uint32_t last) {
    SDL_Event e;
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, first, last) > 0) {
        if (e.type == SDL_QUIT) {
            g_main.running = 0;
            return false;
        }
        if (e.type == g_main.sdl_event_base) on_update_check_finished(static_cast<update_check_result*>(e.user.data1));
        else if (e.type == g_main.sdl_event_base + 1) on_devices_changed();
        else on_joystick_event(e);
    }
    return true;
}

// ---- Timed work -----------------------------------------------------------------------------

// 4. No profile runs with a safe interval below the floor.
void floor_safe_interval(void) {
    morvane_profile_settings_t* ps = current_profile_settings();
    if (ps->safe_interval_ms >= MAIN_SAFE_INTERVAL_MIN_MS) return;
    ps->safe_interval_ms = MAIN_SAFE_INTERVAL_MIN_MS;
    main_apply_settings();
}

// 5. The settings window's wish to have the engine on or off.
void sync_engine_enabled(void) {
    uint8_t enabled = gui_app_enabled.load();
    if ((enabled != 0) != monitor_client_is_enabled(g_main.monitor_client))
        monitor_client_set_enabled(g_main.monitor_client, enabled != 0);
    if (enabled != hook_thread_is_enabled()) hook_thread_set_enabled(enabled);
}

// 6. Each client hears the app state once per change.
void sync_app_enabled_state(void) {
    for (ipc_client* c : g_main.clients.list) ipc_send_app_enabled_state_if_changed(c);
}

// The statistics' totals become the settings' stats record.
void fold_stats_into_settings(void) {
    stats_store_in_settings();
    morvane_stats_t* snapshot = stats_snapshot();
    if (!snapshot) return;
    pb_release(MORVANE_STATS_FIELDS, &g_main.settings->stats);
    g_main.settings->stats = *snapshot;
    g_main.settings->has_stats = true;
    xfree(snapshot);  // its contents now belong to the settings
}

// 9. Once a minute the statistics are folded into the settings and the file is written.
void save_if_due(void) {
    if (g_main.now_ms - g_main.last_save_ms < MAIN_SAVE_INTERVAL_MS) return;
    g_main.last_save_ms = g_main.now_ms;
    fold_stats_into_settings();
    settings_writer_post(g_main.settings, cli_args_get()->settings_file_path_utf8);
}

// 10. Automatic switching looks again when it is allowed again.
void auto_switch_on_allowed(void) {
    uint8_t allowed = main_auto_switch_allowed() ? 1 : 0;
    if (allowed == g_main.last_auto_switch_allowed) return;
    g_main.last_auto_switch_allowed = allowed;
    if (allowed) auto_switch_profile();
}

void update_check_done(update_check_result* result, void*) {
    SDL_Event e = {};
    e.type = g_main.sdl_event_base;
    e.user.data1 = result;
    if (SDL_PushEvent(&e) != 1) {
        // Nobody will take it: the check counts as not finished, and the next one runs in an hour.
        update_check_result_free(result);
        return;
    }
    main_loop_wake();
}

// Main has a reader for every level: a client that asked for levels (the settings window only
// while it is on screen). The engine sends levels only then (and for the level-based inactivity
// alert), so that nobody is woken for levels nobody reads.
bool levels_wanted(void) {
    for (const ipc_client* c : g_main.clients.list) {
        if (c->meter_interval_ms == 0) continue;
        if (c->kind != IPC_CLIENT_INTERNAL || gui_window_visible.load()) return true;
    }
    return false;
}

// The levels due at the end of a client's interval: the current level to a client of the
// endpoint, a moved level held back to the window.
void send_due_levels(uint64_t now_ms) {
    for (ipc_client* c : g_main.clients.list) {
        if (now_ms >= ipc_next_level_ms(c)) ipc_send_current_value_if_due(c, now_ms);
    }
}

int g_levels_wanted_sent = -1;  // what the engine was last told; -1: nothing yet

void sync_levels_wanted(void) {
    int wanted = levels_wanted() ? 1 : 0;
    if (wanted == g_levels_wanted_sent || !g_main.zmq_monitor_socket) return;
    // Without a reader the engine sends no level (or only those over the activity mark): the one
    // kept is not the current one until the engine, told, sends its next.
    g_main.current_value_fresh = 0;
    monitor_command cmd = {};
    cmd.kind = MONITOR_COMMAND_levels_wanted;
    cmd.payload.levels_wanted.wanted = (uint8_t)wanted;
    // Not taken now (the engine lags): told on a later turn.
    if (ZMQ_SEND_LOGGED(g_main.zmq_monitor_socket, &cmd, sizeof cmd, ZMQ_DONTWAIT) == (int)sizeof cmd)
        g_levels_wanted_sent = wanted;
}

// ---- Idle checks (12) -----------------------------------------------------------------------

main_timed_inputs timed_inputs(void) {
    main_timed_inputs in = {};
    in.now_ms = g_main.now_ms;
    in.profile = current_profile_settings();
    in.is_muted = g_main.is_muted;
    in.is_toggle_mute_global_active = g_main.is_toggle_mute_global_active;
    in.last_input_tick = last_input_tick.load();
    in.last_physical_input_tick = last_physical_input_tick.load();
    in.last_mic_activity_tick = last_mic_activity_tick.load();
    return in;
}

void play_mic_inactive_sfx(void*) {
    monitor_command cmd = {};
    cmd.kind = MONITOR_COMMAND_play_sound;
    cmd.payload.play_sound.slot = SFX_SLOT_mic_inactive;
    ZMQ_SEND_LOGGED(g_main.zmq_monitor_socket, &cmd, sizeof cmd, ZMQ_DONTWAIT);
}

void mic_inactive_changed(void*, bool from, bool to) {
    w_log_printf(W_LOG_POS_FMT "is_mic_inactive: %d -> %d\n", W_LOG_POS, (int)from, (int)to);
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_MIC_INACTIVE_CHANGED_TAG;
    m.message.mic_inactive_changed.is_mic_inactive = to;
    ipc_broadcast_external(m);
    if (to) stats_count_mic_inactivity_alert();
}

void toggle_mute_global_nowait(void*) { main_send_monitor_command_nowait(MONITOR_COMMAND_toggle_mute_global); }
void count_afk_auto_mute(void*) { stats_count_afk_auto_mute(); }
void count_afk_auto_unmute(void*) { stats_count_afk_auto_unmute(); }

const main_timed_io timed_io = {nullptr,         play_mic_inactive_sfx, mic_inactive_changed, toggle_mute_global_nowait,
                                count_afk_auto_mute, count_afk_auto_unmute};

// The system's last input, physical input seen by the hooks, and joystick input.
void update_input_ticks(void) {
    uint64_t now = g_main.now_ms;
    uint32_t last_input_32;
    if (platform_idle_last_input_32(&last_input_32))
        last_input_tick.exchange(main_input_tick_from_32(now, last_input_32));
    if (hooks_physical_input_seen.exchange(0)) last_physical_input_tick.exchange(now);
    if (g_main.joystick_input_seen) {
        g_main.joystick_input_seen = 0;
        last_input_tick.exchange(now);
        last_physical_input_tick.exchange(now);
    }
}

// The program's own connection to the X server (nobody reads it).
_XDisplay* g_watched_display = nullptr;

void idle_checks_if_due(void) {
    if (g_main.now_ms - g_main.last_idle_check_ms < MAIN_IDLE_CHECK_INTERVAL_MS) return;
    g_main.last_idle_check_ms = g_main.now_ms;
    // A server gone before the threads that read it had a connection of their own is met here
    // (the loss handler asks for the orderly end).
    platform_x11_server_gone(g_watched_display);
    update_input_ticks();
    main_timed_inputs in = timed_inputs();
    update_mic_is_inactive(&g_main.timed, &in, &timed_io);
    update_afk_auto_mute(&g_main.timed, &in, &timed_io);
}

}  // namespace

void main_on_monitor_event(const monitor_event* ev) {
    const morvane_profile_settings_t* ps = current_profile_settings();
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    switch (ev->kind) {
        case MONITOR_EVENT_global_mute_changed: {
            bool was_muted = g_main.is_muted;
            g_main.is_muted = ev->payload.global_mute.muted ? 1 : 0;
            if (!g_main.is_muted) last_mic_activity_tick.exchange(g_main.now_ms);
            m.which_message = MORVANE_IPC_MESSAGE_GLOBAL_MUTE_CHANGED_TAG;
            m.message.global_mute_changed.is_muted = g_main.is_muted;
            ipc_broadcast_external(m);
            if (g_main.is_muted) main_window_full_state_release();
            stats_on_global_mute_changed(g_main.is_muted);
            if (was_muted && !g_main.is_muted && (ps->activation_mode == MORVANE_ACTIVATION_MODE_TAP_PTT ||
                                                 ps->activation_mode == MORVANE_ACTIVATION_MODE_MANUAL))
                g_main.had_activity = 1;
            break;
        }
        case MONITOR_EVENT_activation_mode_changed:
            current_profile_settings()->activation_mode = (morvane_activation_mode_t)ev->payload.activation_mode.mode;
            main_apply_settings();
            break;
        case MONITOR_EVENT_activity_state_changed: {
            xfree(g_main.activity_states.states);
            g_main.activity_states = ev->payload.activity;
            bool active = g_main.activity_states.combined != MORVANE_KEY_GROUP_STATE_INACTIVE;
            if (active) g_main.had_activity = 1;
            stats_on_activity_changed(active);
            if (active && ps->mic_inactivity_detection == MORVANE_MIC_INACTIVITY_DETECTION_ACTIVITY)
                last_mic_activity_tick.exchange(g_main.now_ms);
            ipc_send_activity_state(nullptr);
            break;
        }
        case MONITOR_EVENT_current_value_changed: {
            double level = ev->payload.current_value.level;
            g_main.current_value = level;
            // Levels that come while main wants them all are the current one.
            if (g_levels_wanted_sent == 1) g_main.current_value_fresh = 1;
            ipc_send_current_value_if_due(nullptr, g_main.now_ms);
            if (ps->mic_inactivity_detection == MORVANE_MIC_INACTIVITY_DETECTION_CURRENT_VALUE &&
                main_level_is_mic_activity(level))
                last_mic_activity_tick.exchange(g_main.now_ms);
            break;
        }
        case MONITOR_EVENT_toggle_mute_global_changed:
            g_main.is_toggle_mute_global_active = ev->payload.toggle_mute_global.on ? 1 : 0;
            main_timed_on_toggle_mute_global(&g_main.timed, g_main.is_toggle_mute_global_active);
            m.which_message = MORVANE_IPC_MESSAGE_TOGGLE_MUTE_GLOBAL_CHANGED_TAG;
            m.message.toggle_mute_global_changed.is_toggle_mute_global_active = g_main.is_toggle_mute_global_active;
            ipc_broadcast_external(m);
            break;
        case MONITOR_EVENT_toggle_mute_changed:
            if (ev->payload.toggle_mute.key_group < MAIN_IPC_KEY_GROUPS_MAX)
                g_main.toggle_mute_states[ev->payload.toggle_mute.key_group] = ev->payload.toggle_mute.on ? 1 : 0;
            for (ipc_client* c : g_main.clients.list) ipc_send_toggle_mute_states(c);
            break;
        default: break;
    }
}

void main_update_check_if_due(void) {
    if (g_main.now_ms - g_main.last_update_check_ms < MAIN_UPDATE_CHECK_INTERVAL_MS || g_main.update_check_thread)
        return;
    g_main.last_update_check_ms = g_main.now_ms;
    g_main.update_check_thread = update_check_thread_start(g_main.update_from, update_check_done, nullptr);
}

void main_drain_sdl_events(void) {
    // Joysticks are read here: pumping all events would take the window's from its thread. Open
    // ones every turn; with none open only the look for new ones is due, every few turns.
    if (SDL_WasInit(SDL_INIT_JOYSTICK) &&
        (!g_main.open_joysticks.empty() ||
         g_main.now_ms - g_main.last_joystick_detect_ms >= MAIN_JOYSTICK_DETECT_INTERVAL_MS)) {
        g_main.last_joystick_detect_ms = g_main.now_ms;
        SDL_JoystickUpdate();
    }
    // The settings window takes [SDL_WINDOWEVENT, SDL_MOUSEWHEEL] and the user events it
    // registers; main takes the rest below the user events (what it does not handle is
    // dropped, so the queue never fills) and its own two.
    if (!take_events(SDL_FIRSTEVENT, SDL_WINDOWEVENT - 1)) return;
    if (!take_events(SDL_MOUSEWHEEL + 1, SDL_USEREVENT - 1)) return;
    take_events(g_main.sdl_event_base, g_main.sdl_event_base + 1);
}

_XDisplay* main_loop_watch_display(_XDisplay* dpy) {
    _XDisplay* was = g_watched_display;
    g_watched_display = dpy;
    return was;
}

void main_request_quit(void) {
    g_quit_requested.store(true);
    main_loop_wake();
}

namespace {
std::atomic<int> g_wake_fd{-1};
}

void main_loop_wake(void) {
    int fd = g_wake_fd.load();
    if (fd >= 0) platform_wakeup_signal(fd);
}

namespace {

// What the loop sleeps on besides its ZeroMQ sockets: its wake-up and the IPC endpoint's
// descriptor, in one set (the poller takes one plain descriptor).
int g_wait_set = -1;
int g_wait_set_endpoint = -1;

int wait_set(int wake_fd) {
    if (g_wait_set < 0) {
        g_wait_set = epoll_create1(EPOLL_CLOEXEC);
        if (g_wait_set < 0) return wake_fd;  // the endpoint then waits for the loop's next turn
        epoll_event ev{};
        ev.events = EPOLLIN;
        epoll_ctl(g_wait_set, EPOLL_CTL_ADD, wake_fd, &ev);
    }
    int endpoint = g_main.ipc_endpoint ? ipc_server_poll_fd(g_main.ipc_endpoint) : -1;
    if (endpoint != g_wait_set_endpoint) {
        if (g_wait_set_endpoint >= 0) epoll_ctl(g_wait_set, EPOLL_CTL_DEL, g_wait_set_endpoint, nullptr);
        epoll_event ev{};
        ev.events = EPOLLIN;
        if (endpoint >= 0) epoll_ctl(g_wait_set, EPOLL_CTL_ADD, endpoint, &ev);
        g_wait_set_endpoint = endpoint;
    }
    return g_wait_set;
}

}  // namespace

int main_loop_wait_ms(uint64_t now_ms) {
    uint64_t due = UINT64_MAX;
    auto at = [&](uint64_t t) { due = std::min(due, t); };
    at(g_main.last_save_ms + MAIN_SAVE_INTERVAL_MS);
    if (!g_main.update_check_thread) at(g_main.last_update_check_ms + MAIN_UPDATE_CHECK_INTERVAL_MS);
    // The idle checks also reap an overlay that ended and start one when due (its times are
    // seconds).
    at(g_main.last_idle_check_ms + MAIN_IDLE_CHECK_INTERVAL_MS);
    if (g_main.window_full_state_held) at(g_main.window_full_state_held_until_ms);
    if (SDL_WasInit(SDL_INIT_JOYSTICK)) {
        // Open joysticks are polled input: read every turn.
        at(g_main.open_joysticks.empty() ? g_main.last_joystick_detect_ms + MAIN_JOYSTICK_DETECT_INTERVAL_MS : now_ms);
    }
    // Work left for the next turn: a client's messages beyond a turn's share, the window's outbox,
    // a client's next level.
    for (const ipc_client* c : g_main.clients.list) {
        if (c->has_pending) at(now_ms);
        at(ipc_next_level_ms(c));
    }
    // The window's outbox: tried again a little later (a window that does not read, or none,
    // must not make the loop turn every frame).
    if (g_main.internal_channel && internal_ipc_pending(g_main.internal_channel) > 0)
        at(now_ms + MAIN_OUTBOX_RETRY_MS);
    if (g_levels_wanted_sent != (levels_wanted() ? 1 : 0)) at(now_ms);
    if (due == UINT64_MAX) return -1;
    if (due <= now_ms) return 0;
    return (int)std::min<uint64_t>(due - now_ms, INT32_MAX);
}

void main_loop_wait(void) {
    if (g_wake_fd.load() < 0) {
        int err = 0;
        int fd = platform_wakeup_create(&err);
        if (fd < 0) w_log_printf(W_LOG_POS_FMT "WARN: no wake-up for the loop (%s): it turns every frame\n", W_LOG_POS, strerror(err));
        g_wake_fd.store(fd);
        platform_quit_signals_set_wakeup(fd);
    }
    int fd = g_wake_fd.load();
    // Without its sockets taken yet (the first turn takes them) or its wake-up, the loop turns
    // every frame.
    if (fd < 0 || g_poller.count == 0) return;
    int timeout = main_loop_wait_ms(get_ticks_ms());
    if (timeout == 0) return;
    bool readable[ZMQ_FD_POLLER_MAX] = {};
    bool woken = false;
    zmq_fd_poller_wait(&g_poller, timeout, readable, wait_set(fd), &woken);  // errors show in the turn's poll
    if (woken) platform_wakeup_consume(fd);
}

bool main_save_settings(void) {
    fold_stats_into_settings();
    return settings_v3_save(g_main.settings, cli_args_get()->settings_file_path_utf8);
}

void main_loop_turn_at(uint64_t now_ms) {
    g_main.now_ms = now_ms;
    int sig = platform_quit_signals_take();
    if (sig) {
        w_log_printf(W_LOG_POS_FMT "signal %d: quit\n", W_LOG_POS, sig);
        if (!g_main.quit_signal) g_main.quit_signal = sig;
    }
    if (sig || g_quit_requested.exchange(false)) g_main.running = 0;

    poll_and_drain();           // 2
    main_drain_sdl_events();    // 3
    floor_safe_interval();      // 4
    sync_engine_enabled();      // 5
    sync_app_enabled_state();   // 6
    main_overlay_turn();        // 7
    stats_tick(now_ms);         // 8
    save_if_due();              // 9
    auto_switch_on_allowed();   // 10
    main_update_check_if_due(); // 11
    idle_checks_if_due();       // 12
    main_window_full_state_release_if_due(now_ms);
    send_due_levels(now_ms);
    sync_levels_wanted();
}

void main_loop_turn(void) {
    // Asleep until something is there or due, then paced: at most one turn per frame.
    main_loop_wait();
    while (!fps_limiter_wait(&g_main.frame_limiter, get_ticks_ms, sleep_ms)) {
    }
    main_loop_turn_at(get_ticks_ms());
}

void main_loop_run(void) {
    while (g_main.running) main_loop_turn();
}

void main_loop_sockets_changed(void) {
    g_poller = {};
    g_levels_wanted_sent = -1;  // a new engine socket: tell it afresh
}

void main_loop_deinit(void) {
    main_loop_sockets_changed();
    if (g_wait_set >= 0) close(g_wait_set);
    g_wait_set = g_wait_set_endpoint = -1;
    // The loop's wake-up stays open for the rest of the process: a signal handler or another
    // thread may still signal it, and must never write to a descriptor reused meanwhile.
    for (SDL_Joystick* j : g_main.open_joysticks) SDL_JoystickClose(j);
    g_main.open_joysticks.clear();
    xfree(g_main.activity_states.states);
    g_main.activity_states = {};
}
