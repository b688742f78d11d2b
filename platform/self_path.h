// Where the program is: its own executable and the current directory.
#pragma once

// The absolute path of the running executable (from /proc/self/exe), a new string the caller
// frees with xfree; null on failure.
char* platform_self_path_alloc(void);

// The current working directory, a new string the caller frees with xfree; null on failure.
char* platform_current_dir_alloc(void);
