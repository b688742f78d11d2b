/*
 * Runs the parent side of the raw-input child. It makes two shared-memory rings under fresh names
 * and two wake-up descriptors, then spawns the program with "--ric <base>" and the wake-ups passed
 * down. Ring 1 brings key and mouse records in, and ring 2 carries switch records out. The caller
 * polls ric_consumer_fd and ric_child_fd, then calls ric_read or ric_on_child_ended for whichever
 * is ready, and ric_restart_if_due once ric_restart_timeout_ms reaches 0. A child's end closes the
 * channel, releases the raw keys and plans a restart, with backoff or after the display is usable
 * again; ric_set_raw_input's wish is kept across restarts.
 */
#include "engine/ric.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/sxprintf.h"
#include "engine/keys_raw.h"
#include "foundation/ulid.h"
#include "foundation/w_log.h"
#include "platform/wakeup.h"

namespace {

// A child that lived at least this long counts as healthy, and its end restarts at once with the
// backoff reset.
constexpr uint64_t k_healthy_life_ms = 5000;
// Delays double from the first up to the cap: 100, 200, 400, 800, 1600, 3200, then 5000 (6400
// capped).
constexpr uint32_t k_first_delay_ms = 100;
constexpr uint32_t k_max_delay_ms = 5000;
constexpr int k_ring_name_attempts = 8;

// Idempotent through names_removed, since both the child's "opened" signal and close_channel call
// it; the unlinks need the ring handles, so this runs before they are closed.
void remove_names(ric_channel* self) {
    if (self->names_removed) return;
    shm_spsc_unlink(self->consumer);
    shm_spsc_unlink(self->producer);
    self->names_removed = 1;
}

// Closes everything of the channel but the options and the restart plan; the child must have
// been reaped.
void close_channel(ric_channel* self) {
    remove_names(self);
    shm_spsc_consumer_close(self->consumer);
    shm_spsc_producer_close(self->producer);
    platform_wakeup_close(self->consumer_event);
    platform_wakeup_close(self->producer_event);
    self->consumer = nullptr;
    self->producer = nullptr;
    self->consumer_event = -1;
    self->producer_event = -1;
    self->started = 0;
    self->raw_input_on = 0;
    memset(&self->names, 0, sizeof self->names);
}

// A ring with positions out of range: the child is ended, and its end starts a new channel.
void restart_for_corrupt_ring(ric_channel* self) {
    w_log_printf(W_LOG_POS_FMT "ERR: ring of the raw input process corrupt --> restart\n", W_LOG_POS);
    platform_child_signal(&self->child, SIGKILL);
}

// On a failed write raw_input_on keeps its old value, so a later ric_set_raw_input with the same
// wish still differs and retries.
bool send_switch(ric_channel* self, bool on) {
    ric_record r = ric_record_switch(on);
    if (!shm_spsc_producer_write(self->producer, &r, (int32_t)sizeof r)) {
        w_log_printf(W_LOG_POS_FMT "ERR: shm_spsc_producer_write failed\n", W_LOG_POS);
        if (self->producer->corrupt) restart_for_corrupt_ring(self);
        return false;
    }
    // The signal comes after the write so the child's poll wakes to a record already in the ring.
    platform_wakeup_signal(self->producer_event);
    self->raw_input_on = on ? 1 : 0;
    return true;
}

// Makes both rings under fresh names. A name already taken (another process that drew the same
// name in the same millisecond, or somebody's guess) only costs a new draw; the assertion stays
// for rings that cannot be made at all.
void create_rings(ric_channel* self) {
    // After k_ring_name_attempts (8) failed draws the loop breaks, and the assertions below end
    // the program.
    for (int attempt = 1;; attempt++) {
        ric_names_new(&self->names);
        w_log_printf(W_LOG_POS_FMT "consumer_path: %s\n", W_LOG_POS, self->names.ring1);
        w_log_printf(W_LOG_POS_FMT "consumer_event_path: %s\n", W_LOG_POS, self->names.ring1_event);
        w_log_printf(W_LOG_POS_FMT "producer_path: %s\n", W_LOG_POS, self->names.ring2);
        w_log_printf(W_LOG_POS_FMT "producer_event_path: %s\n", W_LOG_POS, self->names.ring2_event);

        shm_spsc_args ring1 = {self->names.ring1, RIC_RING_CAPACITY};
        shm_spsc_args ring2 = {self->names.ring2, RIC_RING_CAPACITY};
        // Cleared for each new pair, so remove_names unlinks these names and not the previous
        // ones.
        self->names_removed = 0;
        self->consumer = shm_spsc_consumer_create(&ring1);
        if (self->consumer) self->producer = shm_spsc_producer_create(&ring2);
        if (self->consumer && self->producer) return;
        if (attempt == k_ring_name_attempts) break;
        // A half-made pair has its consumer ring unlinked before it is closed, so the name of a
        // failed draw does not linger.
        if (self->consumer) {
            shm_spsc_unlink(self->consumer);
            shm_spsc_consumer_close(self->consumer);
            self->consumer = nullptr;
        }
        w_log_printf(W_LOG_POS_FMT "WARN: ring names not free --> new names\n", W_LOG_POS);
    }
    w_assert(self->consumer != ((void*)0));
    w_assert(self->producer != ((void*)0));
}

void start(ric_channel* self, uint64_t now_ms) {
    create_rings(self);
    int err = 0;
    self->consumer_event = platform_wakeup_create(&err);
    w_assert(self->consumer_event >= 0);
    self->producer_event = platform_wakeup_create(&err);
    w_assert(self->producer_event >= 0);

    // The slots left null end the list: "--cip <dir>" fills two of the four, and at least one null
    // stays as the terminator.
    const char* argv[7] = {self->options.program_path, "--ric", self->names.base, nullptr, nullptr, nullptr, nullptr};
    if (self->options.crash_dir) {
        argv[3] = "--cip";
        argv[4] = self->options.crash_dir;
    }
    // Built only for the log line below, with the program path in quotes.
    std::string args = std::string("\"") + self->options.program_path + "\" --ric " + self->names.base;
    if (self->options.crash_dir) args += std::string(" --cip ") + self->options.crash_dir;
    w_log_printf(W_LOG_POS_FMT "abs_path: %s\n", W_LOG_POS, self->options.program_path);
    w_log_printf(W_LOG_POS_FMT "args: %s\n", W_LOG_POS, args.c_str());

    // The order must match the child's RIC_CHILD_FD_RING1_EVENT and RIC_CHILD_FD_RING2_EVENT,
    // since the parent reads ring 1 and writes ring 2.
    const int pass[2] = {self->consumer_event, self->producer_event};  // become 3 and 4
    platform_child_spec spec = {};
    spec.program = self->options.program_path;
    spec.argv = argv;
    spec.working_dir = self->options.working_dir;
    spec.pass_fds = pass;
    spec.pass_fds_count = 2;
    spec.die_with_parent = true;
    spec.new_process_group = true;  // the terminal's signals are the program's to handle
    spec.nice = RIC_CHILD_NICE;
    err = platform_child_spawn(&spec, &self->child);
    if (err) w_assert_msg("failed to spawn raw input process");
    if (self->options.on_spawned) self->options.on_spawned(self->child.pid);
    self->started = 1;
    // started_ms measures the child's life for ric_restart_delay_ms; raw_input_on is 0 because a
    // new child starts with raw input unselected.
    self->started_ms = now_ms;
    self->restart_pending = 0;
    self->waits_for_display = 0;
    self->raw_input_on = 0;
    w_log_printf(W_LOG_POS_FMT "spawned\n", W_LOG_POS);
}

}  // namespace

ric_record ric_record_keyboard(uint64_t device, uint16_t scan_code, uint16_t vk, bool down) {
    ric_record r = {};
    r.kind = RIC_RECORD_KEYBOARD;
    r.device = device;
    r.code = scan_code;
    r.vk = vk;
    r.down = down ? 1 : 0;
    return r;
}

// The button goes in code and the down state in vk, which ric_record_key reads back from vk's low
// byte.
ric_record ric_record_mouse(uint64_t device, uint16_t key, bool down) {
    ric_record r = {};
    r.kind = RIC_RECORD_MOUSE;
    r.device = device;
    r.code = key;
    r.vk = down ? 1 : 0;
    return r;
}

// The state travels in device; the child reads device & 0xFF.
ric_record ric_record_switch(bool on) {
    ric_record r = {};
    r.kind = RIC_RECORD_SWITCH;
    r.device = on ? 1 : 0;
    return r;
}

// The number of dropped records travels in device.
ric_record ric_record_lost(uint64_t count) {
    ric_record r = {};
    r.kind = RIC_RECORD_LOST;
    r.device = count;
    return r;
}

// Switch and lost records return false and leave the outputs untouched.
bool ric_record_key(const ric_record* record, uint64_t* device, uint32_t* key, uint8_t* down) {
    if (record->kind == RIC_RECORD_KEYBOARD) {
        *key = record->vk;
        *down = record->down ? 1 : 0;
    } else if (record->kind == RIC_RECORD_MOUSE) {
        *key = record->code;
        *down = (record->vk & 0xFF) ? 1 : 0;
    } else {
        return false;
    }
    *device = record->device;
    return true;
}

// The base must be "/" followed by at least one character and no further "/", and it must fit in
// out->base; on failure out stays zeroed. Base "/A" gives ring1 "/A.shm.1", ring1_event
// "/A.shm.1.evt", ring2 "/A.shm.2" and ring2_event "/A.shm.2.evt".
bool ric_names_from_base(const char* base, ric_names* out) {
    memset(out, 0, sizeof *out);
    if (!base || base[0] != '/' || strchr(base + 1, '/') || strlen(base) >= sizeof out->base || !base[1]) return false;
    sxprintf(out->base, sizeof out->base, "%s", base);
    sxprintf(out->ring1, sizeof out->ring1, "%s.shm.1", out->base);
    sxprintf(out->ring1_event, sizeof out->ring1_event, "%s.evt", out->ring1);
    sxprintf(out->ring2, sizeof out->ring2, "%s.shm.2", out->base);
    sxprintf(out->ring2_event, sizeof out->ring2_event, "%s.evt", out->ring2);
    return true;
}

void ric_names_new(ric_names* out) {
    char ulid[27];
    ulid_str_null_terminated(ulid);
    char base[256];
    sxprintf(base, sizeof base, "/Morvane.RawInput.%s", ulid);
    ric_names_from_base(base, out);
}

// Example: a child that lived 1200 ms with backoff 400 gives a delay of 800; one that lived 6000
// ms gives 0 and resets backoff to 0.
uint32_t ric_restart_delay_ms(uint32_t* backoff_ms, uint64_t lived_ms) {
    if (lived_ms >= k_healthy_life_ms) {
        *backoff_ms = 0;
        return 0;
    }
    uint32_t next = *backoff_ms == 0 ? k_first_delay_ms : *backoff_ms * 2;
    *backoff_ms = next > k_max_delay_ms ? k_max_delay_ms : next;
    return *backoff_ms;
}

// Descriptors start at -1 so that a zeroed channel does not hold descriptor 0. The child is
// spawned at once, and a failure there is fatal.
void ric_init(ric_channel* self, const ric_options* options, uint64_t now_ms) {
    memset(self, 0, sizeof *self);
    self->options = *options;
    self->consumer_event = -1;
    self->producer_event = -1;
    self->child.pidfd = -1;
    start(self, now_ms);
}

// The child is reaped before close_channel, as close_channel requires. Clearing restart_pending
// keeps ric_restart_timeout_ms at -1.
void ric_deinit(ric_channel* self) {
    if (self->started) {
        platform_child_kill_and_reap(&self->child);
        close_channel(self);
    }
    self->restart_pending = 0;
}

// -1 while no child runs, so the caller leaves it out of its poll.
int ric_consumer_fd(const ric_channel* self) { return self->started ? self->consumer_event : -1; }

int ric_child_fd(const ric_channel* self) { return self->started ? self->child.pidfd : -1; }

int32_t ric_read(ric_channel* self, ric_record* out, int32_t max) {
    if (!self->started) return 0;
    // The child signals once it has opened everything, so the names can go.
    if (platform_wakeup_consume(self->consumer_event)) remove_names(self);
    int32_t n = shm_spsc_consumer_read(self->consumer, out, max, (int32_t)sizeof(ric_record));
    // The child is killed, and its reaping then restarts the channel; nothing is read meanwhile.
    if (n < 0) {
        restart_for_corrupt_ring(self);
        return 0;
    }
    // Lost records stay in out for the caller. Dropped records may have held up transitions, so
    // every physical raw key is released to avoid keys left held.
    for (int32_t i = 0; i < n; i++) {
        if (out[i].kind != RIC_RECORD_LOST) continue;
        w_log_printf(W_LOG_POS_FMT "WARN: raw input process lost %llu records --> release all raw keys\n",
                     W_LOG_POS, (unsigned long long)out[i].device);
        keys_raw_clear_physical();
    }
    return n;
}

void ric_on_child_ended(ric_channel* self, uint64_t now_ms) {
    if (!self->started) return;
    int code = 0;
    // The child is reaped and the channel closed first, since its held keys will never get their
    // up records.
    if (!platform_child_try_reap(&self->child, &code)) return;  // a spurious wake-up
    close_channel(self);
    keys_raw_clear_physical();
    if (self->restarts_stopped) {
        w_log_printf(W_LOG_POS_FMT "raw input process ended (exit code %d) while the program ends --> not restarted\n",
                     W_LOG_POS, code);
        return;
    }
    if (code == RIC_CHILD_EXIT_NO_DISPLAY) {
        w_log_printf(W_LOG_POS_FMT "WARN: raw input process has no X display --> restart once the display is usable\n",
                     W_LOG_POS);
        self->waits_for_display = 1;
        self->display_usable = 0;
    } else {
        w_log_printf(W_LOG_POS_FMT "WARN: raw input process crashed --> restart\n", W_LOG_POS);
        w_log_printf(W_LOG_POS_FMT "exit code %d\n", W_LOG_POS, code);
    }
    // Example: started at 10000, ended at 10300 with backoff 0, giving a delay of 100 and
    // restart_at_ms 10400.
    uint32_t delay = ric_restart_delay_ms(&self->backoff_ms, now_ms - self->started_ms);
    self->restart_pending = 1;
    self->restart_at_ms = now_ms + delay;
    if (delay) w_log_printf(W_LOG_POS_FMT "restart in %u ms\n", W_LOG_POS, delay);
}

// restarts_stopped makes ric_restart_timeout_ms return -1 from now on, so no later end of the
// child starts another.
void ric_stop_restarts(ric_channel* self) {
    if (!self->restarts_stopped && self->restart_pending)
        w_log_printf(W_LOG_POS_FMT "the program ends --> raw input process not restarted\n", W_LOG_POS);
    self->restarts_stopped = 1;
    self->restart_pending = 0;
}

void ric_set_display_usable(ric_channel* self, bool usable) { self->display_usable = usable ? 1 : 0; }

// True only between an exit without a display and the restart that follows it.
bool ric_waits_for_display(const ric_channel* self) {
    return !self->started && self->restart_pending && self->waits_for_display;
}

// Returns -1 when no restart can come due, 0 when one is due, or else the milliseconds left:
// restart_at_ms 10400 and now 10340 give 60.
int64_t ric_restart_timeout_ms(const ric_channel* self, uint64_t now_ms) {
    if (self->started || !self->restart_pending || self->restarts_stopped) return -1;
    if (self->waits_for_display && !self->display_usable) return -1;
    return self->restart_at_ms > now_ms ? (int64_t)(self->restart_at_ms - now_ms) : 0;
}

bool ric_restart_if_due(ric_channel* self, uint64_t now_ms) {
    if (ric_restart_timeout_ms(self, now_ms) != 0) return false;
    start(self, now_ms);
    // The new child starts with raw input off, so a standing wish is sent again.
    if (self->raw_input_wanted) send_switch(self, true);
    return true;
}

// The wish is stored even without a child so that a restart applies it. Turning raw input off
// releases the physical raw keys, whose up transitions will no longer arrive.
bool ric_set_raw_input(ric_channel* self, bool wanted) {
    self->raw_input_wanted = wanted ? 1 : 0;
    if (!self->started || self->raw_input_on == self->raw_input_wanted) return true;
    if (!send_switch(self, wanted)) return false;
    if (!wanted) keys_raw_clear_physical();
    return true;
}
