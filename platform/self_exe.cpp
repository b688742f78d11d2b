#include "platform/self_exe.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

int platform_self_exe_path(std::string* out) {
    out->clear();
    // The link's length is not known up front: grow the buffer until the whole target fits.
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return errno;
        if ((size_t)n < buf.size()) {
            buf.resize((size_t)n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    // A program file replaced while running reads as "<path> (deleted)"; the path is still the
    // one to restart and to take the program directory from.
    static const char deleted[] = " (deleted)";
    const size_t dl = sizeof deleted - 1;
    if (buf.size() > dl && buf.compare(buf.size() - dl, dl, deleted) == 0) buf.resize(buf.size() - dl);
    if (buf.empty() || buf[0] != '/') return ENOENT;
    *out = std::move(buf);
    return 0;
}
