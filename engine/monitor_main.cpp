#include "engine/monitor_main.h"

#include <SDL.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "core/xmalloc.h"
#include "engine/hook_thread.h"
#include "engine/hooks.h"
#include "engine/monitor_config.h"
#include "engine/monitor_event_queue.h"
#include "engine/monitor_io.h"
#include "engine/meter.h"
#include "engine/thread_priority.h"
#include "foundation/settings_v3.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "foundation/zmq_fd_poller.h"
#include "foundation/zmq_logged.h"
#include "platform/wakeup.h"
#include "platform/thread_name.h"

#define MLOG(format, ...) w_log_printf(W_LOG_POS_FMT format, W_LOG_POS __VA_OPT__(, ) __VA_ARGS__)

namespace {

struct monitor_main_state {
    void* ctx = nullptr;
    std::thread thread;
    std::future<void> done;
    void* request_socket = nullptr;
    void* hook_socket = nullptr;
    void* pair_socket = nullptr;
    void* kill_socket = nullptr;
    monitor_engine* monitor = nullptr;
    monitor_config* config = nullptr;  // the kept config
    char topic[256];
    monitor_io io{};
    void (*on_create)(monitor_engine* m) = nullptr;
    monitor_event_queue waiting;  // state events main has not taken yet
    bool lag_logged = false;      // the current lag of main has been logged
    bool reported_releasing = false;  // the hooks were last told an engine releases their keys
};
monitor_main_state self;
// How often events that main has not taken yet are offered again.
constexpr int MONITOR_WAITING_RETRY_MS = 5;
// A configure may open a meter, which waits for the sound server (several hundred milliseconds on
// a busy machine): the engine counts as alive for the hooks across it for at most this long.
constexpr uint64_t MONITOR_CONFIGURE_ALIVE_MS = 2000;

// Why the loop ended: the kill message, or a socket failure (an error number of ZeroMQ).
struct loop_end {
    bool killed;
    int error;
};

const char* action_name(uint32_t action) {
    switch (action) {
        case MONITOR_ACTION_set_enabled_request: return "MONITOR_ACTION_set_enabled_request";
        case MONITOR_ACTION_configure_request: return "MONITOR_ACTION_configure_request";
        case MONITOR_ACTION_send_ptt_up_request: return "MONITOR_ACTION_send_ptt_up_request";
    }
    return "unknown";
}

// One event to main without waiting; false when main's queue is full (or the socket failed,
// logged).
bool try_send(void*, const monitor_event& e) {
    return ZMQ_SEND_LOGGED(self.pair_socket, &e, sizeof e, ZMQ_DONTWAIT) >= 0;
}

// Hands main what waits for it; true when nothing is left waiting.
bool flush_waiting() {
    if (monitor_event_queue_empty(&self.waiting)) return true;
    if (!monitor_event_queue_flush(&self.waiting, try_send, nullptr)) return false;
    MLOG("main is reading again --> waiting events sent\n");
    self.lag_logged = false;
    return true;
}

// Never waits for main. A level that cannot go out is dropped; any other event waits, behind
// those already waiting, as the newest of its kind.
bool send_event(monitor_engine*, const monitor_event* e, bool may_drop) {
    if (flush_waiting() && try_send(nullptr, *e)) return true;
    if (may_drop) return false;
    if (zmq_errno() != EAGAIN && monitor_event_queue_empty(&self.waiting)) return false;  // logged
    if (!self.lag_logged) {
        MLOG("WARN: main is not reading --> events wait, the newest of each kind\n");
        self.lag_logged = true;
    }
    monitor_event_queue_put(&self.waiting, *e);
    return true;
}

void create_monitor(monitor_config* config) {
    MLOG("creating monitor\n");
    self.monitor = monitor_create(monitor_settings_clone(config), &self.io);
    if (self.monitor && self.on_create) self.on_create(self.monitor);
}

bool engine_releases();

void on_request(const monitor_request& r) {
    const char* name = action_name(r.action);
    switch (r.action) {
        case MONITOR_ACTION_set_enabled_request:
            MLOG("%s: %d\n", name, r.arg.set_enabled.enabled);
            if (!self.config) break;
            if (!self.monitor) create_monitor(self.config);
            MLOG("updating monitor enabled state\n");
            monitor_set_enabled(self.monitor, r.arg.set_enabled.enabled != 0);
            break;
        case MONITOR_ACTION_configure_request: {
            MLOG("%s\n", name);
            monitor_config* config = r.arg.config;
            char why[256];
            if (config && !settings_v3_validate(config, why, sizeof why)) {
                // The kept config and the monitor stay as they were.
                MLOG("ERR: invalid settings --> configure refused: %s\n", why);
                monitor_settings_free(config);
                break;
            }
            monitor_settings_free(self.config);
            self.config = config;
            if (!config) break;
            if (!self.monitor) {
                create_monitor(config);
            } else {
                MLOG("configuring monitor\n");
                // A release the hooks hold back for the engine stays held while a meter opens:
                // the engine steps again once the configure is done.
                if (engine_releases()) hooks_engine_alive(get_ticks_ms() + MONITOR_CONFIGURE_ALIVE_MS);
                monitor_configure(self.monitor, monitor_settings_clone(config));
            }
            break;
        }
        case MONITOR_ACTION_send_ptt_up_request:
            MLOG("%s\n", name);
            monitor_stop_keys(self.monitor);
            break;
        default: MLOG("WARN: unknown request action %u --> ignored\n", r.action); break;
    }
}

// A receive failure other than "nothing there now" or an interrupted call; 0 when the socket
// simply has nothing more.
int receive_failure(int rc) {
    if (rc >= 0) return 0;
    int err = zmq_errno();
    return err == EAGAIN || err == EINTR ? 0 : err;
}

// Takes every request waiting, never waiting for one. Returns a socket failure, or 0.
int drain_requests() {
    for (;;) {
        monitor_request r;
        int rc = ZMQ_RECV_LOGGED(self.request_socket, &r, sizeof r, ZMQ_DONTWAIT);
        if (rc <= 0) return receive_failure(rc);
        if (rc != (int)sizeof r) {
            // Nothing in it can be trusted, not even a settings pointer to free.
            MLOG("WARN: request of %d bytes --> ignored\n", rc);
            continue;
        }
        on_request(r);
    }
}

// Skips what is left of a message.
void skip_parts(void* socket) {
    int more = 0;
    size_t size = sizeof more;
    while (zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &size) == 0 && more) {
        char scratch[8];
        if (zmq_recv(socket, scratch, sizeof scratch, ZMQ_DONTWAIT) < 0) break;
    }
}

// One hook event: a topic frame, then the 8-byte record.
int take_hook_event() {
    int rc = ZMQ_RECV_LOGGED(self.hook_socket, self.topic, sizeof self.topic, ZMQ_DONTWAIT);
    if (rc < 0) return receive_failure(rc);
    hook_event e;
    int more = 0;
    size_t size = sizeof more;
    if (zmq_getsockopt(self.hook_socket, ZMQ_RCVMORE, &more, &size) != 0 || !more) return 0;
    rc = ZMQ_RECV_LOGGED(self.hook_socket, &e, sizeof e, ZMQ_DONTWAIT);
    if (rc < 0) return receive_failure(rc);
    skip_parts(self.hook_socket);
    if (rc == (int)sizeof e) monitor_receive_hook_event(self.monitor, &e);
    return 0;
}

// One command of main; one that comes before the first configure is dropped with the array it
// carries.
int take_command() {
    monitor_command c;
    int rc = ZMQ_RECV_LOGGED(self.pair_socket, &c, sizeof c, ZMQ_DONTWAIT);
    if (rc < 0) return receive_failure(rc);
    if (rc != (int)sizeof c) {
        MLOG("WARN: command of %d bytes --> ignored\n", rc);
        return 0;
    }
    if (self.monitor) {
        monitor_handle_command(self.monitor, &c);
    } else if (c.kind == MONITOR_COMMAND_key_group_states) {
        xfree(c.payload.key_group_states.states);
    }
    return 0;
}

// The monitor runs with a meter and is enabled: it releases what the hooks hold back.
bool engine_releases() { return self.monitor && self.monitor->meter && self.monitor->enabled; }

// Tells the hooks whether an engine will release what they hold back, alive from alive_at; the
// hook thread is woken when that changes, since it does not look while the engine sleeps.
void report_to_hooks(uint64_t alive_at) {
    bool releases = engine_releases();
    if (releases) hooks_engine_alive(alive_at);
    else hooks_engine_gone();
    if (releases == self.reported_releasing) return;
    self.reported_releasing = releases;
    hook_thread_engine_changed();
}

loop_end run_loop() {
    // One poll() a turn on the sockets' descriptors: zmq_poll would ask each of the four sockets
    // for its events twice a turn, some twenty system calls every 5 ms while nothing happens.
    void* sockets[] = {self.request_socket, self.hook_socket, self.pair_socket, self.kill_socket};
    zmq_fd_poller poller;
    if (!zmq_fd_poller_init(&poller, sockets, 4)) {
        int err = zmq_errno();
        MLOG("ERR: zmq_getsockopt failed (ZMQ_FD) (%d, %s)\n", err, zmq_strerror(err));
        return {false, err};
    }
    for (;;) {
        int wake_fd = self.monitor && self.io.meter_wake_fd ? self.io.meter_wake_fd(self.monitor) : -1;
        // Until the next step is due (the 5 ms count from the last step: a key event inside them
        // does not push it out), or, when nothing can change before an input, until one comes.
        // Without a monitor nothing is due at all.
        int timeout = self.monitor ? monitor_wait_ms(self.monitor, get_ticks_ms()) : -1;
        // Events waiting for main: offered again at the step's pace until it takes them.
        if (!flush_waiting()) timeout = timeout < 0 ? MONITOR_WAITING_RETRY_MS : std::min(timeout, MONITOR_WAITING_RETRY_MS);
        // The hooks hold a release back for the engine while it will step again in time: a wait
        // without a limit still steps on the key event that the release itself sends.
        if (engine_releases()) report_to_hooks(timeout < 0 ? UINT64_MAX : get_ticks_ms() + (uint64_t)timeout);
        bool in[4];
        bool crossed = false;  // a sound starting: step now, not on the next turn
        int rc = zmq_fd_poller_wait(&poller, timeout, in, wake_fd, &crossed);
        // Awake: from here on the engine counts as alive only while it keeps stepping.
        if (engine_releases()) hooks_engine_alive(get_ticks_ms());
        if (rc < 0) {
            int err = zmq_errno();
            if (err == EINTR) continue;
            MLOG("ERR: zmq_poll failed (%d, %s)\n", err, zmq_strerror(err));
            return {false, err};
        }
        // A level crossing steps even inside the 5 ms gate: it is rare, and a key event that came
        // with it must not hold it back.
        bool force = crossed || (!in[0] && !in[1]);
        int err = 0;
        if (in[0]) err = drain_requests();
        if (!err && in[1]) err = take_hook_event();
        if (!err && in[2]) err = take_command();
        if (err) return {false, err};
        if (in[3]) return {true, 0};
        if (crossed) platform_wakeup_consume(wake_fd);
        if (self.monitor) {
            uint64_t now = get_ticks_ms();
            monitor_retry_meter(self.monitor, now);
            monitor_tick(self.monitor, force, now);
            // The hooks hold back a push-to-talk release only while an engine will release it.
            report_to_hooks(now);
        }
    }
}

void* open_socket(int type, const char* name) {
    void* s = zmq_socket(self.ctx, type);
    if (!s) w_assert_msg("zmq_socket failed (%s)", name);
    int linger = MONITOR_SOCKET_LINGER_MS;
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    return s;
}

void bind_socket(void* s, const char* endpoint, const char* name) {
    if (zmq_bind(s, endpoint) != 0) w_assert_msg("zmq_bind failed (%s)", name);
}

void open_sockets() {
    self.request_socket = open_socket(ZMQ_PAIR, "zmq_monitor_request_pair_socket");
    bind_socket(self.request_socket, MONITOR_REQUEST_ENDPOINT, "zmq_monitor_request_pair_socket");
    self.hook_socket = open_socket(ZMQ_SUB, "zmq_hook_thread_socket");
    if (zmq_connect(self.hook_socket, MONITOR_HOOK_ENDPOINT) != 0)
        w_assert_msg("zmq_connect failed (zmq_hook_thread_socket)");
    if (zmq_setsockopt(self.hook_socket, ZMQ_SUBSCRIBE, HOOK_EVENT_TOPIC, 1) != 0)
        w_assert_msg("zmq_setsockopt failed (zmq_hook_thread_socket)");
    self.pair_socket = open_socket(ZMQ_PAIR, "zmq_monitor_pair_socket");
    bind_socket(self.pair_socket, MONITOR_PAIR_ENDPOINT, "zmq_monitor_pair_socket");
    self.kill_socket = open_socket(ZMQ_PAIR, "zmq_kill_socket");
    bind_socket(self.kill_socket, MONITOR_KILL_ENDPOINT, "zmq_kill_socket");
}

void close_sockets() {
    for (void** s : {&self.request_socket, &self.hook_socket, &self.pair_socket, &self.kill_socket}) {
        zmq_close(*s);
        *s = nullptr;
    }
}

void monitor_main(std::promise<void> ready, std::promise<void> done) {
    thread_priority_request_self("engine", THREAD_PRIORITY_REALTIME, METER_THREAD_RT_PRIORITY, METER_THREAD_NICE);
    open_sockets();
    ready.set_value();
    loop_end end = run_loop();
    hooks_engine_gone();
    self.reported_releasing = false;
    hook_thread_engine_changed();
    // Every way out releases the engine's keys and unmutes the endpoint (monitor_destroy).
    monitor_settings_free(self.config);
    self.config = nullptr;
    monitor_destroy(self.monitor);
    self.monitor = nullptr;
    monitor_event_queue_clear(&self.waiting);
    self.lag_logged = false;
    close_sockets();
    // SDL keeps data per thread (its error text, set by the sound calls) that only goes with its
    // own threads' end.
    SDL_TLSCleanup();
    thread_priority_forget_self();
    if (end.killed) {
        MLOG("killed --> exiting\n");
    } else if (end.error == ETERM) {
        MLOG("context terminated --> exiting\n");
    } else {
        // The rest of the program goes on without push-to-talk: the user must hear of it.
        w_warn_msg("the push-to-talk engine stopped: socket failure (%d, %s)", end.error, zmq_strerror(end.error));
    }
    done.set_value();
}

}  // namespace

void monitor_main_spawn(void* zmq_ctx) {
    monitor_io io = monitor_io_real();
    monitor_main_spawn_with(zmq_ctx, &io, monitor_io_apply_cli_options);
}

void monitor_main_spawn_with(void* zmq_ctx, const monitor_io* io, void (*on_create)(monitor_engine* m)) {
    w_assert(!self.thread.joinable());
    self.ctx = zmq_ctx;
    self.io = *io;
    self.io.send_event = send_event;
    self.on_create = on_create;
    std::promise<void> ready, done;
    std::future<void> is_ready = ready.get_future();
    self.done = done.get_future();
    try {
        self.thread = std::thread(monitor_main, std::move(ready), std::move(done));
        platform_thread_name(self.thread, "engine");
    } catch (const std::system_error&) {
        w_assert_msg("failed to spawn monitor_main");
    }
    is_ready.wait();
}

bool monitor_main_kill(void) {
    w_assert(self.thread.joinable());
    // A thread that ended on its own (its context was terminated) is only joined.
    if (self.done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        self.thread.join();
        return true;
    }
    // A context already shut down makes no socket: the thread sees that as well and ends by
    // itself, so only the wait below is left.
    void* s = zmq_socket(self.ctx, ZMQ_PAIR);
    if (s) {
        int linger = MONITOR_SOCKET_LINGER_MS;
        zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
        uint8_t zero = 0;
        if (zmq_connect(s, MONITOR_KILL_ENDPOINT) != 0 || ZMQ_SEND_LOGGED(s, &zero, 1, ZMQ_DONTWAIT) < 0)
            MLOG("WARN: kill request not sent --> waiting for the thread\n");
    }
    bool ended = self.done.wait_for(std::chrono::milliseconds(MONITOR_KILL_WAIT_MS)) == std::future_status::ready;
    if (ended) {
        self.thread.join();
    } else {
        MLOG("WARN: monitor thread did not end in %u ms\n", MONITOR_KILL_WAIT_MS);
        self.thread.detach();
    }
    if (s) zmq_close(s);
    return ended;
}
