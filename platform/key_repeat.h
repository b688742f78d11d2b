// Presses through XTest that the X server does not auto-repeat.
//
// The X server repeats a key held through XTest like a key the user holds: after its delay, about
// 25 times a second, the focused program gets press/release pairs ("vvvv..." in a text field for
// a character key the program holds for voice, a tap or a held-back release). The server decides
// whether a key repeats when the key goes down, from the key's auto-repeat setting (the core
// keyboard control) at that moment, and never looks at it again for that press. So the press is
// bracketed: the key's auto-repeat is turned off just before the XTest press and back on just
// after it, the three requests going out in one write, so the server never holds the change
// beyond them. Keys whose auto-repeat is off are left alone; the global repeat mode and the rate
// are never touched; the user's own typing keeps repeating as the desktop set it.
//
// Every keycode turned off is told to the key guardian before the request is queued and withdrawn
// once it is back on (should the program end between the two, the guardian turns it back on). The
// calls make one-way requests on the caller's connection and flush it, never a round trip (safe on
// the key paths), except key_repeat_learn. A lost connection gets no request. Threads: any; the
// calls take a lock of their own (and the guardian's), so they may be made under any other lock;
// each uses only the display it is given, which the caller must be allowed to use.
#pragma once
#include <cstddef>
#include <cstdint>

struct _XDisplay;

// Reads the server's per-key auto-repeat on this connection (one round trip: never on a key path).
// False when it could not be read (a lost connection). Until a first learn, presses are sent as
// they are.
bool key_repeat_learn(struct _XDisplay* dpy);

// Before the XTest press of keycode on dpy: flushes what waits and queues the key's auto-repeat
// off, when it is on. True then, and key_repeat_after_press must follow the press at once.
bool key_repeat_before_press(struct _XDisplay* dpy, unsigned keycode);
// Right after that press: queues the auto-repeat back on and flushes the three requests.
void key_repeat_after_press(struct _XDisplay* dpy, unsigned keycode);

// The guardian's side: turns auto-repeat back on for every keycode of the bitmap (bit n of byte
// n / 8 is keycode n) and waits until the server has the requests. The number of keycodes.
size_t key_repeat_put_back(struct _XDisplay* dpy, const uint8_t keycodes[32]);
