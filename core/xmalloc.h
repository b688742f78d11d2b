// Allocation that never returns a null pointer for a real request, and helpers for plain
// heap arrays of `count` items of `item_size` bytes (the caller keeps the count).
#pragma once
#include <cstddef>

void* xmalloc(size_t size);
void* xcalloc(size_t count, size_t size);
void* xrealloc(void* block, size_t size);
void xfree(void* block);
void* xmemdup(const void* block, size_t size);
char* xstrdup(const char* s);  // null gives null
char* xstrndup(const char* s, size_t n);

void* xarray_resize(void* block, size_t old_count, size_t new_count, size_t item_size);
void* xarray_insert(void* block, size_t index, size_t count, size_t item_size);
void* xarray_remove(void* block, size_t index, size_t count, size_t item_size);
void* xarray_move(void* block, size_t count, size_t item_size, size_t from, size_t to);

[[noreturn]] void out_of_memory(void);
