// The checks of this library stay enabled in every build type, release included.
#undef NDEBUG
#include "core/xmalloc.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

void out_of_memory(void) {
    static const char msg[] = "out of memory\n";
    // The 15 bytes of the message, its terminating NUL included.
    ssize_t ignored = write(2, msg, sizeof msg);
    (void)ignored;
    assert(0 && "out of memory");
    _exit(1);
}

void* xmalloc(size_t size) {
    if (size == 0) return nullptr;
    void* p = std::malloc(size);
    if (!p) out_of_memory();
    return p;
}

void* xcalloc(size_t count, size_t size) {
    if (count == 0 && size == 0) return nullptr;
    if (size != 0 && count > SIZE_MAX / size) out_of_memory();
    // calloc(0, n) may return null on some systems; ask for one byte so the caller gets a block.
    void* p = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    if (!p) out_of_memory();
    return p;
}

void* xrealloc(void* block, size_t size) {
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    void* p = std::realloc(block, size);
    if (!p) out_of_memory();
    return p;
}

void xfree(void* block) { std::free(block); }

void* xmemdup(const void* block, size_t size) {
    if (!block || size == 0) return nullptr;
    void* p = xmalloc(size);
    std::memcpy(p, block, size);
    return p;
}

char* xstrdup(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    char* p = static_cast<char*>(xmalloc(n + 1));
    std::memcpy(p, s, n + 1);
    return p;
}

char* xstrndup(const char* s, size_t n) {
    if (!s || n == 0) return nullptr;
    size_t len = 0;
    while (len < n && s[len] != '\0') len++;
    char* p = static_cast<char*>(xmalloc(len + 1));
    std::memcpy(p, s, len);
    p[len] = '\0';
    return p;
}

static size_t checked_bytes(size_t count, size_t item_size) {
    // A count x size product that does not fit is a request no allocator can serve.
    if (item_size != 0 && count > SIZE_MAX / item_size) out_of_memory();
    return count * item_size;
}

// The parameters carry the names that the assertion reports show.
void* xarray_resize(void* ptr, size_t old_count, size_t new_count, size_t size) {
    assert(size);
    if (old_count == new_count) return ptr;
    size_t new_bytes = checked_bytes(new_count, size);
    void* p = xrealloc(ptr, new_bytes);
    if (p && new_count > old_count) {
        std::memset(static_cast<char*>(p) + old_count * size, 0, (new_count - old_count) * size);
    }
    return p;
}

void* xarray_insert(void* ptr, size_t index, size_t count, size_t size) {
    assert(ptr);
    assert(index <= count);
    assert(size);
    if (count == SIZE_MAX) out_of_memory();
    char* p = static_cast<char*>(xrealloc(ptr, checked_bytes(count + 1, size)));
    if (index < count) {
        std::memmove(p + (index + 1) * size, p + index * size, (count - index) * size);
    }
    std::memset(p + index * size, 0, size);
    return p;
}

void* xarray_remove(void* ptr, size_t index, size_t count, size_t item_size) {
    assert(ptr && index < count);
    assert(item_size);
    char* p = static_cast<char*>(ptr);
    if (index + 1 < count) {
        std::memmove(p + index * item_size, p + (index + 1) * item_size, (count - index - 1) * item_size);
    }
    return xrealloc(p, (count - 1) * item_size);
}

void* xarray_move(void* block, size_t count, size_t item_size, size_t from, size_t to) {
    if (from == to) return block;
    // Checked before the copy below, which would otherwise read past the block.
    assert(from < count && to < count);
    char* p;
    if (from < to) {
        p = static_cast<char*>(xarray_insert(block, to + 1, count, item_size));
        std::memcpy(p + (to + 1) * item_size, p + from * item_size, item_size);
        p = static_cast<char*>(xarray_remove(p, from, count + 1, item_size));
    } else {
        p = static_cast<char*>(xarray_insert(block, to, count, item_size));
        std::memcpy(p + to * item_size, p + (from + 1) * item_size, item_size);
        p = static_cast<char*>(xarray_remove(p, from + 1, count + 1, item_size));
    }
    return p;
}
