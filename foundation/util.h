// Clocks, the random seed, paths and strings, resources, processes, the registry stand-in,
// whole-file and atomic writes, UTF-8/UTF-16 conversion and the hex dump.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"

struct byte_span {
    uint8_t* data;
    uint64_t size;
};

// Clocks and timing.
uint64_t get_unix_time_ms(void);  // 0 when the clock fails
uint64_t get_unix_time_s(void);   // 0 when the clock fails
uint64_t get_ticks_ms(void);      // milliseconds since boot: the interval clock of every loop and time-out
void sleep_ms(uint32_t ms);
void seed_rand_once(void);

// Paths and strings.
char* get_program_path(void);            // own executable's path (xfree), null on failure
char* get_program_dir(const char* path); // the part before the last path separator, else the current directory
bool str_equal(const char* a, const char* b);         // first 8192 characters equal, or both null
bool wcs_equal(const char16_t* a, const char16_t* b);
char* str_trim_in_place(char* s);
char* str_trim_dup(const char* s);
char16_t* wcs_trim_dup(const char16_t* s);
// Text from outside (a file, a peer, the command line) made fit for one log line: at most
// `max_bytes` bytes of it (then "..."), printable ASCII as it is but a backslash doubled, every
// other byte (controls, line feeds, UTF-8 sequences) as \xNN. Null gives "".
std::string str_printable(const char* s, size_t max_bytes);

// Resources compiled into the program: a copy of the bytes (xfree data), {null, 0} when missing.
byte_span load_resource_data(int id, const char* type);

// Write callback of the standard stream-write / libcurl shape: appends size x nmemb bytes to the
// std::vector<uint8_t> whose address is `array` and returns that count.
size_t byte_array_write_callback(void* data, size_t size, size_t nmemb, void* array);

// Elevation and processes.
bool is_running_as_admin(void);

// A request to start a program. `program` is the path of the executable; `args` the argument
// text after it, split the way the command line of the original platform splits it (blanks
// separate, double quotes group, backslashes escape quotes); `argv`, when set, gives the
// arguments after argv[0] directly (null-terminated) and `args` is then only the text form.
// The program is started directly, never through a shell. `creation_flags` is kept for the
// callers' records and has no effect here.
struct create_process_args_mb {
    const char* program;
    const char* args;
    const char* working_dir;
    uint32_t creation_flags;
    const char* const* argv;
    platform_process* pi;  // receives the child; the caller reaps it (platform_process_wait)
};

struct create_process_args {
    const char* program;
    const char* args;
    const char* working_dir;
    uint32_t creation_flags;
    const char* const* argv;
    platform_process* pi;
    uint8_t drop_privileges;  // 1 = start the child without the parent's elevation (not supported)
};

// The text command line of a request: "\"<program>\" <args>", or just the quoted program when
// args is null or empty. A new string (xfree).
char* create_process_command_line(const char* program, const char* args);
// Splits an argument text into arguments (see create_process_args_mb).
std::vector<std::string> create_process_split_args(const char* args);

bool create_process_w(create_process_args* args);
bool create_process_mb_to_w(create_process_args_mb* src);

// Registry stand-in (platform/registry.h). Text values are UTF-8.
struct registry_value {
    uint8_t found;
    uint32_t type;
    uint8_t* data;  // zero-filled block of size + 2 bytes (xfree); null when not found
    uint32_t size;
};
typedef platform_registry_root registry_root;
registry_value registry_read_value_w(registry_root root, const char* subkey, const char* value_name);
char* registry_read_string_w(registry_root root, const char* subkey, const char* value_name);
int registry_write_string_w(registry_root root, const char* subkey, const char* value_name, const char* value);
int registry_delete_value_w(registry_root root, const char* subkey, const char* value_name);

// Files (UTF-8 paths).
FILE* file_open_utf8(const char* path, const char* mode);
// Reads a whole regular file of at most max_size bytes into a new block (xfree); {null, 0} on
// failure or for an empty file. *error (when given) receives 0 or the error number: EINVAL
// for anything but a regular file (a named pipe, a device or a directory is never read, so
// reading can neither hang nor run without end), EFBIG for a file larger than max_size.
byte_span file_read_all_max(const char* path, uint64_t max_size, int* error);
byte_span file_read_all(const char* path);  // file_read_all_max without a size limit
bool file_write_all(const char* path, const byte_span* data);
bool file_write_atomic(const char* path, const byte_span* data);
bool file_move_replace(const char* from, const char* to);

// UTF-8 / UTF-16. Lengths count the terminator; invalid input fails.
char* utf_16_to_utf_8_alloc(const char16_t* s);
int utf_16_to_utf_8(const char16_t* s, char* buf, int buf_size);
char16_t* utf_8_to_utf_16_alloc(const char* s);
int utf_8_to_utf_16(const char* s, char16_t* buf, int buf_size_bytes);

void hexdump(const char* title, const void* data, size_t size, const char* file, int line, const char* function);
