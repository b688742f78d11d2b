#include "engine/hook_thread.h"

#include <poll.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/hooks.h"
#include "engine/keys.h"
#include "engine/ric.h"
#include "engine/thread_priority.h"
#include "foundation/cli_args.h"
#include "foundation/crashpad_impl.h"
#include "foundation/key_names.h"
#include "foundation/settings_v3.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "platform/async_key_state.h"
#include "platform/synthetic_input.h"
#include "platform/wakeup.h"
#include "platform/x11_keymap.h"
#include "platform/x11_setup.h"
#include "platform/xi2_grab.h"
#include "platform/xi2_input.h"
#include "platform/thread_name.h"

namespace {

constexpr int k_housekeeping_ms = 100;
constexpr uint64_t k_reconnect_ms = 1000;
constexpr int32_t k_ric_batch = 64;
constexpr size_t k_grab_batch = 64;
constexpr int k_rt_priority = 10;       // low among real-time threads
constexpr int k_grab_rt_priority = 11;  // just above this thread: the user's keys wait on the grab
constexpr int k_raised_nice = -10;      // where real-time is not granted

struct hook_thread_state {
    hook_thread_options options;
    void* zmq_ctx = nullptr;
    std::thread thread;
    bool running = false;

    // Ready and ended, with the spawner's and killer's waits.
    std::mutex life_lock;
    std::condition_variable life;
    bool ready = false;
    bool ended = false;

    // Wake-ups and the settings queue, shared with the calling threads.
    int terminate = -1;
    int wake = -1;
    std::atomic<bool> ending{false};  // the program has begun to end
    std::mutex queue_lock;
    std::deque<morvane_settings_t*> queue;

    // The thread's own.
    void* socket = nullptr;
    xi2_input* input = nullptr;
    uint64_t input_retry_ms = 0;
    xi2_grab* grab = nullptr;
    ric_channel ric = {};
    bool keyboard_hooked = false;
    bool mouse_hooked = false;
    std::vector<xi2_grab_key> plan;
    uint32_t grabs_placed = 0;  // the grab's placements logged so far
    std::vector<xi2_event> events;
    bool releases_sent = false;
};
hook_thread_state self;

// The raw-input child raises itself where its limits allow; where not, the desktop's service may
// (asked for by this process: the child links nothing for the bus).
void raise_child(pid_t pid) { thread_priority_request_child("raw input child", pid, RIC_CHILD_NICE); }

// The grab thread decides on the user's keys as this one does: the same request, as it starts and
// before it ends.
void grab_thread_life(void*, bool start) {
    if (start) thread_priority_request_self("grab", THREAD_PRIORITY_REALTIME, k_grab_rt_priority, k_raised_nice);
    else thread_priority_forget_self();
}

// Releases of every key the settings could hold that synthetic input holds, so that a key left
// held by a crashed earlier run, or by this one, is freed. A key the user holds is left alone: X
// keeps one down bit per key, so a release from us would let the user's key up too; it goes up
// when the user lets go. The grab looks at both again as it releases (a press may come between).
// At the start, the engine may already hold a key for speech (it gets its settings on its own):
// that key is its own to let go, and releasing it here would make the window see it flap.
void send_releases(const morvane_settings_t* settings, bool leave_the_engines) {
    uint16_t keys[HOOKS_GRAB_PLAN_MAX];
    size_t n = hooks_releasable_keys(settings, keys, HOOKS_GRAB_PLAN_MAX);
    if (n == 0 || !self.grab) return;
    size_t kept = 0, engines = 0;
    for (size_t i = 0; i < n; i++) {
        if (async_key_state_is_physically_down(keys[i])) continue;
        if (leave_the_engines && keys_output_holds(keys[i])) {
            engines++;
            continue;
        }
        keys[kept++] = keys[i];
    }
    if (kept + engines < n)
        w_log_printf(W_LOG_POS_FMT "%zu keys held by the user --> left to the user\n", W_LOG_POS, n - kept - engines);
    if (engines > 0) w_log_printf(W_LOG_POS_FMT "%zu keys held by the engine --> left to the engine\n", W_LOG_POS, engines);
    if (kept == 0) return;
    xi2_grab_release_keys(self.grab, keys, kept);
    w_log_printf(W_LOG_POS_FMT "%zu keys the settings could hold --> released where synthetic input holds them\n",
                 W_LOG_POS, kept);
}

// A hold that began before the start (or before a new connection) is the user's like any other:
// the engine hears of it as the press it would have heard then.
void publish_held_keys(uint64_t now) {
    if (!self.input || !hooks_settings()) return;
    _XDisplay* dpy = xi2_input_display(self.input);
    size_t n = 0;
    for (unsigned kc = 8; self.keyboard_hooked && kc < 256; kc++) {
        uint16_t vk = 0;
        bool ext = false;
        if (!async_key_state_keycode_physically_down(kc) || !x11_keymap_keycode_to_vk(dpy, kc, &vk, &ext) || vk == 0)
            continue;
        hooks_input in = {vk, 1, 1, 0, HOOKS_PASSED};
        hooks_on_vk(&in, now);
        n++;
    }
    // Of the mouse, the buttons the hooks see: the middle and the two extra ones.
    for (uint16_t vk = 4; self.mouse_hooked && vk <= 6; vk++) {
        if (!async_key_state_is_physically_down(vk)) continue;
        hooks_input in = {vk, 1, 1, 0, HOOKS_PASSED};
        hooks_on_vk(&in, now);
        n++;
    }
    if (n > 0) w_log_printf(W_LOG_POS_FMT "%zu keys held by the user at the start --> engine told\n", W_LOG_POS, n);
}

// ---- Raw events and the key state ----------------------------------------------------------

void resync_key_state(void) {
    char keys[32];
    uint32_t buttons = 0;
    async_key_state_map map;
    _XDisplay* dpy = xi2_input_display(self.input);
    async_key_state_map_from_display(dpy, &map);
    if (!xi2_input_query_state(self.input, keys, &buttons)) return;
    async_key_state_feed_begin(keys, buttons, &map);
    // And what of it the user holds: raw events tell only of transitions to come.
    char physical[32];
    uint32_t physical_buttons = 0;
    if (!xi2_query_physical_state(dpy, physical, &physical_buttons)) return;
    for (unsigned kc = 1; kc < 256; kc++) async_key_state_feed_physical_key(kc, (physical[kc / 8] >> (kc % 8)) & 1);
    for (unsigned b = 1; b < 32; b++) async_key_state_feed_physical_button(b, (physical_buttons >> b) & 1);
}

void open_input(uint64_t now) {
    int err = 0;
    self.input = xi2_input_open(self.options.display, &err);
    if (!self.input) {
        self.input_retry_ms = now + k_reconnect_ms;
        return;
    }
    xi2_input_report_master(self.input, true);
    // Raw events first, then the snapshot: a transition in between is applied on top of it.
    if (!xi2_input_select_raw(self.input, true)) {
        w_log_printf(W_LOG_POS_FMT "ERR: XISelectEvents failed\n", W_LOG_POS);
        xi2_input_close(self.input);
        self.input = nullptr;
        self.input_retry_ms = now + k_reconnect_ms;
        return;
    }
    resync_key_state();
}

void close_input(void) {
    async_key_state_feed_end();
    xi2_input_close(self.input);
    self.input = nullptr;
}

void on_raw_event(const xi2_event& e, uint64_t now) {
    const bool button = e.type == XI2_EVENT_BUTTON;
    // The user's transition is published before the master's copy of it reaches the key state
    // (the slave's and the master's raw events may come in either order).
    if (!e.synthetic) {
        if (button) async_key_state_feed_physical_button(e.detail, e.down != 0);
        else async_key_state_feed_physical_key(e.detail, e.down != 0);
    }
    // The master's copy: the system-wide state, in the order the master applied it. Synthetic
    // input's own transition is put there at once, before it is published: the engine step its
    // event wakes reads the key there (that is how an inactive group finds another program's
    // press and lets it up), and the master's copy often comes in a later read, after that step.
    // The master applies every transition of its XTEST slave in the order they come (one down
    // bit per key or button, set and cleared by any source), so its copy sets the same bit again.
    if (e.master || e.synthetic) {
        if (button) async_key_state_feed_button(e.detail, e.down != 0);
        else async_key_state_feed_key(e.detail, e.down != 0);
        if (e.master) return;
    }
    if (!hooks_settings()) return;
    if (button ? !self.mouse_hooked : !self.keyboard_hooked) return;
    if (e.synthetic && self.grab && xi2_grab_claim_echo(self.grab, button, e.detail, e.down != 0)) return;
    if (self.grab && xi2_grab_covers(self.grab, button, e.detail, e.synthetic != 0, e.down != 0, e.time)) return;
    // The hooks see keys, and of the mouse the middle and the two extra buttons.
    if (e.vk == 0 || (button && (e.vk < 4 || e.vk > 6))) return;
    hooks_input in = {};
    in.key = e.vk;
    in.down = e.down;
    in.physical = e.synthetic ? 0 : 1;
    in.own_injected = e.synthetic && synthetic_input_claim_own(button ? SYNTHETIC_INPUT_MOUSE_BUTTON : SYNTHETIC_INPUT_KEY,
                                                               e.detail, e.down != 0);
    in.outcome = HOOKS_PASSED;
    hooks_on_vk(&in, now);
}

void read_input(uint64_t now) {
    self.events.clear();
    xi2_input_read(self.input, &self.events);
    for (const xi2_event& e : self.events) {
        if (e.type == XI2_EVENT_KEYMAP) {
            async_key_state_map map;
            async_key_state_map_from_display(xi2_input_display(self.input), &map);
            async_key_state_feed_map(&map);
        } else if (e.type == XI2_EVENT_KEY || e.type == XI2_EVENT_BUTTON) {
            on_raw_event(e, now);
        }
    }
    if (xi2_input_lost(self.input)) {
        w_log_printf(W_LOG_POS_FMT "WARN: X connection of the raw events lost --> reconnect\n", W_LOG_POS);
        close_input();
        self.input_retry_ms = now + k_reconnect_ms;
    }
}

// Everything the server has seen so far, read: a key the user pressed a moment ago counts as held.
void catch_up_input(uint64_t now) {
    if (!self.input) return;
    xi2_input_sync(self.input);
    read_input(now);
}

// ---- Grabs ---------------------------------------------------------------------------------

void read_grab_events(uint64_t now) {
    size_t placed_keys = 0;
    uint32_t placed = xi2_grab_placed(self.grab, &placed_keys);
    if (placed != self.grabs_placed) {
        self.grabs_placed = placed;
        w_log_printf(W_LOG_POS_FMT "grabs in place: %zu keys\n", W_LOG_POS, placed_keys);
    }
    xi2_grab_event events[k_grab_batch];
    size_t n = 0;
    while ((n = xi2_grab_take(self.grab, events, k_grab_batch)) > 0) {
        for (size_t i = 0; i < n; i++) {
            const xi2_grab_event& g = events[i];
            if (g.vk != 0 && hooks_settings()) {
                hooks_input in = {};
                in.key = g.vk;
                in.down = g.down;
                in.physical = g.synthetic ? 0 : 1;
                in.own_injected = g.synthetic && synthetic_input_claim_own(
                    g.button ? SYNTHETIC_INPUT_MOUSE_BUTTON : SYNTHETIC_INPUT_KEY, g.detail, g.down != 0);
                in.outcome = g.outcome == XI2_GRAB_HELD_BACK ? HOOKS_HELD_BACK
                             : g.outcome == XI2_GRAB_PASSED  ? HOOKS_PASSED
                                                             : HOOKS_SWALLOWED;
                hooks_on_vk(&in, now);
            }
        }
    }
}

// Grabs follow the settings, the enable flag and whether the voice monitor can release keys.
void update_grabs(uint64_t now) {
    if (!self.grab) return;
    xi2_grab_key plan[HOOKS_GRAB_PLAN_MAX];
    size_t n = hooks_grab_plan(now, plan, HOOKS_GRAB_PLAN_MAX);
    std::vector<xi2_grab_key> wanted;
    for (size_t i = 0; i < n; i++) {
        bool button = x11_keymap_vk_is_mouse_button(plan[i].vk);
        if (button ? self.mouse_hooked : self.keyboard_hooked) wanted.push_back(plan[i]);
    }
    bool same = wanted.size() == self.plan.size();
    for (size_t i = 0; same && i < wanted.size(); i++)
        same = wanted[i].vk == self.plan[i].vk && wanted[i].mode == self.plan[i].mode;
    if (!same) {
        self.plan = wanted;
        xi2_grab_set_plan(self.grab, wanted.data(), wanted.size());
        w_log_printf(W_LOG_POS_FMT "grabs: %zu keys\n", W_LOG_POS, wanted.size());
    }
    // Keys held back at a blocked release wait for the voice monitor; gone, it never will.
    if (!hooks_engine_can_release(now) && xi2_grab_held_count(self.grab) > 0) {
        w_log_printf(W_LOG_POS_FMT "WARN: no engine to release held keys --> release\n", W_LOG_POS);
        xi2_grab_release_held(self.grab);
    }
    uint16_t refused[16];
    size_t r = 0;
    while ((r = xi2_grab_take_refused(self.grab, refused, 16)) > 0) {
        for (size_t i = 0; i < r; i++) {
            w_log_printf(W_LOG_POS_FMT "WARN: grab of %s refused (another program holds it) --> observed only\n",
                         W_LOG_POS, key_names_vk_to_name(refused[i]));
        }
    }
}

// ---- Settings --------------------------------------------------------------------------------

void set_raw_input(void) {
    bool wanted = hooks_raw_input_wanted();
    // A failed write is logged by the channel and tried again at the next settings.
    if (self.options.raw_input_child) ric_set_raw_input(&self.ric, wanted);
}

void on_settings(morvane_settings_t* settings) {
    on_configure_settings(settings);
    const cli_args* args = cli_args_get();
    bool have = hooks_settings() != nullptr;
    bool first = have && !self.releases_sent;
    if (first) {
        catch_up_input(get_ticks_ms());
        send_releases(hooks_settings(), true);
        self.releases_sent = true;
    }
    bool keyboard = have && args->keyboard_hook;
    bool mouse = have && args->mouse_hook;
    if (keyboard != self.keyboard_hooked) {
        self.keyboard_hooked = keyboard;
        w_log_printf(keyboard ? W_LOG_POS_FMT "keyboard hooked\n" : W_LOG_POS_FMT "keyboard unhooked\n", W_LOG_POS);
    }
    if (mouse != self.mouse_hooked) {
        self.mouse_hooked = mouse;
        w_log_printf(mouse ? W_LOG_POS_FMT "mouse hooked\n" : W_LOG_POS_FMT "mouse unhooked\n", W_LOG_POS);
    }
    if (first) publish_held_keys(get_ticks_ms());
    set_raw_input();
}

void drain_queue(void) {
    std::deque<morvane_settings_t*> got;
    {
        std::lock_guard<std::mutex> l(self.queue_lock);
        got.swap(self.queue);
    }
    for (morvane_settings_t* s : got) on_settings(s);
}

// ---- Raw-input child -------------------------------------------------------------------------

void read_ric(void) {
    ric_record records[k_ric_batch];
    int32_t n = 0;
    while ((n = ric_read(&self.ric, records, k_ric_batch)) > 0) {
        for (int32_t i = 0; i < n; i++) {
            uint64_t device = 0;
            uint32_t key = 0;
            uint8_t down = 0;
            if (ric_record_key(&records[i], &device, &key, &down)) set_raw_key_state(device, key, down);
        }
    }
}

// The child's restart: none once the program ends; after a child that had no display, only while
// this thread's own connection to the display is usable (at a logout the whole display has gone,
// and a new child would find none).
void update_ric_plan(void) {
    if (self.ending.load()) ric_stop_restarts(&self.ric);
    if (ric_waits_for_display(&self.ric))
        ric_set_display_usable(&self.ric, self.input && platform_x11_display_usable(xi2_input_display(self.input)));
}

// ---- The thread ------------------------------------------------------------------------------

void shut_down(void) {
    w_log_printf(W_LOG_POS_FMT "got terminate signal\n", W_LOG_POS);
    w_log_printf(W_LOG_POS_FMT "exiting\n", W_LOG_POS);
    // Grabs go, and with them every key held back through them and every key the settings
    // could hold, but those the user holds.
    catch_up_input(get_ticks_ms());
    if (hooks_settings()) send_releases(hooks_settings(), false);
    xi2_grab_stop(self.grab);
    self.grab = nullptr;
    hooks_deinit();
    if (self.keyboard_hooked) w_log_printf(W_LOG_POS_FMT "keyboard unhooked\n", W_LOG_POS);
    if (self.mouse_hooked) w_log_printf(W_LOG_POS_FMT "mouse unhooked\n", W_LOG_POS);
    self.keyboard_hooked = false;
    self.mouse_hooked = false;
    if (self.options.raw_input_child) {
        ric_set_raw_input(&self.ric, false);
        ric_deinit(&self.ric);
    }
    if (self.input) close_input();
    hooks_set_socket(nullptr);
    // Its address is given up now: a closed socket keeps it while it lingers, and a hook thread
    // started again at once must bind it.
    zmq_unbind(self.socket, HOOK_EVENT_ENDPOINT);
    zmq_close(self.socket);
    self.socket = nullptr;
}

void thread_main(void) {
    thread_priority_request_self("hooks", THREAD_PRIORITY_REALTIME, k_rt_priority, k_raised_nice);
    self.socket = zmq_socket(self.zmq_ctx, ZMQ_PUB);
    w_assert(self.socket != ((void*)0));
    int linger = 100, sndtimeo = 1;
    zmq_setsockopt(self.socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(self.socket, ZMQ_SNDTIMEO, &sndtimeo, sizeof sndtimeo);
    int rc = zmq_bind(self.socket, HOOK_EVENT_ENDPOINT);
    w_assert(rc == 0);
    hooks_set_socket(self.socket);
    uint64_t now = get_ticks_ms();
    open_input(now);
    xi2_grab_options go = {self.options.display, hooks_hold_back_for_grab, nullptr, grab_thread_life};
    int err = 0;
    self.grab = xi2_grab_start(&go, &err);
    if (!self.grab) w_log_printf(W_LOG_POS_FMT "WARN: no grab connection (%d) --> keys observed only\n", W_LOG_POS, err);
    // Ready: the X connections are made (before the start goes on, as a display that ends during
    // the start must find them made), and everything else the program asks of this thread goes
    // through its queue and wake-up. The raw-input child starts beside the rest of the start.
    {
        std::lock_guard<std::mutex> l(self.life_lock);
        self.ready = true;
    }
    self.life.notify_all();
    if (self.options.raw_input_child) {
        const cli_args* args = cli_args_get();
        ric_options ro = {cli_args_helper_path(), args->program_dir_utf8, crashpad_impl_get_pipe_a(), raise_child};
        ric_init(&self.ric, &ro, get_ticks_ms());
    }

    for (;;) {
        now = get_ticks_ms();
        if (!self.input && now >= self.input_retry_ms) open_input(now);
        // The grab plan and the keys held back follow the engine's reports: looked at again while
        // a report can run out (an engine that steps, or keys held for it). An engine asleep
        // without a limit, or gone, changes only with a wake-up (hook_thread_engine_changed).
        uint64_t alive_at = hooks_engine_alive_at();
        bool report_runs_out = alive_at != 0 && alive_at != UINT64_MAX;
        int timeout = report_runs_out || (self.grab && xi2_grab_held_count(self.grab) > 0) ? k_housekeeping_ms : -1;
        if (!self.input && timeout < 0) timeout = (int)k_housekeeping_ms;
        if (!self.input) timeout = (int)std::min<uint64_t>(self.input_retry_ms > now ? self.input_retry_ms - now : 0, (uint64_t)timeout);
        if (self.options.raw_input_child) {
            update_ric_plan();
            int64_t t = ric_restart_timeout_ms(&self.ric, now);
            if (t >= 0 && (timeout < 0 || t < timeout)) timeout = (int)t;
        }
        pollfd fds[6] = {
            {self.terminate, POLLIN, 0},
            {self.wake, POLLIN, 0},
            {self.input ? xi2_input_fd(self.input) : -1, POLLIN, 0},
            {self.grab ? xi2_grab_fd(self.grab) : -1, POLLIN, 0},
            {self.options.raw_input_child ? ric_consumer_fd(&self.ric) : -1, POLLIN, 0},
            {self.options.raw_input_child ? ric_child_fd(&self.ric) : -1, POLLIN, 0},
        };
        int n = poll(fds, 6, timeout);
        if (n < 0 && errno != EINTR) w_assert_msg(W_LOG_POS_FMT "poll failed, code %#lx", W_LOG_POS, (unsigned long)errno);
        now = get_ticks_ms();
        if (fds[0].revents) break;
        if (fds[1].revents) {
            platform_wakeup_consume(self.wake);
            drain_queue();
        }
        if (self.input) read_input(now);
        if (self.grab) read_grab_events(now);
        if (self.options.raw_input_child) {
            update_ric_plan();
            if (fds[4].revents) read_ric();
            if (fds[5].revents) ric_on_child_ended(&self.ric, now);
            update_ric_plan();
            if (ric_restart_if_due(&self.ric, now)) set_raw_input();
        }
        update_grabs(now);
    }
    shut_down();
    thread_priority_forget_self();
}

void run_thread(void) {
    thread_main();
    {
        std::lock_guard<std::mutex> l(self.life_lock);
        self.ended = true;
    }
    self.life.notify_all();
}

}  // namespace

void hook_thread_spawn(void* zmq_ctx) {
    hook_thread_options o = {nullptr, true};
    hook_thread_spawn_with(zmq_ctx, &o);
}

void hook_thread_spawn_with(void* zmq_ctx, const hook_thread_options* options) {
    w_assert(!self.running);
    self.options = *options;
    self.zmq_ctx = zmq_ctx;
    self.ending.store(false);
    self.ready = false;
    self.ended = false;
    self.releases_sent = false;
    self.plan.clear();
    self.grabs_placed = 0;
    int err = 0;
    self.terminate = platform_wakeup_create(&err);
    w_assert(self.terminate >= 0);
    self.wake = platform_wakeup_create(&err);
    w_assert(self.wake >= 0);
    hooks_io io = options->io ? *options->io : hooks_io_real();
    hooks_init(&io);
    try {
        self.thread = std::thread(run_thread);
        platform_thread_name(self.thread, "hooks");
    } catch (...) {
        w_assert_msg("failed to spawn hook_thread");
    }
    self.running = true;
    std::unique_lock<std::mutex> l(self.life_lock);
    bool ready = self.life.wait_for(l, std::chrono::milliseconds(3000), [] { return self.ready || self.ended; });
    w_assert(ready && self.ready);
}

void hook_thread_program_ending(void) {
    self.ending.store(true);
    if (self.running) platform_wakeup_signal(self.wake);
}

void hook_thread_kill(void) {
    if (!self.running) return;
    platform_wakeup_signal(self.terminate);
    bool ended = false;
    {
        std::unique_lock<std::mutex> l(self.life_lock);
        ended = self.life.wait_for(l, std::chrono::milliseconds(1000), [] { return self.ended; });
    }
    if (ended) {
        self.thread.join();
    } else {
        w_log_printf(W_LOG_POS_FMT "WARN: hook thread did not end in time\n", W_LOG_POS);
        self.thread.detach();
    }
    self.running = false;
    platform_wakeup_close(self.terminate);
    platform_wakeup_close(self.wake);
    self.terminate = self.wake = -1;
    std::lock_guard<std::mutex> q(self.queue_lock);
    for (morvane_settings_t* s : self.queue) settings_v3_free(s);
    self.queue.clear();
}

void hook_thread_configure(const morvane_settings_t* settings) {
    morvane_settings_t* copy = settings_v3_clone(settings);
    if (!self.running) {
        settings_v3_free(copy);
        return;
    }
    {
        std::lock_guard<std::mutex> l(self.queue_lock);
        self.queue.push_back(copy);
    }
    platform_wakeup_signal(self.wake);
}

void hook_thread_set_enabled(uint8_t enabled) {
    uint8_t v = enabled ? 1 : 0;
    if (hooks_enabled.load() == v) return;
    w_log_printf(W_LOG_POS_FMT "set hook enabled: %d\n", W_LOG_POS, v);
    hooks_enabled.exchange(v);
    // The grabs follow at once.
    if (self.running) platform_wakeup_signal(self.wake);
}

uint8_t hook_thread_is_enabled(void) { return hooks_enabled.load(); }

void hook_thread_engine_changed(void) {
    if (self.running) platform_wakeup_signal(self.wake);
}
