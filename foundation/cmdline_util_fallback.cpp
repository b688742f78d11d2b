// Stand-ins for three utilities that the command line needs before util.cpp has them. They are
// weak symbols: util.cpp's own definitions replace them at link time. Remove this file once
// util.cpp defines all three.
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/xmalloc.h"
#include "foundation/util.h"

// Returns a new string holding the part of path before its last slash, so "/opt/m/Morvane" gives
// "/opt/m". A path with no slash gives the current directory, or "." when getcwd fails. "/x" gives
// an empty string, because the slash is at index 0.
__attribute__((weak)) char* get_program_dir(const char* path) {
    const char* slash = strrchr(path, '/');
    if (slash != nullptr) return xstrndup(path, (size_t)(slash - path));
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) return xstrdup(buf);
    return xstrdup(".");
}

// Admin is judged by the effective user id alone, so a set-user-id start as root counts.
__attribute__((weak)) bool is_running_as_admin(void) {
    return geteuid() == 0;
}

// Returns a new zero-terminated UTF-16 copy, or null on a bad lead byte, a bad continuation byte,
// a code point above 0x10FFFF or a surrogate. A string that ends inside a sequence also fails,
// because the terminator fails the continuation test.
__attribute__((weak)) char16_t* utf_8_to_utf_16_alloc(const char* s) {
    if (s == nullptr) return nullptr;
    std::u16string out;
    const unsigned char* p = (const unsigned char*)s;
    while (*p) {
        uint32_t cp;
        int extra;
        if (*p < 0x80) {
            cp = *p;
            extra = 0;
        } else if ((*p & 0xe0) == 0xc0) {
            cp = *p & 0x1f;
            extra = 1;
        } else if ((*p & 0xf0) == 0xe0) {
            cp = *p & 0x0f;
            extra = 2;
        } else if ((*p & 0xf8) == 0xf0) {
            cp = *p & 0x07;
            extra = 3;
        } else {
            return nullptr;
        }
        p++;
        for (int i = 0; i < extra; i++, p++) {
            if ((*p & 0xc0) != 0x80) return nullptr;
            cp = (cp << 6) | (*p & 0x3f);
        }
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return nullptr;
        // The code point is split into a surrogate pair, so U+1F600 becomes 0xF600 after the
        // subtraction, then 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += (char16_t)(0xd800 + (cp >> 10));
            out += (char16_t)(0xdc00 + (cp & 0x3ff));
        } else {
            out += (char16_t)cp;
        }
    }
    // Two zeroed units are allocated beyond the data, and they end the string.
    char16_t* result = (char16_t*)xcalloc(out.size() + 2, sizeof(char16_t));
    memcpy(result, out.data(), out.size() * sizeof(char16_t));
    return result;
}
