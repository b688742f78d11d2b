// The few values the program keeps in a per-user registry (start-on-boot values, the
// installer hint), stored in a small text file beside the settings file. Keys and value
// names compare without regard to ASCII case. Nothing here logs; failures are error numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

enum platform_registry_root : uint32_t {
    PLATFORM_REGISTRY_CURRENT_USER = 1,
    PLATFORM_REGISTRY_LOCAL_MACHINE = 2,
};

// Value types, numbered as the values were stored by earlier versions.
enum : uint32_t {
    PLATFORM_REGISTRY_NONE = 0,
    PLATFORM_REGISTRY_SZ = 1,      // text (UTF-8 here), stored with its NUL
    PLATFORM_REGISTRY_BINARY = 3,
    PLATFORM_REGISTRY_DWORD = 4,
    PLATFORM_REGISTRY_QWORD = 11,
};

// The file the values live in. Null restores the default, "Morvane.registry" in the working
// directory (the program directory, where the settings file is).
void platform_registry_set_file(const char* path);

// Reads one value. Returns 0 and fills *type and *data, ENOENT when the value (or the file)
// does not exist, or another error number when the file cannot be read.
int platform_registry_read(platform_registry_root root, const char* subkey, const char* name, uint32_t* type,
                           std::vector<uint8_t>* data);

// Creates or replaces one value. Returns 0 or an error number (EINVAL for a key or name with
// a tab or line break).
int platform_registry_write(platform_registry_root root, const char* subkey, const char* name, uint32_t type,
                            const void* data, size_t size);

// Deletes one value. Returns 0, ENOENT when there was no such value, or an error number.
int platform_registry_delete(platform_registry_root root, const char* subkey, const char* name);
