// Extraction of a zip archive (libzip) into a folder. Its lines go to standard output.
#pragma once
#include <cstddef>
#include <cstdint>

// The longest destination path of an entry, in bytes; an entry whose path would be longer is
// refused (never cut).
inline constexpr size_t UNZIPPER_MAX_PATH = 1023;

struct unzipper_job;

// Exactly one source: a file path, or data and size (the data is copied). Null when both or
// neither source is given, or the destination is missing.
unzipper_job* unzipper_job_create(const char* archive_path, const void* data, uint64_t size, const char* destination);
// Extracts every entry; false at the first failure (the entries before it stay written).
// Entry names may separate folders with "/" or "\"; a name ending in one of them is a folder
// entry and is skipped (the files inside create their folders). A name that is empty,
// absolute, holds a ".." component or makes a path longer than UNZIPPER_MAX_PATH fails the
// job before anything is written. File modes stored by Unix archivers are kept (the
// permission bits only); other files get 0644.
bool unzipper_job_run(unzipper_job* job);
void unzipper_job_free(unzipper_job* job);

// Creates the folder and its parents. 0 when the folder exists afterwards, else -1.
int unzipper_mkdir_p(const char* path, uint32_t mode);
