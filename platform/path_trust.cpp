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

bool platform_path_only_root_can_change(const char* path, std::string* why) {
    if (!path || !path[0]) return fail(why, "no path");
    char* resolved = realpath(path, nullptr);
    if (!resolved) return fail(why, std::string(path) + ": " + strerror(errno));
    std::string p = resolved;
    free(resolved);
    for (;;) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) return fail(why, p + ": " + strerror(errno));
        if (st.st_uid != 0) return fail(why, p + " is not owned by root");
        const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky_dir)
            return fail(why, p + " is writable by others than root");
        if (p == "/") return true;
        const size_t slash = p.rfind('/');
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
}
