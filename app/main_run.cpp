#include "app/main_run.h"

#include <SDL2/SDL.h>
#include <unistd.h>
#include <curl/curl.h>
#include <zmq.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app/autostart.h"
#include "app/feedback_sender.h"
#include "app/main_overlay.h"
#include "app/installer_tag.h"
#include "app/internal_ipc.h"
#include "app/ipc_proto.h"
#include "app/ipc_server.h"
#include "app/main_ipc_io.h"
#include "app/main_loop.h"
#include "app/main_settings.h"
#include "app/main_state.h"
#include "app/process_monitor.h"
#include "app/restart.h"
#include "app/settings_writer.h"
#include "app/shutdown_failsafe.h"
#include "app/single_instance.h"
#include "app/start_on_boot.h"
#include "app/uninstall.h"
#include "app/update_checker.h"
#include "app/updater.h"
#include "core/xmalloc.h"
#include "foundation/level_display.h"
#include "engine/devices_monitor.h"
#include "engine/dorvik.h"
#include "engine/faker.h"
#include "engine/hook_thread.h"
#include "engine/thread_priority.h"
#include "engine/keys.h"
#include "engine/keys_raw.h"
#include "engine/monitor_client.h"
#include "engine/monitor_main.h"
#include "engine/monitor_records.h"
#include "engine/sfx_engine.h"
#include "foundation/cli_args.h"
#include "foundation/crashpad_impl.h"
#include "foundation/settings.h"
#include "foundation/settings_limits.h"
#include "foundation/settings_v3.h"
#include "foundation/stats.h"
#include "foundation/ulid.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"
#include "platform/child_registry.h"
#include "platform/file.h"
#include "platform/idle_time.h"
#include "platform/key_guardian.h"
#include "platform/message_box.h"
#include "platform/process_list.h"
#include "platform/quit_signals.h"
#include "platform/x11_setup.h"

main_state g_main;

namespace {
main_window_calls g_window;  // the settings window's start and stop, or nulls
}

main_shared_u8 gui_app_enabled{1};
main_shared_u8 gui_auto_profile_switch_allowed{0};
main_shared_u8 gui_window_running{0};
main_shared_u8 gui_window_visible{0};
std::atomic<uint8_t> ipc_server_running{0};
std::atomic<uint64_t> last_input_tick{0};
std::atomic<uint64_t> last_physical_input_tick{0};
std::atomic<uint64_t> last_mic_activity_tick{0};

namespace {

constexpr int SOCKET_LINGER_MS = 100;
// What the steps after the final version check need of the fail-safe's budget.
constexpr uint32_t SHUTDOWN_RESERVE_MS = 1000;
// A stopped update ends within about a second (libcurl looks at the stop at least that often);
// hashing or extracting a release may take a little longer.
constexpr uint32_t SHUTDOWN_UPDATER_WAIT_MS = 3000;
// The guardian has nothing left to release by then; it is reaped when it ended by this.
constexpr uint32_t KEY_GUARDIAN_STOP_WAIT_MS = 200;

bool faker_found(void) { return faker_get_path() != nullptr; }

// Where the settings came from (for the start's line), the outcome of the shutdown's save, and
// the restart to run in place of this process once the shutdown is done.
settings_origin g_settings_origin = SETTINGS_FROM_FILE;
bool g_saved_at_shutdown = false;
std::optional<restart_plan> g_restart;

// A line for the terminal (standard error), where the user who started the program looks; the
// log holds the details.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}

std::string log_path(void) { return std::string(cli_args_get()->program_dir_utf8) + "/Morvane.log"; }

// Start on boot's update at start-up runs beside the rest of the start (it may write files and
// run a helper): nothing waits for it before the greeting.
std::thread g_start_on_boot;

void start_on_boot_beside(void) {
    uint64_t previous = g_main.previous_app_version;
    morvane_settings_t* copy = settings_v3_clone(g_main.settings);
    auto update = [previous, copy] {
        start_on_boot_update_at_start(previous, copy);
        settings_v3_free(copy);
    };
    try {
        g_start_on_boot = std::thread(update);
    } catch (const std::system_error&) {
        update();  // no thread: in line, as before
    }
}

// The device-change monitor's event, which the loop takes at once.
int push_devices_changed(uint32_t type) {
    SDL_Event ev = {};
    ev.type = type;
    int rc = SDL_PushEvent(&ev);
    main_loop_wake();
    return rc;
}

// 9: the settings, the client id and the statistics.
void settings_init(void) {
    settings_init_defaults();
    // What saves cut short by a kill left beside the file.
    platform_file_remove_orphan_temps(cli_args_get()->settings_file_path_utf8);
    settings_get_result loaded = settings_get(cli_args_get()->settings_file_path_utf8);
    g_settings_origin = loaded.origin;
    g_main.settings = loaded.settings;
    g_main.previous_app_version = loaded.previous_app_version;
    g_main.is_first_start = g_main.settings->stats.launch_count == 0;
    if (g_main.settings->client_id.size == 0) {
        ulid_bin(g_main.settings->client_id.bytes);
        g_main.settings->client_id.size = 16;
    }
    hexdump("client_id", g_main.settings->client_id.bytes, g_main.settings->client_id.size, __FILE_NAME__,
            __LINE__, "settings_init");
    stats_init(settings_v3_clone(g_main.settings));
    g_main.last_save_ms = get_ticks_ms();
}

void* new_socket(int type, const char* name) {
    void* socket = zmq_socket(g_main.zmq_ctx, type);
    if (!socket) w_assert_msg("zmq_socket failed (%s)", name);
    int linger = SOCKET_LINGER_MS;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    return socket;
}

// 19: the five sockets, each with a linger of 100 ms.
void create_zmq_sockets(void) {
    g_main.zmq_updater_socket = new_socket(ZMQ_PAIR, "zmq_updater_socket");
    if (zmq_bind(g_main.zmq_updater_socket, "inproc://updater-pair") != 0)
        w_assert_msg("zmq_bind failed (zmq_updater_socket");

    g_main.ipc_endpoint = ipc_server_open(settings_v3_get_ipc_addr(g_main.settings), geteuid());
    ipc_server_running.exchange(g_main.ipc_endpoint ? 1 : 0);

    // Writes to the window never wait: what it does not take yet waits in an outbox.
    g_main.internal_channel = internal_ipc_bind(g_main.zmq_ctx);
    g_main.zmq_internal_ipc_socket = internal_ipc_socket(g_main.internal_channel);
    if (g_window.spawn) {
        // The settings window: a client in the list, and the sender of its requests.
        main_ipc_client_add_internal(&g_main.clients);
        g_main.window_request = static_cast<ipc_client*>(xcalloc(1, sizeof(ipc_client)));
        g_main.window_request->kind = IPC_CLIENT_INTERNAL;
        g_main.window_request->meter_interval_ms = LEVEL_DISPLAY_INTERVAL_MS;
    }

    g_main.zmq_monitor_socket = new_socket(ZMQ_PAIR, "zmq_monitor_socket");
    if (zmq_connect(g_main.zmq_monitor_socket, "inproc://monitor-pair") != 0)
        w_assert_msg("zmq_connect failed (zmq_monitor_socket)");

    g_main.zmq_process_monitor_socket = new_socket(ZMQ_PAIR, "zmq_process_monitor_socket");
    if (zmq_connect(g_main.zmq_process_monitor_socket, "inproc://process-monitor-pair") != 0)
        w_assert_msg("zmq_connect failed (zmq_process_monitor_socket)");
    main_loop_sockets_changed();
}

void close_zmq_socket(void** socket) {
    if (*socket) zmq_close(*socket);
    *socket = nullptr;
}

// Events the voice monitor sent on its way out (its keys going up change the groups' states)
// are no longer acted on; the states arrays they carry are ours to free before the socket goes.
void discard_monitor_events(void) {
    monitor_event ev;
    while (g_main.zmq_monitor_socket &&
           zmq_recv(g_main.zmq_monitor_socket, &ev, sizeof ev, ZMQ_DONTWAIT) == (int)sizeof ev) {
        if (ev.kind == MONITOR_EVENT_activity_state_changed) xfree(ev.payload.activity.states);
    }
}

// A start that does not go on: it says so where a user looks (the log, standard error, a message
// box where one can be shown). Only on standard error for a mere check (`logged` false).
int refuse_start(const char* text, bool logged) {
    if (logged) {
        w_log_impl_init(g_main.zmq_ctx, "Morvane.log");
        w_log_printf(W_LOG_POS_FMT "ERR: %s\n", W_LOG_POS, text);
        w_log_impl_deinit();
    }
    fprintf(stderr, "Morvane: %s\n", text);
    fflush(stderr);
    if (logged && platform_message_box_available()) platform_message_box("Morvane", text, PLATFORM_MESSAGE_BOX_ERROR);
    return 1;
}

int report_foreign_listener(const char* addr, bool logged) {
    char text[512];
    snprintf(text, sizeof text,
             "Another program is listening on the IPC address %s and did not answer as Morvane, so Morvane "
             "does not start. Stop that program, choose another ipc_addr, or start Morvane with --new-instance.",
             addr);
    return refuse_start(text, logged);
}

// Every user's program defaults to the same address, and one user's program serves nobody else.
int report_other_users_listener(const char* addr, unsigned uid, bool logged) {
    char text[640];
    snprintf(text, sizeof text,
             "A program of another user (uid %u) is listening on the IPC address %s, so Morvane does not start. "
             "Each user of this computer needs an address of their own: set ipc_addr in the settings file (%s) to "
             "another loopback address, for example tcp://127.1.2.3:%u, or start Morvane with --new-instance.",
             uid, addr, cli_args_get()->settings_file_path_utf8, 4001u + (unsigned)(geteuid() % 60000u));
    return refuse_start(text, logged);
}

// Where a running instance at the address runs, as "on display :1 (pid 1234, IPC endpoint
// tcp://...)": its process and display as the system shows them to this user.
std::string describe_running_instance(const char* addr) {
    const pid_t pid = single_instance_listener_pid(addr);
    char display[256] = "";
    if (pid > 0) platform_process_environment_value(nullptr, (uint32_t)pid, "DISPLAY", display, sizeof display);
    std::string where = display[0] ? std::string("on display ") + display + " " : std::string();
    where += pid > 0 ? "(pid " + std::to_string(pid) + ", " : std::string("(");
    return where + "IPC endpoint " + addr + ")";
}

// Another instance answered the probe: the terminal hears where it runs.
int report_running_instance(const char* addr) {
    say("Morvane already runs %s: its window was brought to the front, and this start ends. To run one more "
        "beside it, give that one an ipc_addr of its own in its settings file, or start it with --new-instance.",
        describe_running_instance(addr).c_str());
    return 0;
}

// A start that reaches no X server.
int refuse_without_display(void) {
    const char* name = getenv("DISPLAY");
    char text[512];
    snprintf(text, sizeof text,
             "cannot connect to the X server %s, so Morvane does not start: it needs an X display. Start it on "
             "your desktop, or with DISPLAY naming a running X server.",
             name && *name ? name : "(DISPLAY is not set)");
    return refuse_start(text, true);
}

// --check-running: the single-instance probe alone, with the settings file read as it is (no
// backup, no new file, no log).
int probe_only(void) {
    const cli_args* args = cli_args_get();
    if (args->new_instance) return CLI_ARGS_NOT_RUNNING;  // the start goes on in any case
    settings_init_defaults();
    int error = 0;
    byte_span bytes = file_read_all_max(args->settings_file_path_utf8, SETTINGS_MAX_FILE_SIZE, &error);
    const char* backup_reason = nullptr;
    settings_get_result loaded = bytes.data ? settings_get_from_bytes(bytes, &backup_reason)
                                            : settings_get_result{SETTINGS_V3_APP_VERSION, settings_v3_get_defaults()};
    xfree(bytes.data);
    void* ctx = zmq_ctx_new();
    w_assert(ctx != NULL);
    const std::string addr = settings_v3_get_ipc_addr(loaded.settings);
    settings_v3_free(loaded.settings);
    unsigned listener_uid = 0;
    single_instance_result probe =
        enforce_single_instance(ctx, addr.c_str(), SINGLE_INSTANCE_HELLO_WAIT_MS, &listener_uid);
    int rc = probe == SINGLE_INSTANCE_ANSWERED ? report_running_instance(addr.c_str())
             : probe == SINGLE_INSTANCE_FOREIGN    ? report_foreign_listener(addr.c_str(), false)
             : probe == SINGLE_INSTANCE_OTHER_USER ? report_other_users_listener(addr.c_str(), listener_uid, false)
                                                   : CLI_ARGS_NOT_RUNNING;
    zmq_ctx_shutdown(ctx);
    return rc;
}

// The terminal's line once the program runs: where, where its log and settings are, how to
// stop it.
void say_started(void) {
    const cli_args* args = cli_args_get();
    const char* display = getenv("DISPLAY");
    const char* settings_note = g_settings_origin == SETTINGS_NO_FILE ? " (none yet: the defaults are used)"
                                : g_settings_origin == SETTINGS_FILE_UNUSABLE
                                    ? " (could not be used: the defaults are used, see the log)"
                                    : "";
    const std::string endpoint = ipc_server_running.load() ? std::string("IPC endpoint ") +
                                                                 settings_v3_get_ipc_addr(g_main.settings)
                                                           : std::string("no IPC endpoint");
    const std::string stop = isatty(STDIN_FILENO) ? "Ctrl+C here or kill " + std::to_string(getpid())
                                                  : "kill " + std::to_string(getpid()) + " or from its window";
    say("Morvane runs on display %s (pid %d, %s); log: %s, settings: %s%s; stop it with %s",
        display && *display ? display : "(DISPLAY is not set)", (int)getpid(), endpoint.c_str(), log_path().c_str(),
        args->settings_file_path_utf8, settings_note, stop.c_str());
}

// The terminal's line at the end: how it ended and whether its settings were saved.
void say_ended(void) {
    const cli_args* args = cli_args_get();
    std::string how = g_restart ? "restarts" : "ended";
    if (g_restart && !g_main.restart_requested_by.empty())
        how += " (at the request of " +
               str_printable(g_main.restart_requested_by.c_str(), CLI_ARGS_RESTARTED_BY_MAX) + ")";
    else if (g_main.quit_signal)
        how += std::string(" (") + platform_quit_signals_name(g_main.quit_signal) + ")";
    else if (platform_x11_connection_lost())
        how += " (its X display went away)";
    if (g_saved_at_shutdown)
        say("Morvane %s; its settings and statistics were saved to %s", how.c_str(), args->settings_file_path_utf8);
    else
        say("Morvane %s, but its settings could not be saved to %s (see its log %s)", how.c_str(),
            args->settings_file_path_utf8, log_path().c_str());
}

int startup(void) {
    const cli_args* args = cli_args_get();
    // The terminal shows the program's own lines (below), not the log's first ones: those are
    // kept for the head of the log.
    w_log_set_early_echo(false);
    if (args->check_running) return probe_only();
    // 5. Crash reports (nothing with --no-crashpad).
    crashpad_impl_start();

    // 6, 7. The one-shot modes, which report on standard output.
    if (args->uninstall || args->tasks_count > 0) w_log_set_early_echo(true);
    if (args->uninstall) return uninstall_run(nullptr);
    if (args->tasks_count > 0) return start_on_boot_task_main();

    // SIGINT and SIGTERM stop the program in order from here on; blocked before the first
    // thread starts, so that every thread inherits them blocked (the loop's thread takes them).
    platform_quit_signals_install();

    // 8. ZeroMQ.
    g_main.zmq_ctx = zmq_ctx_new();
    w_assert(g_main.zmq_ctx != NULL);

    // 9. Settings, client id, statistics.
    settings_init();

    // 10. Single instance.
    const char* ipc_addr = settings_v3_get_ipc_addr(g_main.settings);
    unsigned listener_uid = 0;
    single_instance_result probe =
        enforce_single_instance(g_main.zmq_ctx, ipc_addr, SINGLE_INSTANCE_HELLO_WAIT_MS, &listener_uid);
    if (probe != SINGLE_INSTANCE_NONE && !args->new_instance) {
        int rc = probe == SINGLE_INSTANCE_FOREIGN      ? report_foreign_listener(ipc_addr, true)
                 : probe == SINGLE_INSTANCE_OTHER_USER ? report_other_users_listener(ipc_addr, listener_uid, true)
                                                       : report_running_instance(ipc_addr);
        zmq_ctx_shutdown(g_main.zmq_ctx);
        return rc;
    }
    // The program's own connection to the X server, before anything else of it starts: without a
    // display there are no keys to press and no window to show. Kept, and looked at by the loop:
    // a server that goes away before the other connections are made ends the program in order.
    _XDisplay* display = platform_x11_open_display(nullptr);
    if (!display) {
        int rc = refuse_without_display();
        zmq_ctx_shutdown(g_main.zmq_ctx);
        return rc;
    }
    main_loop_watch_display(display);

    // 11. The children that end with the program (the registry's own result is logged below).
    int registry_rc = child_registry_open();

    // 12. The log.
    w_log_impl_init(g_main.zmq_ctx, "Morvane.log");
    const char* pipe = crashpad_impl_get_pipe_a();
    w_log_printf(W_LOG_POS_FMT "crashpad_pipe_a: %s\n", W_LOG_POS, pipe ? pipe : "(null)");
    w_log_printf(W_LOG_POS_FMT "crashpad_pipe_w: %s\n", W_LOG_POS, pipe ? pipe : "(null)");
    cli_args_dump();
    if (registry_rc != 0) w_log_printf(W_LOG_POS_FMT "ERR: child registry: %s\n", W_LOG_POS, strerror(registry_rc));

    // 13. The clock and the activity ticks.
    g_main.now_ms = get_ticks_ms();
    last_input_tick.exchange(g_main.now_ms);
    last_physical_input_tick.exchange(g_main.now_ms);
    last_mic_activity_tick.exchange(g_main.now_ms);
    // Before the first use of X.
    if (g_window.prepare) g_window.prepare();
    // The system's last input, read off the main thread.
    if (!platform_idle_watch_start(nullptr))
        w_log_printf(W_LOG_POS_FMT "WARN: no idle time from the X server (screen-saver extension)\n", W_LOG_POS);

    // 14. FakerInput and Dorvik.
    faker_init();
    dorvik_init();
    update_dorvik_status();
    settings_v3_set_device_presence(faker_found, dorvik_is_connected);

    // 15. The event library: joystick events also while another program has the focus, and no
    // signal handlers of its own (SIGINT and SIGTERM are ours).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    SDL_Init(args->joystick ? SDL_INIT_EVENTS | SDL_INIT_JOYSTICK : SDL_INIT_EVENTS);
    if (args->joystick) SDL_JoystickEventState(SDL_ENABLE);
    uint32_t registered = SDL_RegisterEvents(2);
    uint32_t sdl_event_id = registered == (uint32_t)-1 ? 0 : registered;
    w_assert(sdl_event_id > 0);
    g_main.sdl_event_base = sdl_event_id;

    // 16. The frame limiter.
    fps_limiter_init(&g_main.frame_limiter);
    g_main.frame_limiter.ms_per_frame = 8;

    // 18. libcurl, the sound engine, key output and the per-device key state.
    curl_global_init(CURL_GLOBAL_ALL);
    sfx_engine_init();
    // Before anything can press a key: whatever ends the program, the guardian releases what it
    // held.
    int guardian_rc = key_guardian_start(cli_args_helper_path());
    if (guardian_rc != 0)
        w_log_printf(W_LOG_POS_FMT "ERR: key guardian not started: %s\n", W_LOG_POS, strerror(guardian_rc));
    keys_init();
    keys_raw_init(devices_monitor_describe_device);

    // 19. The five sockets.
    create_zmq_sockets();

    // 20. Start on boot as the settings ask, beside the rest.
    start_on_boot_beside();

    // 21. The worker threads. The ones the user's key and voice wait on ask for their priority
    // as they start; the requests are served off their paths.
    thread_priority_init();
    devices_monitor_config devices = {};
    devices.sdl_event_type = g_main.sdl_event_base + 1;
    devices.push_event = push_devices_changed;
    devices_monitor_spawn(&devices);
    process_monitor_init(g_main.zmq_ctx);
    monitor_main_spawn(g_main.zmq_ctx);
    hook_thread_spawn(g_main.zmq_ctx);
    g_main.monitor_client = monitor_client_create(g_main.zmq_ctx);
    monitor_client_configure(g_main.monitor_client, g_main.settings);
    monitor_client_set_enabled(g_main.monitor_client, gui_app_enabled.load() != 0);
    if (g_window.spawn) g_window.spawn(g_main.zmq_ctx);

    // 22. The installer tag.
    installer_tag_apply(args->program_dir_utf8);

    // 23. Running; the settings go out once.
    g_main.running = 1;
    main_apply_settings();

    // 24. The update check, when an hour has passed since the system started.
    main_update_check_if_due();

    // 25. The programs of the autostart folder.
    autostart_init();
    autostart_spawn(g_main.settings);

    // 26. Started: every client hears it.
    g_main.started = 1;
    w_log_printf(W_LOG_POS_FMT "started (IPC endpoint: %s)\n", W_LOG_POS,
                 ipc_server_running.load() ? settings_v3_get_ipc_addr(g_main.settings) : "none");
    say_started();
    ipc_broadcast_external(ipc_server_hello(g_main.is_first_start));

    // The loop's saves are written off the main thread.
    settings_writer_start();

    // 27. The global mute asked for on the command line.
    if (args->with_global_mute) {
        w_log_printf("[%s:%d] [%s] request toggle mute based on --with-global-mute\n", __FILE_NAME__, __LINE__,
                     "init");
        monitor_command cmd = {};
        cmd.kind = MONITOR_COMMAND_toggle_mute_global;
        ZMQ_SEND_LOGGED(g_main.zmq_monitor_socket, &cmd, sizeof cmd, 0);
        main_window_full_state_hold(get_ticks_ms() + MAIN_START_MUTE_WAIT_MS);
    }
    return -1;
}

void shutdown(void) {
    const cli_args* args = cli_args_get();
    // No child is started again from here on (the raw-input child ends with the hook thread).
    hook_thread_program_ending();
    // A restart runs in place of this process at the very end; what it starts goes in the log. A
    // quit signal that came with the request (Ctrl+C) wins: the user asked to stop.
    if (g_main.restart && !g_main.quit_signal)
        g_restart = restart_plan_make(g_main.restart_as_admin, g_main.restart_requested_by.c_str());
    // A save the loop handed over lands before the ones below.
    settings_writer_stop();
    // 1, 2. The statistics' end events.
    if (!g_main.had_activity) stats_push_event_kind(MORVANE_STATS_EVENT_RUN_WITHOUT_ACTIVITY_TAG);
    stats_on_shutdown();
    // Saved before anything that can wait: whatever happens after this, nothing is lost.
    main_save_settings();

    // 3. The children end (the raw-input child ends with the hook thread, and is killed with
    // the process in any case).
    child_registry_close(CHILD_REGISTRY_CLOSE_GRACE_MS);

    // 4. The fail-safe bounds the rest.
    shutdown_budget budget = {get_ticks_ms(), 0};
    if (args->shutdown_failsafe) {
        deinit_failsafe_start(SHUTDOWN_FAILSAFE_MS);
        budget.budget_ms = SHUTDOWN_FAILSAFE_MS;
    }

    // 5. The autostart records; start on boot's update at start-up has ended.
    autostart_deinit();
    main_start_on_boot_settled();

    // 6. The overlay's connection closes (the registry has ended the program already).
    main_overlay_stop();

    // 7. The update check's result. A running update is told to stop (its transfer ends; an
    // install that began is finished or put back); it is waited for after the keys are up.
    update_check_result_free(g_main.update_check_result);
    g_main.update_check_result = nullptr;
    updater_worker_stop(g_main.updater, 0);

    // 8. The push-to-talk keys go up (without waiting), then the client goes.
    monitor_client_send_ptt_up(g_main.monitor_client);
    monitor_client_free(g_main.monitor_client);
    g_main.monitor_client = nullptr;

    // 9. The threads that act on keys, each signalled and waited for (at most 1000 ms); the voice
    // monitor releases every key and unmutes the microphone on its way out.
    hook_thread_kill();
    monitor_main_kill();
    thread_priority_deinit();
    if (g_window.kill) g_window.kill();

    // 10. A running update check, as long as the budget allows.
    bool hourly_check_running = false;
    if (g_main.update_check_thread) {
        hourly_check_running = !update_check_thread_free(
            g_main.update_check_thread, shutdown_budget_wait_ms(&budget, get_ticks_ms(), 6000, SHUTDOWN_RESERVE_MS));
        g_main.update_check_thread = nullptr;
    }

    // The stopped update, within the budget; one still running then keeps libcurl in use.
    const bool updater_running = !updater_worker_stop(
        g_main.updater, shutdown_budget_wait_ms(&budget, get_ticks_ms(), SHUTDOWN_UPDATER_WAIT_MS, SHUTDOWN_RESERVE_MS));
    if (!updater_running) {
        updater_worker_free(g_main.updater);
        g_main.updater = nullptr;
    }

    // 11. Saved again, now that the threads that count have stopped.
    g_saved_at_shutdown = main_save_settings();

    // 12. The final version check, unless the program starts again.
    // A check left running keeps libcurl in use: it is not shut down under it.
    bool check_running = !g_restart && !shutdown_version_check(nullptr, &budget, SHUTDOWN_RESERVE_MS);

    // 13. Statistics.
    stats_deinit();

    // 14. Device monitors, devices, key state, key output, log.
    devices_monitor_kill();
    process_monitor_deinit();
    dorvik_deinit();
    faker_deinit();
    keys_raw_deinit();
    keys_deinit();
    key_guardian_stop(KEY_GUARDIAN_STOP_WAIT_MS);
    w_log_impl_deinit();

    // 15. The sockets; the endpoint goes too, so that a restarted program finds it free.
    main_ipc_clients_clear(&g_main.clients);
    main_ipc_client_free(g_main.window_request);
    g_main.window_request = nullptr;
    main_ipc_io_deinit();
    close_zmq_socket(&g_main.zmq_updater_socket);
    close_zmq_socket(&g_main.zmq_process_monitor_socket);
    ipc_server_close(g_main.ipc_endpoint);
    g_main.ipc_endpoint = nullptr;
    internal_ipc_close(g_main.internal_channel);
    g_main.internal_channel = nullptr;
    g_main.zmq_internal_ipc_socket = nullptr;
    discard_monitor_events();
    close_zmq_socket(&g_main.zmq_monitor_socket);

    // 16. Event library, sound engine, libcurl. The settings window leaves SDL's video up only
    // after its X connection was lost, which SDL_Quit would wait on for ever.
    main_loop_deinit();
    platform_idle_watch_stop();
    platform_x11_close_display(main_loop_watch_display(nullptr));
    sfx_engine_deinit();
    if (!SDL_WasInit(SDL_INIT_VIDEO)) SDL_Quit();
    // A feedback send still under way (it ends within its 10 s transfer limit) keeps libcurl in
    // use too: waited for within the budget, else left to end with the process.
    uint32_t sender_wait = shutdown_budget_wait_ms(&budget, get_ticks_ms(), uint32_t(FEEDBACK_TIMEOUT_S * 1000),
                                                   SHUTDOWN_RESERVE_MS);
    bool senders_running = !feedback_senders_wait(sender_wait);
    if (!check_running && !hourly_check_running && !senders_running && !updater_running) curl_global_cleanup();

    // 17. The restart replaces this process once the rest is done (main_run).

    // 18.
    settings_v3_free(g_main.settings);
    g_main.settings = nullptr;
    zmq_ctx_shutdown(g_main.zmq_ctx);
}

}  // namespace

void main_start_on_boot_settled(void) {
    if (g_start_on_boot.joinable()) g_start_on_boot.join();
}

int main_run(const main_window_calls* window) {
    g_window = window ? *window : main_window_calls{};
    int rc = startup();
    if (rc >= 0) return rc;
    // SIGINT and SIGTERM reach this thread from here on; the loop takes them.
    platform_quit_signals_accept_here();
    main_loop_run();
    shutdown();
    // Without its display a new run could not start: it would only say so. A quit signal that
    // came during the shutdown (Ctrl+C while it restarts) ends it instead.
    if (g_restart && platform_x11_connection_lost()) g_restart.reset();
    if (int late = platform_quit_signals_take(); late && g_restart) {
        g_main.quit_signal = late;
        g_restart.reset();
    }
    say_ended();
    if (g_restart) return restart_exec(*g_restart);
    return 0;
}
