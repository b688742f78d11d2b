// Starting the program again after its shutdown (a restart request from a client): the same
// program and options as a process of its own, elevated through the desktop's elevation
// program when asked and available.
#pragma once
#include <string>
#include <vector>

struct restart_environment {
    const char* elevation_program;  // null when the machine has none
    const char* display;            // DISPLAY, XAUTHORITY: null when unset
    const char* xauthority;
};

// The argument vector to start. `argv` is the program's restart vector (program path first).
// Elevated, the elevation program starts the program through env with the session's DISPLAY
// and XAUTHORITY (elevation clears the environment, and the window needs them); a program path
// that env would take for an assignment (it holds '=') goes without them. *elevated tells
// whether the vector runs elevated.
std::vector<std::string> restart_command(const std::vector<std::string>& argv, bool as_admin,
                                         const restart_environment& env, bool* elevated);

// Starts the program again, detached, in the program directory; logs what it starts and why
// it could not. `requested_by` (who asked, as the log names them; null or empty: not told) goes
// to the new run, whose log names them too.
void restart_program(bool as_admin, const char* requested_by);
