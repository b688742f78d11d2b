#include "ui/gui.h"

#include <SDL2/SDL.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "app/internal_ipc.h"
#include "app/ipc_proto.h"
#include "app/ipc_transport.h"
#include "app/main_state.h"
#include "app/process_monitor.h"
#include "core/xmalloc.h"
#include "engine/devices.h"
#include "foundation/cli_args.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/stats.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"
#include "platform/audio_watch.h"
#include "platform/device_file.h"
#include "platform/process.h"
#include "platform/x11_setup.h"
#include "ui/gtk_thread.h"
#include "ui/gui_frame.h"
#include "ui/gui_keybind.h"
#include "ui/gui_rules.h"
#include "ui/gui_window.h"
#include "ui/render/imgui_impl.h"
#include "ui/tray.h"
#include "ui/view_feedback.h"
#include "ui/views.h"
#include "platform/thread_name.h"

#ifndef MORVANE_WEB_SITE
#define MORVANE_WEB_SITE ""
#endif

namespace {

// ---- The world ----------------------------------------------------------------------------------

// Finds a program in PATH; "" when none.
std::string find_in_path(const char* name) {
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// The desktop's opener, the address as its one argument (no shell); reaped by a thread of its
// own so that the window never waits for it.
void open_with_xdg_open(const char* url) {
    std::string program = find_in_path("xdg-open");
    if (program.empty()) {
        w_log_printf(W_LOG_POS_FMT "ERR: xdg-open not found: cannot open %s\n", W_LOG_POS, url);
        return;
    }
    const char* argv[] = {program.c_str(), url, nullptr};
    platform_process proc{};
    int err = platform_process_spawn(program.c_str(), argv, nullptr, &proc);
    if (err != 0) {
        w_log_printf(W_LOG_POS_FMT "ERR: cannot start %s (%s)\n", W_LOG_POS, program.c_str(), strerror(err));
        return;
    }
    std::thread([proc]() mutable {
        platform_thread_set_name("page-wait");
        int code = 0;
        platform_process_wait(&proc, UINT32_MAX, &code);
    }).detach();
}

bool route_device_refused(uint32_t input_method) {
    if (input_method == MORVANE_INPUT_METHOD_FAKER) return device_file_access_refused(DEVICE_FILE_HID);
    if (input_method == MORVANE_INPUT_METHOD_DORVIK) return device_file_access_refused(DEVICE_FILE_SERIAL);
    return false;
}

// Copied under the monitor's lock, which is held for nothing else.
void foreground_history(std::vector<gui_history_entry>* out) {
    out->clear();
    process_monitor_data d = process_monitor_lock();
    for (size_t i = d.history_count; i-- > 0;) {
        const process_monitor_entry& e = d.history[i];
        auto text = [](const char* s) { return std::string(s ? s : ""); };
        out->push_back({text(e.binary_name), text(e.binary_path), text(e.window_title)});
    }
    process_monitor_unlock();
}

const gui_world k_default_world = {
    devices_list_get,   devices_list_free,    devices_get_default_id, stats_on_first_time_setup_started,
    open_with_xdg_open, route_device_refused, foreground_history,     devices_change_count,
};
gui_world world = k_default_world;

// ---- The thread ---------------------------------------------------------------------------------

struct thread_control {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread thread;
    bool started = false;
    bool finished = false;
    std::atomic<bool> stop{false};
    // Stopped for good in Xlib after its X connection was lost, and left behind by gui_kill.
    bool left_behind = false;
};
thread_control control;
std::atomic<uint64_t> frames_drawn{0};  // by the running window thread
std::atomic<uint64_t> loop_turns{0};    // waits of the running window thread's loop
std::atomic<gui_state*> self_state{nullptr};

thread_local ipc_buffer send_buffer{};

// Tray icon images (resources 101 to 110); their bytes live in gui_state::icon_png.
const char* const k_icon_names[10] = {"morvane-main", "morvane-inactive", "morvane-release-delay",
                                      "morvane-active", "morvane-muted", "morvane-toggle-mute",
                                      "morvane-badge-release-delay", "morvane-badge-active",
                                      "morvane-badge-muted", "morvane-badge-toggle-mute"};
tray_icon_image tray_images[10];
tray_menu_entry tray_menu[] = {
    {"Morvane", 1, 0, nullptr, nullptr},
    {"Show", 0, 0, gui_tray_show_clicked, nullptr},
    {"Exit", 0, 0, gui_tray_exit_clicked, nullptr},
    {nullptr, 0, 0, nullptr, nullptr},
};
tray_icon_config tray_config;

morvane_ipc_message_t external(pb_size_t which) {
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = which;
    return m;
}

size_t key_group_count(const morvane_settings_t* settings) {
    if (!settings) return 0;
    const morvane_profile_t* p = settings_v3_get_current_profile(settings);
    return p->has_settings ? morvane_key_group_count(&p->settings) : 0;
}

void log_displays() {
    int n = SDL_GetNumVideoDisplays();
    for (int i = 0; i < n; ++i) {
        SDL_Rect r{}, w{};
        SDL_GetDisplayBounds(i, &r);
        SDL_GetDisplayUsableBounds(i, &w);
        w_log_printf(W_LOG_POS_FMT "monitor[%d].rcMonitor.left: %ld\n", W_LOG_POS, i, long(r.x));
        w_log_printf(W_LOG_POS_FMT "monitor[%d].rcMonitor.top: %ld\n", W_LOG_POS, i, long(r.y));
        w_log_printf(W_LOG_POS_FMT "monitor[%d].rcMonitor.right: %ld\n", W_LOG_POS, i, long(r.x + r.w));
        w_log_printf(W_LOG_POS_FMT "monitor[%d].rcMonitor.bottom: %ld\n", W_LOG_POS, i, long(r.y + r.h));
        w_log_printf(W_LOG_POS_FMT "monitor[%d].rcWork.left: %ld\n", W_LOG_POS, i, long(w.x));
        w_log_printf(W_LOG_POS_FMT "monitor[%d].rcWork.top: %ld\n", W_LOG_POS, i, long(w.y));
        w_log_printf(W_LOG_POS_FMT "monitor[%d].rcWork.right: %ld\n", W_LOG_POS, i, long(w.x + w.w));
        w_log_printf(W_LOG_POS_FMT "monitor[%d].rcWork.bottom: %ld\n", W_LOG_POS, i, long(w.y + w.h));
        w_log_printf(W_LOG_POS_FMT "monitor[%d].is_primary: %d\n", W_LOG_POS, i, r.x == 0 && r.y == 0);
        const char* name = SDL_GetDisplayName(i);
        w_log_printf(W_LOG_POS_FMT "monitor[%d].name: %s\n\n", W_LOG_POS, i, name ? name : "");
    }
    w_log_printf(W_LOG_POS_FMT "monitor_count %d\n", W_LOG_POS, n);
}

void zmq_init(gui_state* gui, void* ctx) {
    int linger = 100, sndtimeo = 2000;
    gui->zmq_internal_ipc_socket = zmq_socket(ctx, ZMQ_PAIR);
    if (!gui->zmq_internal_ipc_socket) w_assert_msg("zmq_socket failed (zmq_internal_ipc_socket)");
    zmq_setsockopt(gui->zmq_internal_ipc_socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(gui->zmq_internal_ipc_socket, ZMQ_SNDTIMEO, &sndtimeo, sizeof sndtimeo);
    if (zmq_connect(gui->zmq_internal_ipc_socket, INTERNAL_IPC_ADDR) != 0) {
        w_assert_msg("zmq_connect failed (zmq_internal_ipc_socket)");
    }
}

// Every frame waiting on the internal socket. A context that is ending stops the thread.
void recv_all_internal(gui_state* gui) {
    for (;;) {
        morvane_ipc_internal_message_t msg;
        ipc_recv_result r = ipc_internal_recv(gui->zmq_internal_ipc_socket, &msg, ZMQ_DONTWAIT, gui->options.debug_ipc);
        if (r == IPC_RECV_NOTHING) return;
        if (r == IPC_RECV_DROPPED) continue;
        if (r == IPC_RECV_ERROR) {
            if (zmq_errno() == ETERM) {
                gui->is_running = false;
                return;
            }
            w_assert_msg("failed to receive on internal ipc socket");
        }
        gui_handle_internal_message(gui, &msg);
        ipc_internal_message_release(&msg);
    }
}

void load_icons(gui_state* gui) {
    for (int i = 0; i < 10; ++i) {
        byte_span res = load_resource_data(IDI_MAIN + i, "ICON");
        gui->icon_png[i].assign(res.data, res.data + res.size);
        xfree(res.data);
        tray_images[i] = {k_icon_names[i], gui->icon_png[i].data(), gui->icon_png[i].size()};
    }
}

void thread_end(gui_state* gui) {
    // Without a window nothing holds the engine back (a window that ended during a capture or a
    // modal must not leave it disabled); automatic switching follows a window that is gone no
    // more.
    gui_app_enabled.store(1);
    gui_auto_profile_switch_allowed.store(0);
    gui_window_running.store(0);
    gui_window_visible.store(0);
    keybind_deinit(gui);
    gui_feedback_detach();  // a send still under way no longer reaches this window
    if (gui->has_tray) tray_icon_destroy();
    gui->has_tray = false;
    gtk_thread_stop();  // runs what the tray and the file dialog still had queued
    if (gui->window) {
        plat_audio_watch_stop(gui->audio_watch);
        gui->audio_watch = nullptr;
        gui_window_pump(gui);  // calls posted to this thread still run while its state exists
    }
    settings_v3_free(gui->settings);
    gui->settings = nullptr;
    gui->has_update_check_result = false;
    gui->devices.clear();
    gui->current_device_exists = false;
    gui->notifications.clear();
    gui->footer_rows.clear();
    gui->toggle_mute_states.clear();
    gui->key_group_states.clear();
    gui->key_group_state_change_ticks.clear();
    gui->updater_text.clear();
    if ((gui->is_gl_initialized || gui->gl_context) && !gui_window_display_lost(gui)) gui_gl_deinit(gui);
    gui_window_destroy(gui);
    imgui_impl_free_events();
    if (gui->zmq_internal_ipc_socket) zmq_close(gui->zmq_internal_ipc_socket);
    gui->zmq_internal_ipc_socket = nullptr;
    ipc_buffer_free(&send_buffer);
}

// Nothing to draw with: the window thread ends, and main and the engine go on without a window,
// as without a display.
void stop_without_opengl(gui_state* gui) {
    w_log_printf(W_LOG_POS_FMT "ERR: no settings window: OpenGL could not be set up\n", W_LOG_POS);
    gui->is_running = false;
}

void frame(gui_state* gui) {
    gui->now = get_ticks_ms();
    gui_apply_state_icon(gui);
    gui_update_frame_state(gui);
    // Nothing to see: no frame is drawn (a hidden window drawing through a software renderer costs
    // a fifth of a core). The shared values above stay current all the same.
    bool hidden = SDL_GetWindowFlags(gui->window) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED);
    gui_window_visible.store(hidden ? 0 : 1);
    if (hidden) return;
    if (!gui->is_gl_initialized && !gui_gl_init(gui)) {
        if (!gui->gl_was_set_up) stop_without_opengl(gui);
        return;  // a lost context is rebuilt later
    }
    gui->gl_was_set_up = true;
    // Nothing changed since the last frame: what is on screen stays (a frame drawn through a
    // software renderer costs most of a core at the pacing's rate).
    if (!gui_frame_due(gui)) return;
    if (gui->frames_pending > 0) --gui->frames_pending;
    gui->last_drawn_ms = gui->now;
    gui->drawn_level_step = gui_level_step(gui->current_value);
    int w = 0, h = 0;
    SDL_GetWindowSize(gui->window, &w, &h);
    gui->window_bounds = ImVec4(0, 0, float(w), float(h));
    gui_frame_begin(gui, gui->now);
    const uint32_t drawn = gui->ui_state;
    gui_render_frame(gui);
    // What the frame itself changed (the update screen ending, say) counts at once for the engine's
    // gate, and the screen it leads to is drawn next, not at the next idle redraw.
    gui_update_frame_state(gui);
    if (gui->ui_state != drawn) gui_want_frames(gui);
    gui_frame_draw(gui);
    gui_frame_present(gui);
    frames_drawn.fetch_add(1);
}

void frame_loop(gui_state* gui) {
    while (gui->is_running) {
        gui->fps.ms_per_frame = gui->is_window_active ? 8 : 33;
        uint64_t now = get_ticks_ms();
        uint64_t due = gui->fps.last_frame_ms + gui->fps.ms_per_frame;
        // After a lost X connection main ends the program; until then only its messages are taken.
        long wait = gui_window_display_lost(gui) ? 33 : due > now ? long(due - now) : 0;
        // Nothing to draw: the thread sleeps until main sends, the X server has an event for it or
        // a call is posted (no frame pacing while nothing is seen). Shown, it sleeps likewise until
        // its next frame is due (the pacing stays the highest rate: input that comes earlier waits
        // for it).
        bool sleeps = gui_window_may_wait(gui);
        if (sleeps && gui_window_may_sleep(gui)) {
            wait = -1;
        } else if (sleeps && gui->is_gl_initialized) {
            // At least once a second: the capture devices are looked at every turn.
            uint64_t at = std::max(due, gui_frame_due_at(gui, now));
            wait = at > now ? long(std::min<uint64_t>(at - now, GUI_IDLE_REDRAW_MS)) : 0;
        } else {
            sleeps = false;
        }
        // A capture reading the controllers looks at them at least every 8 ms.
        if (gui->keybind_pads.running) wait = wait < 0 ? 8L : std::min(wait, 8L);
        zmq_pollitem_t items[3] = {{gui->zmq_internal_ipc_socket, 0, ZMQ_POLLIN, 0},
                                   {nullptr, gui_window_wake_fd(), ZMQ_POLLIN, 0},
                                   {nullptr, gui_window_x_fd(gui), ZMQ_POLLIN, 0}};
        int item_count = sleeps ? 3 : 1;
        // Asked to stop while the wake-up was made ready: no wait.
        if (control.stop.load()) wait = 0;
        int rc = zmq_poll(items, item_count, wait);
        loop_turns.fetch_add(1);
        gui_window_wake_consume();
        if (rc < 0) {
            w_log_printf(W_LOG_POS_FMT "ERR: zmq_poll failed (%d, %s): the window closes after this frame\n", W_LOG_POS,
                         zmq_errno(), zmq_strerror(zmq_errno()));
            gui->is_running = false;
        } else {
            if (items[0].revents & ZMQ_POLLIN) recv_all_internal(gui);
        }
        gui_window_pump(gui);
        keybind_poll_controllers(gui);
        gui_follow_device_changes(gui);
        if (gui->quit_requested) {
            // Closing the window ends the program: main stops this thread in its shutdown.
            gui->quit_requested = false;
            SDL_HideWindow(gui->window);
            morvane_ipc_message_t quit = external(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
            ipc_write_external(gui, &quit);
        }
        // Asked to stop: no further frame, so that the program's shutdown waits for little.
        if (control.stop.load()) break;
        if (gui_window_display_lost(gui)) continue;
        if (gui->is_running && fps_limiter_poll(&gui->fps, get_ticks_ms()) != 0) continue;
        frame(gui);
    }
}

void gui_thread(gui_state* gui, void* zmq_ctx) {
    gui->is_running = true;
    gui->zmq_ctx = zmq_ctx;
    zmq_init(gui, zmq_ctx);
    morvane_ipc_internal_message_t full = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    full.which_message = MORVANE_IPC_INTERNAL_MESSAGE_REQUEST_FULL_STATE_TAG;
    ipc_write(gui, &full);

    morvane_settings_t* defaults = settings_v3_new_defaults_v11();
    set_settings(gui, defaults);
    settings_v3_free(defaults);
    gui->updater_percent = 100;

    // A stop that comes while the video starts spares the window's creation (the end waits for
    // the set-up's call under way).
    if (!gui_window_create(gui, gui->options.minimized, &control.stop)) {
        // No display: main goes on without a window (and the engine stays enabled).
        if (!control.stop.load()) w_log_printf(W_LOG_POS_FMT "ERR: no settings window\n", W_LOG_POS);
        thread_end(gui);
        return;
    }
    log_displays();
    load_icons(gui);
    if (control.stop.load()) {  // the program ends while the window starts: nothing more to build
        thread_end(gui);
        return;
    }
    if (!gui->options.no_tray) {
        tray_config = {TRAY_ICON_IMAGE, &tray_images[IDI_STATE_INACTIVE - IDI_MAIN], "Morvane", nullptr, tray_menu,
                       gui_tray_dispatch, gui_tray_host_changed};
        gui->has_tray = tray_icon_create(&tray_config) == 0;
    }
    // A window that starts hidden sets OpenGL up when it is first shown (its context and the
    // software renderer behind it take some 100 MiB).
    if (!gui->options.minimized) {
        if (!gui_gl_init(gui)) stop_without_opengl(gui);
        else gui->gl_was_set_up = true;
    }
    set_window_active(gui, SDL_GetKeyboardFocus() == gui->window);
    gui_feedback_attach();
    frame_loop(gui);
    thread_end(gui);
}

void thread_main(gui_state* gui, void* zmq_ctx) {
    // GLX follows the null replies of a connection lost while the window is set up or drawn
    // and faults: the thread then stops for good, as in Xlib, and main leaves it behind.
    platform_x11_park_on_fault(true);
    gui_thread(gui, zmq_ctx);
    platform_x11_park_on_fault(false);
    // SDL keeps data per thread (its error text) that only goes with its own threads' end.
    SDL_TLSCleanup();
    std::lock_guard<std::mutex> lock(control.mutex);
    control.finished = true;
    control.cv.notify_all();
}

}  // namespace

void gui_set_world(const gui_world* w) { world = w ? *w : k_default_world; }
const gui_world& gui_get_world(void) { return world; }

const char* gui_web_site(void) {
    static const std::string site = std::string("https://") + MORVANE_WEB_SITE;
    return MORVANE_WEB_SITE[0] != '\0' ? site.c_str() : nullptr;
}

gui_state* gui_self(void) { return self_state.load(); }

uint64_t gui_frames_drawn(void) { return frames_drawn.load(); }

uint64_t gui_loop_turns(void) { return loop_turns.load(); }

void gui_spawn(void* zmq_ctx) {
    std::lock_guard<std::mutex> lock(control.mutex);
    if (control.started) {
        w_log_printf(W_LOG_POS_FMT "ERR: the window thread runs already\n", W_LOG_POS);
        return;
    }
    frames_drawn.store(0);
    loop_turns.store(0);
    const cli_args* args = cli_args_get();
    auto* gui = new gui_state{};
    gui->options = {args->minimized != 0, args->no_tray != 0, args->force_update != 0, args->sfx_volume_in_db != 0,
                    args->is_admin != 0, args->bind_xinput != 0, args->debug_ipc != 0};
    gui->state_icon = GUI_STATE_ICON_none;
    gui->hooks.keybind_key = handle_keybind_key;
    gui->hooks.devices_changed = gui_devices_init;
    gui->hooks.select_trigger_clear = gui_select_trigger_clear;
    self_state = gui;
    control.started = true;
    control.finished = false;
    control.stop = false;
    gui_window_running.store(1);  // automatic switching follows the window's rule from now on
    control.thread = std::thread(thread_main, gui, zmq_ctx);
    platform_thread_name(control.thread, "window");
}

void gui_kill(void) {
    std::unique_lock<std::mutex> lock(control.mutex);
    if (!control.started || control.left_behind) return;
    control.stop = true;
    gui_window_wake();  // a hidden window sleeps until something wakes it
    uint64_t start = get_ticks_ms();
    bool warned = false;
    while (!control.cv.wait_for(lock, std::chrono::milliseconds(50), [] { return control.finished; })) {
        if (platform_x11_thread_parked(control.thread.native_handle())) {
            // Stopped in Xlib for good after its X connection was lost: it keeps its state, and
            // the process ends without it.
            w_log_printf(W_LOG_POS_FMT "WARN: the window thread lost its X connection: it is left behind\n", W_LOG_POS);
            control.thread.detach();
            control.left_behind = true;
            return;
        }
        if (!warned && get_ticks_ms() - start >= 1000) {
            w_log_printf(W_LOG_POS_FMT "WARN: the window thread has not ended after 1000 ms; waiting for its frame\n",
                         W_LOG_POS);
            warned = true;
        }
    }
    lock.unlock();
    control.thread.join();
    lock.lock();
    delete self_state.exchange(nullptr);
    control.started = false;
}

bool gui_running(void) {
    std::lock_guard<std::mutex> lock(control.mutex);
    return control.started && !control.finished;
}

// ---- Messages -----------------------------------------------------------------------------------

void ipc_write(gui_state* gui, const morvane_ipc_internal_message_t* msg) {
    if (!gui->zmq_internal_ipc_socket) return;
    const char* errmsg = nullptr;
    if (!ipc_internal_message_encode(msg, &send_buffer, &errmsg)) {
        w_log_printf(W_LOG_POS_FMT "pb_encode failed, errmsg: %s\n", W_LOG_POS, errmsg ? errmsg : "(none)");
        return;
    }
    if (send_buffer.size == 0) w_assert_msg("error: empty message");
    ZMQ_SEND_LOGGED(gui->zmq_internal_ipc_socket, send_buffer.data, send_buffer.size, 0);
}

void ipc_write_external(gui_state* gui, const morvane_ipc_message_t* msg) {
    morvane_ipc_internal_message_t m = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG;
    m.message.external_message = *msg;
    ipc_write(gui, &m);
}

void gui_send_settings(gui_state* gui) {
    if (!gui->settings) return;
    morvane_ipc_message_t m = external(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
    m.message.request_update_settings.has_settings = true;
    // The message only borrows the copy for the encoding (the record is copied shallowly).
    m.message.request_update_settings.settings = *gui->settings;
    ipc_write_external(gui, &m);
}

void set_settings(gui_state* gui, const morvane_settings_t* settings) {
    if (gui->has_settings && settings_v3_equal(settings, gui->settings)) return;
    w_log_printf(W_LOG_POS_FMT "got new settings\n", W_LOG_POS);
    gui->has_settings = true;
    morvane_settings_t* copy = settings_v3_clone(settings);
    settings_v3_free(gui->settings);
    gui->settings = copy;
    snprintf(gui->ipc_addr_text, sizeof gui->ipc_addr_text, "%s", settings_v3_get_ipc_addr(copy));
    size_t n = key_group_count(copy);
    gui->toggle_mute_states.resize(n, 0);
    gui->key_group_state_change_ticks.resize(n, 0);
    gui->key_group_states.resize(n, MORVANE_KEY_GROUP_STATE_INACTIVE);
    gui_devices_init(gui);
}

void gui_devices_init(gui_state* gui) {
    if (!gui->settings) return;
    const morvane_profile_settings_t& ps = settings_v3_get_current_profile(gui->settings)->settings;
    std::vector<devices_list_entry>* list = world.list_devices();
    gui_device_choice choice = gui_devices_choose(list, ps.device_name, ps.device_uuid);
    world.free_devices(list);
    w_log_printf(W_LOG_POS_FMT "self.device_index %d\n", W_LOG_POS, choice.device_index);
    w_log_printf(W_LOG_POS_FMT "self.devices.current_device_exists %d\n", W_LOG_POS, choice.current_device_exists);
    morvane_ipc_message_t m = external(MORVANE_IPC_MESSAGE_REQUEST_SELECT_CAPTURE_DEVICE_TAG);
    m.message.request_select_capture_device.device_uuid = const_cast<char*>(gui_devices_selected_uuid(choice));
    ipc_write_external(gui, &m);
    gui->devices = std::move(choice.entries);
    gui->current_device_exists = choice.current_device_exists;
    gui->device_index = choice.device_index;
}

void gui_follow_device_changes(gui_state* gui) {
    if (!world.device_changes) return;
    uint64_t changes = world.device_changes();
    if (changes == gui->device_changes_seen) return;
    gui->device_changes_seen = changes;
    gui_devices_init(gui);
    gui_want_frames(gui);
}

void gui_want_frames(gui_state* gui) { gui->frames_pending = GUI_FRAMES_AFTER_CHANGE; }

namespace {

gui_redraw_inputs redraw_inputs(gui_state* gui, uint64_t now) {
    bool bars_running = false;  // a release delay or tap window runs down in the state bars
    for (uint32_t state : gui->key_group_states) {
        bars_running = bars_running || state == MORVANE_KEY_GROUP_STATE_ACTIVE_RELEASE_DELAY ||
                       state == MORVANE_KEY_GROUP_STATE_ACTIVE_TAP_ACTIVATION_WINDOW;
    }
    uint64_t wake_at = 0;
    auto wake = [&](uint64_t at) {
        if (at > gui->last_drawn_ms && (wake_at == 0 || at < wake_at)) wake_at = at;
    };
    for (const gui_notification& n : gui->notifications) wake(n.until_tick + 1);
    wake(gui->keybind_end_tick);
    // Held keys: the Overview's active input, the Hotkeys view's held bindings, a capture.
    bool live = (gui->gui_view == GUI_VIEW_overview && gui->settings && gui->settings->show_active_input) ||
                gui->gui_view == GUI_VIEW_hotkeys || gui->is_keybind_active;
    return gui_redraw_inputs{now,
                             gui->last_drawn_ms,
                             gui->frames_pending,
                             bars_running || gui->update_success_tick != 0 || imgui_impl_input_pending(),
                             live,
                             gui_level_step(gui->current_value) != gui->drawn_level_step,
                             wake_at,
                             gui->gui_view == GUI_VIEW_afk_auto_mute || gui->gui_view == GUI_VIEW_mic_inactivity_alert};
}

}  // namespace

bool gui_frame_due(gui_state* gui) { return gui_redraw_due(redraw_inputs(gui, gui->now)); }

uint64_t gui_frame_due_at(gui_state* gui, uint64_t now) { return gui_redraw_at(redraw_inputs(gui, now)); }

void select_default_device(gui_state* gui) {
    morvane_profile_settings_t& ps = settings_v3_get_current_profile(gui->settings)->settings;
    char* id = world.default_device_id();
    int index = -1;
    if (!id) {
        w_log_printf(W_LOG_POS_FMT "no default device guid\n", W_LOG_POS);
    } else {
        w_log_printf(W_LOG_POS_FMT "default device guid: %s\n", W_LOG_POS, id);
        for (size_t i = 0; i < gui->devices.size(); ++i) {
            if (gui->devices[i].uuid == id) {
                w_log_printf(W_LOG_POS_FMT "found at index %zu\n", W_LOG_POS, i);
                index = int(i);
                break;
            }
        }
        if (index < 0) w_log_printf(W_LOG_POS_FMT "not found\n", W_LOG_POS);
    }
    xfree(id);
    if (index >= 0 && size_t(index) < gui->devices.size()) {
        const gui_device_entry& e = gui->devices[size_t(index)];
        w_log_printf(W_LOG_POS_FMT "device not set --> use default: %s (%s)\n", W_LOG_POS, e.name.c_str(),
                     e.uuid.c_str());
        xfree(ps.device_name);
        xfree(ps.device_uuid);
        ps.device_name = xstrdup(e.name.c_str());
        ps.device_uuid = xstrdup(e.uuid.c_str());
        gui->device_index = index;
        morvane_ipc_internal_message_t m = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
        m.which_message = MORVANE_IPC_INTERNAL_MESSAGE_SELECT_CAPTURE_DEVICE_TAG;
        if (index > 0) {
            m.message.select_capture_device.device_name = const_cast<char*>(e.name.c_str());
            m.message.select_capture_device.device_uuid = const_cast<char*>(e.uuid.c_str());
        }
        ipc_write(gui, &m);
        gui->default_device_selected = true;
    } else {
        w_log_printf(W_LOG_POS_FMT "no default device to select (index %d)\n", W_LOG_POS, index);
        gui->default_device_selected = false;
    }
    ps.activation_mode = MORVANE_ACTIVATION_MODE_MANUAL;
    ps.use_deact_threshold = false;
    gui_send_settings(gui);
    gui->first_time_setup_return_view = gui->gui_view == GUI_VIEW_first_time_setup ? 0 : gui->gui_view;
    gui->gui_view = GUI_VIEW_first_time_setup;
    gui->first_time_setup_step = 0;
    world.first_time_setup_started();
}

namespace {

void on_activity_state_changed(gui_state* gui, const morvane_ipc_message_activity_state_changed_t& m) {
    // Only the groups of the window's own profile are kept: a message for more groups (or for
    // fewer, as after the window added a group) never indexes past the window's arrays.
    size_t n = gui->key_group_states.size();
    uint64_t t = n > 0 ? get_ticks_ms() : 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t state = i < m.key_group_states_count ? uint32_t(m.key_group_states[i]) : uint32_t(MORVANE_KEY_GROUP_STATE_INACTIVE);
        if (state != gui->key_group_states[i]) gui->key_group_state_change_ticks[i] = t;
        gui->key_group_states[i] = state;
    }
    gui->aggregate_state = uint32_t(m.aggregate_state);
}

}  // namespace

void gui_handle_internal_message(gui_state* gui, const morvane_ipc_internal_message_t* msg) {
    // What main tells changes what is shown; the level is drawn when it moved (gui_frame_due).
    bool level = msg->which_message == MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG &&
                 msg->message.external_message.which_message == MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG;
    if (!level) gui_want_frames(gui);
    switch (msg->which_message) {
        case MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG: break;
        case MORVANE_IPC_INTERNAL_MESSAGE_JOY_BUTTON_TAG:
            if (gui->is_keybind_active) handle_keybind_joy_button(gui, &msg->message.joy_button);
            return;
        case MORVANE_IPC_INTERNAL_MESSAGE_JOY_POV_TAG:
            if (gui->is_keybind_active) handle_keybind_joy_pov(gui, &msg->message.joy_pov);
            return;
        default: return;
    }
    const morvane_ipc_message_t& m = msg->message.external_message;
    switch (m.which_message) {
        case MORVANE_IPC_MESSAGE_ACTIVITY_STATE_CHANGED_TAG:
            on_activity_state_changed(gui, m.message.activity_state_changed);
            break;
        case MORVANE_IPC_MESSAGE_GLOBAL_MUTE_CHANGED_TAG:
            gui->is_muted = m.message.global_mute_changed.is_muted;
            gui->is_muted_received = true;
            break;
        case MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG:
            if (m.message.settings_changed.has_settings) set_settings(gui, &m.message.settings_changed.settings);
            break;
        case MORVANE_IPC_MESSAGE_DORVIK_CONNECTED_TAG: gui->is_dorvik_connected = true; break;
        case MORVANE_IPC_MESSAGE_DORVIK_DISCONNECTED_TAG: gui->is_dorvik_connected = false; break;
        case MORVANE_IPC_MESSAGE_UPDATER_STATE_CHANGED_TAG: {
            const auto& u = m.message.updater_state_changed;
            gui->updater_percent = u.percent;
            gui->updater_state = uint32_t(u.state);
            gui->updater_text = u.text ? u.text : "";
            gui->update_success_tick = u.state == MORVANE_UPDATER_STATE_UPDATE_SUCCESS ? get_ticks_ms() : 0;
            break;
        }
        case MORVANE_IPC_MESSAGE_UPDATE_CHECK_FINISHED_TAG: {
            const auto& r = m.message.update_check_finished;
            gui->has_update_check_result = true;
            gui->update_check_result = {r.is_newer, r.version ? r.version : "", r.archive_url ? r.archive_url : "",
                                        r.signature_url ? r.signature_url : ""};
            break;
        }
        case MORVANE_IPC_MESSAGE_UPDATE_CHECK_FAILED_TAG:
            gui->has_update_check_result = false;
            gui->update_check_result = {};
            break;
        case MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG:
            gui->current_value = m.message.current_value_changed.current_value;
            break;
        case MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG:
            gui->is_first_start = m.message.server_hello.is_first_start;
            if (!gui->server_hello_received) {
                gui->server_hello_received = true;
                w_log_printf(W_LOG_POS_FMT "server_hello (is_first_start: %d)\n", W_LOG_POS, gui->is_first_start);
                if (gui->is_first_start) select_default_device(gui);
            }
            break;
        case MORVANE_IPC_MESSAGE_TOGGLE_MUTE_CHANGED_TAG: {
            uint32_t i = m.message.toggle_mute_changed.key_group_index;
            if (i < gui->toggle_mute_states.size()) gui->toggle_mute_states[i] = m.message.toggle_mute_changed.toggle_mute;
            break;
        }
        case MORVANE_IPC_MESSAGE_FAKER_INPUT_AVAILABLE_TAG:
            gui->is_faker_input_available = m.message.faker_input_available.is_available;
            break;
        case MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG: gui_window_show(gui); break;
        default: break;
    }
}

// ---- Per frame ----------------------------------------------------------------------------------

void gui_apply_state_icon(gui_state* gui) {
    // Until main's full state has arrived the window keeps the program's icon, so that the first
    // state shown is main's, not the window's defaults. The full state begins with server_hello
    // and carries the mute state after the activity state; the server_hello that main
    // broadcasts at the end of its start-up comes alone, before it.
    if (!gui->server_hello_received || !gui->is_muted_received) return;
    uint32_t icon = gui_state_icon_for(gui->is_muted, gui->aggregate_state, gui->toggle_mute_states);
    if (icon == gui->state_icon) return;
    gui->state_icon = icon;
    const gui_state_icon_info& info = gui_state_icon_info_of(icon);
    if (gui->window) gui_window_set_icon(gui, info.icon);
    if (info.badge != gui->taskbar_badge) {
        gui->taskbar_badge = info.badge;
        w_log_printf(W_LOG_POS_FMT "state icon: %s\n", W_LOG_POS, info.description);
    }
    if (gui->has_tray) {
        tray_config.icon = &tray_images[info.icon - IDI_MAIN];
        tray_icon_update(&tray_config);
    }
}

void gui_update_frame_state(gui_state* gui) {
    gui->ui_state = gui_ui_state_for(gui->server_hello_received, gui->updater_state);
    gui_gate_inputs in{gui->ui_state,
                       gui->is_keybind_active,
                       gui->sound_modal.open,
                       gui->is_window_active,
                       gui->is_text_edit_active,
                       gui->gui_view,
                       gui->settings && gui->settings->auto_profile_switch};
    gui_app_enabled.store(gui_app_enabled_for(in) ? 1 : 0);
    gui_auto_profile_switch_allowed.store(gui_auto_switch_allowed_for(in) ? 1 : 0);
}

void gui_open_url(gui_state* gui, const char* path, const char* source) {
    const char* site = gui_web_site();
    if (!site) {
        w_log_printf(W_LOG_POS_FMT "no web site in this build (MORVANE_WEB_SITE): %s not opened\n", W_LOG_POS, path);
        return;
    }
    std::string address = std::string(site) + path;
    const morvane_settings_t* s = gui->settings;
    std::string url = gui_url_build(address.c_str(), source, s ? s->client_id.bytes : nullptr, s ? s->client_id.size : 0);
    world.open_url(url.c_str());
}

void gui_tray_show_clicked(tray_menu_entry*) {
    if (gui_state* gui = gui_self()) gui_window_show(gui);
}

void gui_tray_exit_clicked(tray_menu_entry*) {
    gui_state* gui = gui_self();
    if (!gui) return;
    morvane_ipc_message_t quit = external(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    ipc_write_external(gui, &quit);
}

void gui_notify(gui_state* gui, uint64_t kind, const char* text) {
    gui->notifications.push_back({kind, text ? text : "", get_ticks_ms() + 5000});
}
