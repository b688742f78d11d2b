// Checks stay enabled in every build type.
#undef NDEBUG
#include "core/wcsxcpy.h"

#include <cassert>
#include <cstddef>

// Copies at most count - 1 units, then terminates: count 4 with "abcdef" leaves "abc" and returns
// 3.
int32_t wcsxcpy(char16_t* dst, const char16_t* src, int32_t count) {
    assert(dst != NULL);
    assert(src != NULL);
    if (count <= 0) return 0;
    int32_t n = 0;
    while (n < count - 1 && src[n] != 0) {
        dst[n] = src[n];
        n++;
    }
    dst[n] = 0;
    return n;
}
