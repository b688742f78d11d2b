#include "engine/raw_input_child.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/keys.h"
#include "engine/shm_spsc.h"
#include "foundation/cli_args.h"
#include "foundation/crashpad_impl.h"
#include "foundation/key_names.h"
#include "foundation/w_log.h"
#include "platform/wakeup.h"

namespace {

constexpr int32_t k_batch = 64;

struct raw_input_child_state {
    xi2_input* input;
    ric_names names;
    shm_spsc* producer;  // ring 1
    shm_spsc* consumer;  // ring 2
    int consumer_event;  // ring 2's wake-up
    int producer_event;  // ring 1's wake-up
    ric_record records[k_batch];
    uint8_t is_raw_input_hooked;
    uint8_t written;        // records written since the last signal
    uint64_t lost_pending;  // dropped records the parent has not been told of
    uint64_t lost_total;
};
raw_input_child_state self;

// Writes a record; a full ring drops it (counted, and announced to the parent by a kind-4 record
// ahead of the next one that fits). Returns false when it was dropped.
bool write_record(const ric_record& record) {
    if (self.lost_pending) {
        ric_record lost = ric_record_lost(self.lost_pending);
        if (shm_spsc_producer_write(self.producer, &lost, (int32_t)sizeof lost)) {
            self.lost_pending = 0;
            self.written = 1;
        }
    }
    if (!self.lost_pending && shm_spsc_producer_write(self.producer, &record, (int32_t)sizeof record)) {
        self.written = 1;
        return true;
    }
    if (self.producer->corrupt) w_assert_msg("ring to the main program corrupt");
    self.lost_pending++;
    self.lost_total++;
    return false;
}

void debug_line(const char* function, uint64_t device, uint32_t vk, bool down) {
    if (!cli_args_get()->debug_keys) return;
    w_log_printf("[%s:%d] [%s] [%p] %s %s\n", __FILE_NAME__, __LINE__, function, (void*)device,
                 key_names_vk_to_name(vk), down ? "DOWN" : "UP");
}

bool set_raw_key_state_keyboard(const ric_record& r) {
    debug_line(__func__, r.device, r.vk, r.down != 0);
    return write_record(r);
}

bool set_raw_key_state_mouse(const ric_record& r) {
    debug_line(__func__, r.device, r.code, r.vk != 0);
    return write_record(r);
}

void read_raw_input(std::vector<xi2_event>* events) {
    events->clear();
    xi2_input_read(self.input, events);
    uint32_t dropped = 0;
    for (const xi2_event& e : *events) {
        ric_record r;
        if (!raw_input_child_record(&e, &r)) continue;
        bool ok = r.kind == RIC_RECORD_KEYBOARD ? set_raw_key_state_keyboard(r) : set_raw_key_state_mouse(r);
        if (!ok) dropped++;
    }
    if (dropped) {
        w_log_printf(W_LOG_POS_FMT "ERR: shm_spsc_producer_write failed, %u records dropped (%llu in total)\n",
                     W_LOG_POS, dropped, (unsigned long long)self.lost_total);
    }
    if (self.written) {
        platform_wakeup_signal(self.producer_event);
        self.written = 0;
    }
}

void read_switches(void) {
    for (;;) {
        int32_t n = shm_spsc_consumer_read(self.consumer, self.records, k_batch, (int32_t)sizeof(ric_record));
        if (n < 0) w_assert_msg("ring from the main program corrupt");
        if (n == 0) return;
        for (int32_t i = 0; i < n; i++) {
            if (self.records[i].kind != RIC_RECORD_SWITCH) continue;
            uint8_t on = (self.records[i].device & 0xFF) ? 1 : 0;
            if (on == self.is_raw_input_hooked) continue;
            if (xi2_input_select_raw(self.input, on != 0)) {
                w_log_printf(W_LOG_POS_FMT "is_raw_input_hooked: %d\n", W_LOG_POS, on);
                self.is_raw_input_hooked = on;
            } else {
                w_log_printf(W_LOG_POS_FMT "XISelectEvents failed\n", W_LOG_POS);
            }
        }
    }
}

// Without an X display (none at the start, or the connection lost, as at a logout) there is no
// raw input to read: the child says so in one line, on standard error (the program's terminal)
// and in its log, and ends with RIC_CHILD_EXIT_NO_DISPLAY; the program starts a new one once its
// own connection to the display is usable again.
[[noreturn]] void end_without_display(const char* what) {
    const char* name = getenv("DISPLAY");
    char line[512];
    snprintf(line, sizeof line, "Morvane raw input: %s the X server %s; raw input ends here", what,
             name && *name ? name : "(DISPLAY is not set)");
    w_log_printf(W_LOG_POS_FMT "%s\n", W_LOG_POS, line);
    w_log_end_before_exit();
    fprintf(stderr, "%s\n", line);
    fflush(stderr);
    _exit(RIC_CHILD_EXIT_NO_DISPLAY);
}

}  // namespace

uint16_t raw_input_child_scan_code(uint16_t vk, bool extended) {
    uint32_t sc = keys_vk_to_scan_code(vk);
    if (sc == 0) return 0;
    return (uint16_t)((sc & 0x7F) | (extended ? 0xE000 : 0));
}

bool raw_input_child_record(const xi2_event* e, ric_record* out) {
    const uint64_t device = e->synthetic ? 0 : (uint64_t)(uint32_t)e->device;
    if (e->type == XI2_EVENT_KEY) {
        if (e->vk == 0 || e->vk >= 255) return false;
        *out = ric_record_keyboard(device, raw_input_child_scan_code(e->vk, e->extended != 0), e->vk, e->down != 0);
        return true;
    }
    if (e->type == XI2_EVENT_BUTTON) {
        if (e->vk == 0) return false;
        *out = ric_record_mouse(device, e->vk, e->down != 0);
        return true;
    }
    return false;
}

void raw_input_child_main(const char* base) {
    // Nobody would answer a box of this hidden process; its fatal errors end it and the parent
    // starts a new one.
    setenv("MORVANE_NO_MESSAGE_BOX", "1", 1);
    const cli_args* args = cli_args_get();
    if (args->cip) crashpad_impl_attach(args->cip_name);

    w_log_queue_init("Morvane_RawInput.log");

    int err = 0;
    self.input = xi2_input_open(nullptr, &err);
    if (!self.input) end_without_display("cannot connect to");

    w_assert(ric_names_from_base(base, &self.names));
    w_log_printf(W_LOG_POS_FMT "consumer_path: %s\n", W_LOG_POS, self.names.ring2);
    w_log_printf(W_LOG_POS_FMT "consumer_event_path: %s\n", W_LOG_POS, self.names.ring2_event);
    w_log_printf(W_LOG_POS_FMT "producer_path: %s\n", W_LOG_POS, self.names.ring1);
    w_log_printf(W_LOG_POS_FMT "producer_event_path: %s\n", W_LOG_POS, self.names.ring1_event);

    shm_spsc_args ring1 = {self.names.ring1, RIC_RING_CAPACITY};
    shm_spsc_args ring2 = {self.names.ring2, RIC_RING_CAPACITY};
    self.producer = shm_spsc_producer_open(&ring1);
    w_assert(self.producer != ((void*)0));
    w_log_printf(W_LOG_POS_FMT "producer opened\n", W_LOG_POS);
    self.consumer = shm_spsc_consumer_open(&ring2);
    w_assert(self.consumer != ((void*)0));
    w_log_printf(W_LOG_POS_FMT "consumer opened\n", W_LOG_POS);
    self.consumer_event = platform_wakeup_is_valid(RIC_CHILD_FD_RING2_EVENT) ? RIC_CHILD_FD_RING2_EVENT : -1;
    w_assert(self.consumer_event >= 0);
    w_log_printf(W_LOG_POS_FMT "consumer_event opened\n", W_LOG_POS);
    self.producer_event = platform_wakeup_is_valid(RIC_CHILD_FD_RING1_EVENT) ? RIC_CHILD_FD_RING1_EVENT : -1;
    w_assert(self.producer_event >= 0);
    w_log_printf(W_LOG_POS_FMT "producer_event opened\n", W_LOG_POS);
    // Tells the parent that everything is open (it then removes the names).
    platform_wakeup_signal(self.producer_event);

    std::vector<xi2_event> events;
    for (;;) {
        // Ring 2 first: switching raw input talks to the server, which may read events ahead.
        if (platform_wakeup_consume(self.consumer_event)) read_switches();
        read_raw_input(&events);
        pollfd fds[2] = {{xi2_input_fd(self.input), POLLIN, 0}, {self.consumer_event, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno != EINTR) w_assert_msg(W_LOG_POS_FMT "poll failed, code %#lx", W_LOG_POS, (unsigned long)errno);
        if (xi2_input_lost(self.input) || (n > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))))
            end_without_display("lost its connection to");
    }
}
