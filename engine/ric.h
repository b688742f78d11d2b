// The raw-input channel between the hook thread and the raw-input child: the main program's own
// executable started again with "--ric <base>", which reads raw key and button input of every
// device and passes each transition back through a shared-memory ring (ring 1, child to parent);
// a second ring (ring 2, parent to child) tells it when to switch raw input on and off.
//
// Names: base "/Morvane.RawInput.<ULID>", ring 1 "<base>.shm.1", ring 2 "<base>.shm.2", and the
// rings' wake-ups "<ring>.evt" (logged only: the wake-ups are descriptors handed to the child at
// start, ring 1's as descriptor 3 and ring 2's as descriptor 4). Every start of a child uses a new
// base. The rings' names are removed once the child has mapped them (or the child has ended).
//
// The child runs in a process group of its own, so that the signals a terminal sends to its
// foreground job (Ctrl+C, Ctrl+\, a hang-up) reach the program alone, which ends the child itself;
// it is killed when the thread that runs the channel ends, however the program ends.
//
// The child is restarted whenever it ends, except once the program ends (ric_stop_restarts); one
// that ends soon after its start is restarted after a delay that doubles from 100 ms up to 5 s. A
// child that had no X display (RIC_CHILD_EXIT_NO_DISPLAY: none at its start, or its connection
// lost, as at a logout) is restarted only once the program's own connection to the display is
// usable again (ric_set_display_usable).
#pragma once
#include <cstdint>

#include "engine/shm_spsc.h"
#include "platform/child_process.h"

// `ric_record`: the 24-byte item of both rings; bytes not listed are 0.
//   kind 1 keyboard (to the parent): device, scan code, virtual-key code, down
//   kind 2 mouse button (to the parent): device, key code (1 left, 2 right, 4 middle, 5, 6) in
//          `code`, down in the low byte of `vk`
//   kind 3 switch (to the child): on in the low byte of `device`
//   kind 4 lost (to the parent): `device` holds the number of records the child had to drop
//          because ring 1 was full; the parent's key state may have missed releases.
enum : uint32_t {
    RIC_RECORD_KEYBOARD = 1,
    RIC_RECORD_MOUSE = 2,
    RIC_RECORD_SWITCH = 3,
    RIC_RECORD_LOST = 4,
};

struct ric_record {
    uint32_t kind;
    uint32_t reserved0;
    uint64_t device;  // the device handle (XI2 slave id; 0 = synthetic input)
    uint16_t code;    // keyboard: scan code (low 7 bits of the make code, 0xE000 extended); mouse: key code
    uint16_t vk;      // keyboard: virtual-key code; mouse: down
    uint8_t down;     // keyboard: 1 make, 0 break
    uint8_t reserved1[3];
};
static_assert(sizeof(ric_record) == 24, "ric_record is 24 bytes");

constexpr uint32_t RIC_RING_CAPACITY = 120000;  // 5000 records
constexpr int RIC_CHILD_FD_RING1_EVENT = 3;     // in the child: signalled after writing ring 1
constexpr int RIC_CHILD_FD_RING2_EVENT = 4;     // in the child: waited on for ring 2
// The child's exit code when it has no X display: none at its start, or its connection lost.
constexpr int RIC_CHILD_EXIT_NO_DISPLAY = 3;

ric_record ric_record_keyboard(uint64_t device, uint16_t scan_code, uint16_t vk, bool down);
ric_record ric_record_mouse(uint64_t device, uint16_t key, bool down);
ric_record ric_record_switch(bool on);
ric_record ric_record_lost(uint64_t count);
// Kinds 1 and 2: the device, the key code (keyboard: the virtual-key code) and the direction.
bool ric_record_key(const ric_record* record, uint64_t* device, uint32_t* key, uint8_t* down);

struct ric_names {
    char base[256];
    char ring1[1024];
    char ring1_event[1024];
    char ring2[1024];
    char ring2_event[1024];
};

// The four names of a base. False when the base is not a shared-memory name ("/" followed by
// at most 254 characters without "/").
bool ric_names_from_base(const char* base, ric_names* out);
// A new base with a new ULID, and its names.
void ric_names_new(ric_names* out);

// Restart delay after a child ended: 0 when it had lived at least 5 s (the delay starts over),
// else 100 ms, doubled at each quick end in a row up to 5 s. *backoff_ms carries the last delay.
uint32_t ric_restart_delay_ms(uint32_t* backoff_ms, uint64_t lived_ms);

// The raw-input child's nice level: above the program's own priority, where allowed.
constexpr int RIC_CHILD_NICE = -5;

struct ric_options {
    const char* program_path;  // the executable to start (the main program itself)
    const char* working_dir;   // the child's working directory (the program's folder)
    const char* crash_dir;     // given to the child as "--cip"; null when no crash handler runs
    // Called with each child's process id once it is started (e.g. to ask for its priority, which
    // the child raises itself only where its limits allow); null: nothing.
    void (*on_spawned)(pid_t pid);
};

// The hook thread's side of the channel.
struct ric_channel {
    ric_options options;
    ric_names names;
    shm_spsc* consumer;      // ring 1
    shm_spsc* producer;      // ring 2
    int consumer_event;      // ring 1's wake-up
    int producer_event;      // ring 2's wake-up
    platform_child child;
    uint8_t started;         // a child runs
    uint8_t names_removed;   // the rings' names are gone
    uint8_t raw_input_wanted;
    uint8_t raw_input_on;    // what the running child was last told
    uint64_t started_ms;     // start of the running child
    uint8_t restart_pending;
    uint64_t restart_at_ms;  // when the pending restart is due
    uint32_t backoff_ms;
    uint8_t restarts_stopped;   // the program ends: no child is started again
    uint8_t waits_for_display;  // the last child had no display: restart once the display is usable
    uint8_t display_usable;     // as last told (ric_set_display_usable)
};

// Makes the names, both rings and wake-ups, and starts the child. Every failure is fatal. The
// child is killed when the calling thread ends, so the same thread must run the channel. The
// option strings must stay valid while the channel runs.
void ric_init(ric_channel* self, const ric_options* options, uint64_t now_ms);

// Ends the child (its raw input ends with it) and closes the channel.
void ric_deinit(ric_channel* self);

// Descriptors to wait on: ring 1's wake-up and the child's end; -1 while no child runs.
int ric_consumer_fd(const ric_channel* self);
int ric_child_fd(const ric_channel* self);

// Reads up to max records from ring 1 (after a wake-up of ring 1), 0 when none waits. Records
// of kind 4 are logged and clear the key state of every physical device before they are
// returned. A corrupt ring is logged and the child killed (its end then restarts it).
int32_t ric_read(ric_channel* self, ric_record* out, int32_t max);

// Call when the child's descriptor is readable: reaps it, logs, closes the channel, clears the
// key state of every physical device and plans the restart (none once restarts are stopped).
void ric_on_child_ended(ric_channel* self, uint64_t now_ms);

// The program ends: a planned restart is dropped, and a child that ends from now on is not
// started again (the running one is ended by ric_deinit).
void ric_stop_restarts(ric_channel* self);
// Whether the program's own connection to the X display is usable; a child that had no display
// is restarted only while it is. Call it before looking at the restart's time while
// ric_waits_for_display.
void ric_set_display_usable(ric_channel* self, bool usable);
bool ric_waits_for_display(const ric_channel* self);

// Milliseconds until a planned restart (0: due now), -1 when none is planned or it waits for the
// display.
int64_t ric_restart_timeout_ms(const ric_channel* self, uint64_t now_ms);

// Starts the new child when its restart is due and asks it for raw input when that is wanted.
// True when a child was started.
bool ric_restart_if_due(ric_channel* self, uint64_t now_ms);

// Raw input wanted or not: a kind-3 record goes to the child when that differs from what it was
// last told (and again to every new child). Switching off clears the key state of every
// physical device. False when the record could not be written (logged; tried again at the next
// call).
bool ric_set_raw_input(ric_channel* self, bool wanted);
