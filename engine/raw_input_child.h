// The raw-input child: the main program started with "--ric <base>". It reads the raw key and
// mouse-button transitions of every input device (XInput2 raw events, wherever the focus is)
// while the parent wants them, and writes each as a `ric_record` into ring 1; ring 2 brings the
// parent's kind-3 records that switch raw input on and off. Synthetic input (the XTEST devices)
// is written with the null device handle. It logs to "Morvane_RawInput.log" in its working
// directory, shows no message boxes (a fatal error ends it, and the parent starts a new one),
// and ends when the thread that started it ends.
#pragma once
#include <cstdint>

#include "engine/ric.h"
#include "platform/xi2_input.h"

// The child's whole life; never returns.
[[noreturn]] void raw_input_child_main(const char* base);

// The ring record of a raw event. False when the event is not passed on: a key without a
// virtual-key code or with a code of 255 and up, a button that is no mouse key (wheel steps).
bool raw_input_child_record(const xi2_event* event, ric_record* out);

// Scan code of a key for its record: the set-1 make code's low 7 bits, plus 0xE000 for an
// extended key; 0 when the key has none.
uint16_t raw_input_child_scan_code(uint16_t vk, bool extended);
