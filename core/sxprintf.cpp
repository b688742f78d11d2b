// Checks stay enabled in every build type.
#undef NDEBUG
#include "core/sxprintf.h"

#include <cassert>
#include <cstdio>

// Returns what vsnprintf returns, the length of the full output, so a result of size or more means
// the text was cut to size - 1 characters. An encoding error becomes -1.
int vsxprintf(char* buf, size_t size, const char* format, va_list args) {
    assert(buf != NULL && size >= 1);
    int len = std::vsnprintf(buf, size, format, args);
    buf[size - 1] = '\0';
    return len < 0 ? -1 : len;
}

int sxprintf(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int len = vsxprintf(buf, size, format, args);
    va_end(args);
    return len;
}

// Writes at offset pos, as when appending after an earlier sxprintf. A pos at or past size writes
// nothing and returns 0, and the last byte is still terminated.
int sxprintf_at(char* buf, size_t size, size_t pos, const char* format, ...) {
    assert(buf != NULL && size >= 1);
    int len = 0;
    if (pos < size) {
        va_list args;
        va_start(args, format);
        len = std::vsnprintf(buf + pos, size - pos, format, args);
        va_end(args);
        assert(len >= 0);
    }
    buf[size - 1] = '\0';
    return len;
}

bool sx_reason::fail(const char* format, ...) {
    if (why && why_size) {
        va_list args;
        va_start(args, format);
        vsxprintf(why, why_size, format, args);
        va_end(args);
    }
    return false;
}
