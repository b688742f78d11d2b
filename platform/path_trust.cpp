#include "platform/path_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

// The most links followed on the way to one path (the kernel's own bound); more fail the
// resolution anyway.
constexpr int MAX_LINKS = 40;

bool owned_by_user_or_root(uid_t owner, uid_t uid) { return owner == uid || owner == 0; }

// Every symbolic link met on the way to `path` as written (and on the way to each link's target):
// a link that another user owns, in a folder that others than `uid` and root can write to, is
// that user's to replace at any time (a sticky bit keeps others' entries, not the owner's own).
// *links counts the links followed, to stop a loop.
bool links_on_the_way(const std::string& path, uid_t uid, int* links, std::string* why) {
    std::string at = path[0] == '/' ? "/" : "";
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        const std::string folder = at.empty() ? "." : at;
        const std::string next = at.empty() ? name : at == "/" ? "/" + name : at + "/" + name;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) return true;  // the resolution reports it
        if (S_ISLNK(st.st_mode)) {
            struct stat in;
            if (stat(folder.c_str(), &in) != 0) return true;
            const bool others_write = (in.st_mode & (S_IWGRP | S_IWOTH)) || !owned_by_user_or_root(in.st_uid, uid);
            if (!owned_by_user_or_root(st.st_uid, uid) && others_write)
                return fail(why, next + " is a link of another user (uid " + std::to_string(st.st_uid) +
                                     ") in a folder others can write to");
            if (++*links > MAX_LINKS) return true;
            char target[PATH_MAX];
            const ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
            if (n <= 0) return true;
            target[n] = '\0';
            const std::string to = target[0] == '/' ? std::string(target) : folder + "/" + target;
            if (!links_on_the_way(to, uid, links, why)) return false;
        }
        at = next;
    }
    return true;
}

}  // namespace

bool platform_path_only_user_can_change(const char* path, uid_t uid, std::string* resolved, std::string* why) {
    if (!path || !path[0]) return fail(why, "no path");
    int links = 0;
    if (!links_on_the_way(path, uid, &links, why)) return false;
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
