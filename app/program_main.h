// The main program: the start order up to the key guardian and the raw-input child, which
// branch off early, then the program's life (app/main_run.h). The program's main only calls
// it; it lies outside the app library, as it starts the settings window (ui/).
#pragma once

int program_main(int argc, char** argv);
