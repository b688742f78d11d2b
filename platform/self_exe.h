// Where the running program's file lives.
#pragma once
#include <string>

// Absolute path of the running program's file (the target of /proc/self/exe). Returns 0 and
// fills out, or an errno value and leaves out empty.
int platform_self_exe_path(std::string* out);
