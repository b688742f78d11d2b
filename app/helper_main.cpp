// The program's helper processes, which the program starts itself: the key guardian
// ("--key-guardian") and the raw-input child ("--ric"). An executable of their own links only
// what they use, so neither carries the start-up and the pages of the settings window's, the
// sound effects' and the network's libraries. The program falls back on its own executable for
// them when this one is not beside it.
#include "engine/program_start.h"

namespace {

void no_quit(void) {}

}  // namespace

int main(int argc, char** argv) {
    program_start_common(argc, argv, no_quit);
    return 2;  // started for nothing it knows
}
