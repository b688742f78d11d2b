// Clocks, the random seed, paths and strings, resources, processes, the registry stand-in,
// whole-file and atomic writes, UTF-8/UTF-16 conversion and the hex dump.
#pragma once
#include <cstddef>
#include <cstdint>

struct byte_span {
    uint8_t* data;
    uint64_t size;
};

uint64_t get_unix_time_ms(void);
uint64_t get_unix_time_s(void);
uint64_t get_ticks_ms(void);
void sleep_ms(uint32_t ms);
void seed_rand_once(void);

char* get_program_dir(const char* path);
bool str_equal(const char* a, const char* b);
bool wcs_equal(const char16_t* a, const char16_t* b);
char* str_trim_in_place(char* s);
char* str_trim_dup(const char* s);
char16_t* wcs_trim_dup(const char16_t* s);

bool is_running_as_admin(void);

byte_span file_read_all(const char* path);  // data is a malloc'd block; free with xfree
bool file_write_all(const char* path, const byte_span* data);
bool file_write_atomic(const char* path, const byte_span* data);
bool file_move_replace(const char* from, const char* to);

char* utf_16_to_utf_8_alloc(const char16_t* s);
int utf_16_to_utf_8(const char16_t* s, char* buf, int buf_size);
char16_t* utf_8_to_utf_16_alloc(const char* s);
int utf_8_to_utf_16(const char* s, char16_t* buf, int buf_size_bytes);

void hexdump(const char* title, const void* data, size_t size, const char* file, int line, const char* function);
