// Checks stay enabled in every build type.
#undef NDEBUG
#include "core/strxcpy.h"

#include <cassert>
#include <cstdint>
#include <cstring>

int32_t strxcpy(char* dst, const char* src, int32_t size) {
    // Checked here as well, so that a failed check names this function.
    assert(dst != NULL);
    assert(src != NULL);
    // The same copy as strxncpy with no limit on the source but its terminator.
    return strxncpy(dst, size, src, INT32_MAX);
}

int32_t strxncpy(char* dst, int32_t dst_size, const char* src, int32_t src_len) {
    assert(dst != NULL);
    assert(src != NULL);
    if (dst_size <= 0 || src_len <= 0) return 0;
    int32_t limit = dst_size - 1 < src_len ? dst_size - 1 : src_len;
    int32_t n = 0;
    while (n < limit && src[n] != '\0') {
        dst[n] = src[n];
        n++;
    }
    dst[n] = '\0';
    return n;
}
