// Bounded, always-terminated formatting with snprintf semantics.
#pragma once
#include <cstdarg>
#include <cstddef>

int sxprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsxprintf(char* buf, size_t size, const char* format, va_list args);
int sxprintf_at(char* buf, size_t size, size_t pos, const char* format, ...) __attribute__((format(printf, 4, 5)));
