// Whether only root can change what a path leads to: the test made before a file is run with
// root's rights or handed to a root-owned store.
#pragma once
#include <string>

// True when the path (symbolic links resolved) and every folder above it are owned by root
// and writable by no one else: no group or other write permission, except on a folder with the
// sticky bit (such as /tmp), where no one but root can rename or remove root's entries.
// Otherwise false with the reason (the offending path and why) in *why, when given.
bool platform_path_only_root_can_change(const char* path, std::string* why);
