// The running processes, read from the proc file system: their ids, and the path of the program
// each one runs.
//
// Programs run through the Windows compatibility layer (wine) show its loader as their
// executable ("wine64-preloader", "wine-preloader", "wine64", "wine"); for those the program is
// taken from the command line, where the loader names the Windows program it runs
// (e.g. "C:\Games\game.exe", or "game.exe" as it was typed).
//
// Every call takes the root of the proc file system (null: "/proc") so that tests can give a
// tree of their own. Nothing here logs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Room for a path and its terminator.
inline constexpr size_t PLATFORM_PROCESS_PATH_SIZE = 4096;

// The ids of the running processes in ascending order (threads are not listed). False, with
// *out empty, when the folder cannot be read.
bool platform_process_list_ids(const char* proc_root, std::vector<uint32_t>* out);

// Writes the path of the program that process `pid` runs into out (terminated) and returns its
// length; 0, with out empty, when it cannot be known (the process has ended or is a zombie, no
// access, a kernel thread, or the path does not fit). A program deleted since it started keeps
// its path (without the " (deleted)" mark).
size_t platform_process_image_path(const char* proc_root, uint32_t pid, char* out, size_t out_size);

// The rule behind platform_process_image_path once the executable's path and the command line
// (arguments each ended by a zero byte, as the proc file system gives them) are read: the
// Windows program for a wine loader, else the executable. Returns the length written, 0 when
// nothing fits.
size_t platform_process_program_path(const char* exe, const char* cmdline, size_t cmdline_size, char* out,
                                     size_t out_size);

// Writes the value of the environment variable `name` of process `pid` (as it was when its
// program started) into out (terminated) and returns its length; 0, with out empty, when it is
// not set, empty, cannot be read (another user's process, an ended one) or does not fit.
size_t platform_process_environment_value(const char* proc_root, uint32_t pid, const char* name, char* out,
                                          size_t out_size);
