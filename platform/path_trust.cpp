#include "platform/path_trust.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

bool platform_path_only_user_can_change(const char* path, uid_t uid, std::string* resolved, std::string* why) {
    if (!path || !path[0]) return fail(why, "no path");
    char* real = realpath(path, nullptr);
    if (!real) return fail(why, std::string(path) + ": " + strerror(errno));
    std::string p = real;
    free(real);
    if (resolved) *resolved = p;
    const std::string owner = uid == 0 ? "root" : "its owner";
    for (;;) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) return fail(why, p + ": " + strerror(errno));
        if (st.st_uid != 0 && st.st_uid != uid)
            return fail(why, p + (uid == 0 ? " is not owned by root" : " is not owned by you or root"));
        const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky_dir) return fail(why, p + " is writable by others than " + owner);
        if (p == "/") return true;
        const size_t slash = p.rfind('/');
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
}

bool platform_path_only_root_can_change(const char* path, std::string* why) {
    return platform_path_only_user_can_change(path, 0, nullptr, why);
}
