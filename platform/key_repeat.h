// Auto-repeat of the keys this process holds down through XTest.
//
// The X server repeats a key held through XTest like a key the user holds: after its delay, about
// 25 times a second, the focused program gets press/release pairs ("vvvv..." in a text field for
// a character key the program holds for voice, a tap or a held-back release). The server decides
// whether a key repeats when the key goes down, from its per-key auto-repeat setting (the core
// keyboard control, which the X server keeps for the master keyboard and its attached devices).
// So a keycode that this process is about to hold through XTest has its auto-repeat turned off
// just before its press, when it was on, and turned back on just after the last of its holders
// let it go. Nothing else changes: keys whose repeat was off are left alone, the global repeat
// mode and the rate are never touched, and a key that the program does not hold keeps repeating
// for the user (a key the program holds is down on the server, so nobody else can type it
// meanwhile). A press of the user's own that the grab passes on as a copy held through XTest is
// such a hold: it does not repeat either.
//
// Every keycode turned off is told to the key guardian before the change is sent (it turns it
// back on when the program ends in any way), and recorded for a crash of both (below). Calls are
// one-way requests on the caller's connection, never a round trip (safe on the key paths), except
// key_repeat_learn. A lost connection gets no request: what it would have put back waits for the
// next call on a live connection, or for the guardian. Threads: any; the calls take a lock of
// their own (and the guardian's), so they may be made under any other lock; each call uses only
// the display it is given, which the caller must be allowed to use.
//
// The record: a file in the user's runtime directory ($XDG_RUNTIME_DIR, when it is the user's own
// and closed to others) named after the display, holding the keycodes whose auto-repeat was on
// when this process first learned the server's settings. It is written at that first learn and
// removed at an orderly end (key_repeat_end). When it is found at a start (the program and its
// guardian were both killed), every keycode it marks that is now off is turned back on first.
#pragma once
#include <cstddef>
#include <cstdint>

struct _XDisplay;

// Who holds a keycode: holds of different holders are counted apart, and a keycode is put back
// only when no holder holds it any more.
enum key_repeat_holder : uint8_t {
    KEY_REPEAT_SYNTHETIC = 0,  // the synthetic route's connection
    KEY_REPEAT_GRAB = 1,       // the grab's XTest copies of the user's keys
    KEY_REPEAT_HOLDERS = 2,
};

// Reads the server's per-key auto-repeat on this connection (one round trip: never on a key path)
// and puts back what is due (the record of an earlier run the first time; keycodes whose holder's
// connection was lost). Keycodes this process turned off keep what they had before. False when
// the settings could not be read (a lost connection); until a first learn, holds change nothing.
bool key_repeat_learn(struct _XDisplay* dpy);

// Before the XTest press of keycode on dpy: turns its auto-repeat off when it is on and no holder
// holds it yet (the request goes before the press in the connection's order; the caller flushes).
void key_repeat_hold(struct _XDisplay* dpy, key_repeat_holder holder, unsigned keycode);
// After the XTest release of keycode on dpy (the request follows it; the caller flushes): the
// holder lets go, and the last one puts the auto-repeat back.
void key_repeat_let_go(struct _XDisplay* dpy, key_repeat_holder holder, unsigned keycode);
// The holder lets go of every keycode it holds (its connection is closed or lost: dpy null, or a
// lost one, puts back nothing now).
void key_repeat_let_go_all(struct _XDisplay* dpy, key_repeat_holder holder);

// An orderly end of the process: the record is removed when nothing is turned off any more.
void key_repeat_end(void);

// Whether this process has the keycode's auto-repeat turned off now (tests, diagnostics).
bool key_repeat_is_off(unsigned keycode);

// The record's path for the display name (null: DISPLAY) into out; false when there is no
// runtime directory fit for it.
bool key_repeat_record_path(const char* display, char* out, size_t size);

// The guardian's side: turns auto-repeat back on for every keycode of the bitmap (bit n of byte
// n / 8 is keycode n) and waits until the server has the requests. The number of keycodes.
size_t key_repeat_put_back(struct _XDisplay* dpy, const uint8_t keycodes[32]);
