// Durable file replacement.
#pragma once
#include <cstddef>
#include <cstdint>

// Reads the whole regular file at path into a new block (*data, freed with xfree; null for an
// empty file) of *size bytes. Only a regular file is read: opening never waits (a named pipe,
// a device or a directory is refused at once), so reading can neither hang nor run without
// end. Returns 0, EINVAL for anything but a regular file, EFBIG when it holds more than
// max_size bytes, or the error number of the failing step.
int platform_file_read_regular(const char* path, uint64_t max_size, uint8_t** data, size_t* size);

// Writes size bytes to the file tmp_path (created or truncated), flushes them to the disk,
// renames it over path and flushes path's directory, so that after a crash path holds
// either its old or its new content. Returns 0, or the error number of the first failing
// step. When writing the temporary file fails it is deleted; when only the rename fails it
// stays on disk and path keeps its old content.
int platform_file_replace_durably(const char* tmp_path, const char* path, const void* data, size_t size);

// platform_file_replace_durably through a temporary file beside path named
// "<path>.<pid>.<n>.tmp", n counting up with every call in this process (so that threads and
// processes writing the same file never share a temporary file).
int platform_file_replace_via_temp(const char* path, const void* data, size_t size);

// Deletes the temporary files of platform_file_replace_via_temp beside path whose process no
// longer runs (a write cut short by a kill or a crash leaves its temporary file). Returns the
// number deleted.
size_t platform_file_remove_orphan_temps(const char* path);

// Flushes the directory that holds path (so that a rename or a new name in it survives a
// crash). Returns 0 or an error number.
int platform_file_sync_parent_dir(const char* path);

// Renames from over to, replacing an existing to. Returns 0 or an error number.
int platform_file_rename_replace(const char* from, const char* to);

// Renames from to to only when to does not exist (then EEXIST, and nothing changes). Returns 0
// or an error number.
int platform_file_rename_no_replace(const char* from, const char* to);
