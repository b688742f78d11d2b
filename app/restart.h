// Starting the program again after its shutdown (a restart request from a client, the window's
// "Restart as Admin", the restart after an update): the same program file and options, elevated
// through the desktop's elevation program when asked and available, in place of the process that
// ends (exec): the new run keeps its process id, its parent, its terminal and process group, its
// display and its environment, so that it runs where the old one did and whoever waits for the
// program (a terminal's shell, `make run`) waits for the new run.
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

// What a restart starts: the argument vector (program first) and whether it runs elevated.
struct restart_plan {
    std::vector<std::string> argv;
    bool elevated;
};

// Makes the plan and logs it (the shutdown calls it while its log is open). `requested_by` (who
// asked, as the log names them; null or empty: not told) goes to the new run, whose log names
// them too.
restart_plan restart_plan_make(bool as_admin, const char* requested_by);
// Replaces the process by the plan's program, started in the program directory, at the very end
// of the shutdown. Returns only when that failed: says why on standard error and returns 1 (the
// exit code of the run that could not restart).
int restart_exec(const restart_plan& plan);
