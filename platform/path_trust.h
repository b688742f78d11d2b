// Whether only a given user (and root) can change what a path leads to: the test made before a
// file is run or handed to a store that trusts it.
#pragma once
#include <sys/types.h>

#include <string>

// True when the path (symbolic links resolved) and every folder above it are owned by `uid` or
// by root and writable by no one else: no group or other write permission, except on a folder
// with the sticky bit (such as /tmp), where no one but an entry's owner and root can rename or
// remove it. A symbolic link met on the way (the path as written, and the links' own targets)
// counts too: one that another user owns, in a folder that others than `uid` and root can
// write to, is refused, since its owner can replace it whatever it leads to. *resolved (when
// given) receives the resolved path that was checked: the one to use. Otherwise false with the
// reason (the offending path and why) in *why, when given.
bool platform_path_only_user_can_change(const char* path, uid_t uid, std::string* resolved, std::string* why);
// The same for root alone (uid 0).
bool platform_path_only_root_can_change(const char* path, std::string* why);
