// Bounded, always-terminated formatting with snprintf semantics.
#pragma once
#include <cstdarg>
#include <cstddef>

int sxprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsxprintf(char* buf, size_t size, const char* format, va_list args);
int sxprintf_at(char* buf, size_t size, size_t pos, const char* format, ...) __attribute__((format(printf, 4, 5)));

// The reason a check refused its input, written into the caller's buffer (`why` may be null or
// `why_size` 0: no reason wanted). fail() always returns false, so a check can `return
// r.fail("...")`.
struct sx_reason {
    char* why;
    size_t why_size;

    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
};
