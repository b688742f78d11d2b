#include "platform/self_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/xmalloc.h"

char* platform_self_path_alloc(void) {
    // readlink does not say whether the name was cut: grow until it fits.
    for (size_t cap = PATH_MAX;; cap *= 2) {
        char* buf = static_cast<char*>(xmalloc(cap));
        ssize_t n = readlink("/proc/self/exe", buf, cap);
        if (n < 0) {
            xfree(buf);
            return nullptr;
        }
        if ((size_t)n < cap) {
            buf[n] = '\0';
            return buf;
        }
        xfree(buf);
        if (cap > (1u << 20)) return nullptr;
    }
}

char* platform_current_dir_alloc(void) {
    for (size_t cap = 2048;; cap *= 2) {
        char* buf = static_cast<char*>(xmalloc(cap));
        if (getcwd(buf, cap)) return buf;
        int err = errno;
        xfree(buf);
        if (err != ERANGE || cap > (1u << 20)) return nullptr;
    }
}
