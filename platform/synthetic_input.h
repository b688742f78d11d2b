// Synthetic keyboard and mouse-button input into the X session (XTest), and the record of what
// this process injected.
//
// X11 gives injected input no sender tag, and every XTest client shares one "XTEST" device, so
// input capture cannot tell this program's synthetic keys from another tool's by the event
// alone. Every key and button sent here is therefore remembered until input capture claims its
// echo with `synthetic_input_claim_own` (or it grows stale). A claimed event stands for the
// program's own input marker.
#pragma once
#include <cstddef>
#include <cstdint>

// The marker of the program's own synthetic input: the value that input capture reports as an
// event's extra information when `synthetic_input_claim_own` recognised it.
constexpr uint64_t own_input_marker = 0x4D52564E4F574E31ull;  // "MRVNOWN1"

enum synthetic_input_kind : uint8_t {
    SYNTHETIC_INPUT_KEY = 0,
    SYNTHETIC_INPUT_MOUSE_BUTTON = 1,
};

struct synthetic_input {
    uint8_t kind;   // synthetic_input_kind
    uint16_t vk;    // virtual-key code; for a mouse button 0x01, 0x02, 0x04, 0x05 or 0x06
    bool extended;  // the extended-key flag of a key (navigation keys, right Ctrl/Alt, ...)
    bool up;        // release instead of press
};

// Receives one line of text (no line feed) for the log, on any thread; it must not call this
// module (its lock may be held).
typedef void (*synthetic_input_report_fn)(const char* text);

// Opens the program's own connection to the display named by DISPLAY (done by the first send
// when not called) and watches it. False when there is no display or it lacks XTest.
//
// The server may drop that connection alone while the display lives on (a client kill of it, a
// fatal error on it). The keys and buttons held through it stay down at the server, on the XTEST
// device that every XTest client shares. The watch sees the loss at once (a thread of its own,
// woken only by the connection's hang-up) and makes a new connection, which the held keys carry
// over to: their releases go out on it. Meanwhile a send sends nothing. When no new connection
// can be made, nothing is sent any more and the program is told as for a lost display
// (platform_x11_tell_lost); the key guardian, still told of the held keys, releases them at the
// program's end. When the whole display has gone (platform_x11_connection_lost, before a try or
// after the last), the connection's end is no loss of its own: nothing more is tried or reported.
//
// With a report function (kept for later calls), each connection opened is reported ("X
// connection of synthetic input opened (resource base 0x...)": a client kill of that resource
// ends it), and so is each loss, once.
bool synthetic_input_init(synthetic_input_report_fn report = nullptr);
// Releases every key and button still held through `synthetic_input_send`, then closes the
// connection.
void synthetic_input_deinit(void);
// Ends the watch on the connection and leaves the connection as it is: for the end of key
// output, after which nothing is sent. synthetic_input_init watches it again.
void synthetic_input_end_watch(void);

// Sends the events in order and waits until the server has processed them. Events whose key or
// button the current keyboard map lacks are left out. Returns the number of events sent.
// A key or button goes up on the keycode or button it went down on, whatever the keyboard map
// says by then.
size_t synthetic_input_send(const synthetic_input* events, size_t count);

// Whether the user holds this event's key or button on a physical device now (X keeps one down
// bit per key: releasing what the user holds as well would let the user's hold up too). One round
// trip per device: for the stop, not for the key path. False when that cannot be told.
bool synthetic_input_user_holds(const synthetic_input* event);

// Input capture: true when an event of this kind (X keycode, or X button number) and direction
// is the echo of one that this process sent; the oldest matching record is consumed. Records
// older than a few seconds are dropped unclaimed.
bool synthetic_input_claim_own(uint8_t kind, unsigned code, bool down);

// Number of records not yet claimed (for tests and diagnostics).
size_t synthetic_input_pending_own(void);
