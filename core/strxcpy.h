// Bounded, always-terminated copies of narrow strings. Sizes count characters of the
// destination buffer, terminator included.
#pragma once
#include <cstdint>

int32_t strxcpy(char* dst, const char* src, int32_t size);
int32_t strxncpy(char* dst, int32_t dst_size, const char* src, int32_t src_len);
