// Named shared memory between processes (POSIX shared memory objects, "/name"). Only the
// creating user can open an object: it is made with mode 0600 and an open checks the owner and
// the mode. Nothing here logs; failures return the errno value.
#pragma once
#include <cstddef>

struct platform_shm {
    void* data;   // the mapping, readable and writable; null when none
    size_t size;  // bytes mapped
};

// Makes a new object of `size` zero bytes (it must not exist yet) and maps it whole. On failure
// *failed_call (when given) names the call that failed ("shm_open", "ftruncate", "mmap", ...).
int platform_shm_create(const char* name, size_t size, platform_shm* out, const char** failed_call);

// Maps the first `size` bytes of an existing object. EACCES when it belongs to another user
// or others may open it; EINVAL when it is smaller than size.
int platform_shm_open(const char* name, size_t size, platform_shm* out, const char** failed_call);

// Removes the name; mappings stay valid until they are closed.
int platform_shm_unlink(const char* name);

// Unmaps; a closed or zeroed record is ignored.
void platform_shm_close(platform_shm* shm);
