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
// The archive in an open file, read from its start (the descriptor is duplicated; the caller
// keeps its own). Null for a negative descriptor or a missing destination.
unzipper_job* unzipper_job_create_from_fd(int fd, const char* destination);
// Extracts every entry; false at the first failure (the entries before it stay written).
// Entry names may separate folders with "/" or "\"; a name ending in one of them is a folder
// entry and is skipped (the files inside create their folders). A name that is empty,
// absolute, holds a ".." component or makes a path longer than UNZIPPER_MAX_PATH fails the
// job before anything is written, and so does an entry that a Unix archiver marked as a
// symbolic link or a special file (or as a folder without a trailing separator). Files are
// installed 0755 when marked executable for their owner, else 0644: no stored mode is taken
// as it stands.
bool unzipper_job_run(unzipper_job* job);
void unzipper_job_free(unzipper_job* job);

// Creates the folder and its parents. 0 when the folder exists afterwards, else -1.
int unzipper_mkdir_p(const char* path, uint32_t mode);
