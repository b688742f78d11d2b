// The main program's side of the overlay program: each turn the supervision runs with the
// current profile's overlay switch and the endpoint's state; a stream client's child_hello
// makes it the overlay when its connection is held by an overlay this program started (any other
// client saying so is logged and left alone), and the end of that client's connection has it started again; the
// shutdown closes its connection. Main thread only.
#pragma once
#include "app/main_ipc.h"

// Step 7 of a main loop turn: turns away late duplicates, forgets ended overlays, supervises.
void main_overlay_turn(void);
// A stream client sent child_hello: it becomes the overlay when an overlay this program started
// holds its connection; otherwise it is logged and stays an ordinary client.
void main_overlay_child_hello(ipc_client* client);
// A stream client's connection ended (call before the client is freed).
void main_overlay_client_gone(const ipc_client* client);
// Closes the overlay's connection (shutdown).
void main_overlay_stop(void);
