// The key guardian: a small process that outlives the program long enough to release what the
// program held. The X server keeps a key pressed through XTest down after its client is gone, and
// a key device keeps its last report: a program ended by SIGKILL, a crash or the out-of-memory
// killer while it holds a push-to-talk key would leave that key held for good.
//
// The program starts the guardian once (its own executable with "--key-guardian", in a process
// group of its own, not killed with the program) and keeps it told, over a socket pair, of what it
// may hold: every X keycode and button pressed through synthetic input (told before the press,
// withdrawn after the release) and the node of the open device route. Every message is the whole
// state, so one that is lost costs nothing later. A message of a second kind names the capture
// endpoint (microphone) the program muted and the mute it had before, or that there is nothing
// to restore. When the program's end of the socket closes - the program ended in any way - the
// guardian releases what it was last told, restores that endpoint's mute, and ends; after an
// orderly end that is nothing.
//
// Program side: telling the guardian is one non-blocking send, safe on the key path; with no
// guardian started the calls do nothing. Threads: any; the calls take a lock of their own, never
// another one, so they may be made under any other lock.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

enum key_guardian_device : uint8_t {
    KEY_GUARDIAN_DEVICE_NONE = 0,
    KEY_GUARDIAN_DEVICE_FAKER = 1,   // a HID raw node, written with FakerInput output reports
    KEY_GUARDIAN_DEVICE_DORVIK = 2,  // a serial port, written with Dorvik reports
};

// What the guardian releases: bit n of keycodes is X keycode n, bit n of buttons X button n.
struct key_guardian_state {
    uint8_t keycodes[32];
    uint8_t buttons[4];
    uint8_t device;  // key_guardian_device
    char device_node[256];
};

// The capture endpoint whose mute the guardian restores (the message kind besides the state; told
// apart by its size and its magic).
constexpr uint32_t KEY_GUARDIAN_MIC_MAGIC = 0x4D75746Du;
struct key_guardian_mic {
    uint32_t magic;          // KEY_GUARDIAN_MIC_MAGIC
    uint8_t active;          // 0: nothing to restore
    uint8_t restore_muted;   // the mute the endpoint is given back
    char source[256];        // the sound server's name of the endpoint
};
static_assert(sizeof(key_guardian_mic) != sizeof(key_guardian_state), "the two kinds are told apart by size");

// The keycodes whose X auto-repeat the program turned off (platform/key_repeat.h): turned back on
// at the end (a third kind, told apart by its size and its magic).
constexpr uint32_t KEY_GUARDIAN_REPEAT_MAGIC = 0x52707430u;
struct key_guardian_repeat {
    uint32_t magic;         // KEY_GUARDIAN_REPEAT_MAGIC
    uint8_t keycodes[32];   // bit n of byte n / 8: keycode n
};
static_assert(sizeof(key_guardian_repeat) != sizeof(key_guardian_state) &&
                  sizeof(key_guardian_repeat) != sizeof(key_guardian_mic),
              "the three kinds are told apart by size");

// The option the guardian's process is started with.
constexpr const char* KEY_GUARDIAN_OPTION = "--key-guardian";
// The descriptor of its end of the socket in the guardian's process.
constexpr int KEY_GUARDIAN_FD = 3;

// Starts the guardian: program_path run with KEY_GUARDIAN_OPTION. 0, EALREADY when one runs, or
// an error number.
int key_guardian_start(const char* program_path);
// Closes the program's end (the guardian releases what it was last told and ends) and waits at
// most wait_ms for its end. Nothing happens when none was started.
void key_guardian_stop(uint32_t wait_ms);
// The guardian's process id; 0 when none runs.
pid_t key_guardian_pid(void);

// An X key (button false) or button that goes down (before it is sent) or came up (after).
void key_guardian_note_x(bool button, unsigned code, bool down);
// The same for the grab connection's own XTest keys (its substitutes of the user's keys). Each
// connection's keys are kept apart, and the guardian is told the union: one connection's
// release of a key does not withdraw the other's.
void key_guardian_note_grab_x(bool button, unsigned code, bool down);
// The open device route (KEY_GUARDIAN_DEVICE_NONE and null when none).
void key_guardian_note_device(key_guardian_device device, const char* node);
// The program is about to mute the capture endpoint `source`, whose mute is `was_muted` now:
// told once, before the first such mute; later calls keep what was told until the program gives
// the mute back (key_guardian_note_mic_restored) or names another source.
void key_guardian_note_mic_muting(const char* source, bool was_muted);
// The program gave the endpoint its mute back (or let go of it): nothing to restore.
void key_guardian_note_mic_restored(void);

// The keycodes whose auto-repeat the program has turned off now (the whole set each time).
void key_guardian_note_repeat(const uint8_t keycodes[32]);

// Guardian side: reads the states sent on fd until the other end closes, and returns the last
// one (all zero when none came); the last endpoint message goes to *mic when given (inactive
// when none came), the last auto-repeat message to *repeat (no keycodes when none came).
key_guardian_state key_guardian_wait(int fd, key_guardian_mic* mic = nullptr, key_guardian_repeat* repeat = nullptr);

// Guardian side: its own X connection, opened at its start so that the releases are ready
// whatever happens to the program; null when there is no display, it lacks XTest, it was lost
// while the connection was made, or it did not answer in time (platform_x11_open_display).
struct _XDisplay* key_guardian_open_display(void);
// Releases the state's keys and buttons through XTest and waits until the server has them; the
// number released. A release of a key that is not down does nothing.
size_t key_guardian_release_x(struct _XDisplay* dpy, const key_guardian_state* state);

// X keeps one down bit per key: the release of a key the program held would let the user's own
// hold of it up too. So the keys and buttons the user holds on a physical device when the program
// has ended are released only once the user lets go of each (the window then sees the key go up
// exactly once, at the user's release).
// Takes them out of *state and returns them (none without a display).
key_guardian_state key_guardian_take_user_held(struct _XDisplay* dpy, key_guardian_state* state);
// Releases each of them once the user has let go of it on every physical device (watched through
// raw events, and looked at again every KEY_GUARDIAN_USER_RECHECK_MS), waiting as long as the user
// holds one; ends early when the display is lost. The number released.
constexpr int KEY_GUARDIAN_USER_RECHECK_MS = 1000;
size_t key_guardian_release_x_when_let_go(struct _XDisplay* dpy, const key_guardian_state* held);
