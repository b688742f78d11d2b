// Bounded, always-terminated copy of UTF-16 strings; count is in 16-bit characters,
// terminator included.
#pragma once
#include <cstdint>

int32_t wcsxcpy(char16_t* dst, const char16_t* src, int32_t count);
