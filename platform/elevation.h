// Administrator rights: whether the process has them, and running a program with them.
#pragma once
#include <string>
#include <vector>

// True when the effective user is root.
bool platform_is_elevated(void);

// The program that asks the user to authenticate and then runs a program as root.
inline constexpr const char* PLATFORM_ELEVATION_PROGRAM = "/usr/bin/pkexec";

// Called once when an elevated run has ended, with its exit code: 0 when the program ran and
// succeeded; pkexec gives 126 when the user dismissed the prompt and 127 when the user was not
// authorised; 127 also when pkexec could not be started, PLATFORM_ELEVATION_MISSING when it is
// not installed.
// The exit code given when the elevation program is not installed.
inline constexpr int PLATFORM_ELEVATION_MISSING = -2;
typedef void (*platform_elevation_done_fn)(int exit_code, void* ctx);

// Runs argv (argv[0] the program's absolute path) through pkexec, as an argument vector, never
// through a shell. Does not wait: done runs on a thread of its own once the run has ended (on
// the calling thread when pkexec is missing or cannot be started). The run is not tied to this process and
// goes on when the program ends.
void platform_elevation_run(const std::vector<std::string>& argv, platform_elevation_done_fn done, void* ctx);
