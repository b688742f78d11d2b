// The key guardian's process (platform/key_guardian.h): the main program started with
// "--key-guardian" and its end of the socket as descriptor 3.
#pragma once
#include "platform/key_guardian.h"

// Waits for the program's end, then releases the keys and buttons it was last told of, writes an
// all-zero report to the device route's node, turns X auto-repeat back on where the program turned
// it off and gives the capture endpoint it was told of its mute back; never returns.
[[noreturn]] void key_guardian_child_main(void);

// The device part: opens the node as the route does and writes an all-zero report of its
// layout. 0, or the error number.
int key_guardian_release_device(const key_guardian_state* state);

// The auto-repeat part: turns auto-repeat back on for the keycodes the program turned it off for
// (after their releases, on the guardian's own connection; nothing without one).
void key_guardian_put_back_repeat(struct _XDisplay* dpy, const key_guardian_repeat* repeat);

// The microphone part: sets the endpoint's mute to what it was before the program muted it
// (nothing when there is none to restore). 0, or the sound server's error code.
int key_guardian_restore_mic(const key_guardian_mic* mic);
