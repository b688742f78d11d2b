/*
 * Wraps the platform layer in small helpers used across the program: clocks and the one-time
 * seeding of rand, path and string trimming, resource copies, process start, registry values,
 * whole-file reads and writes, and strict UTF-8/UTF-16 conversion. Most helpers that allocate
 * return blocks from xmalloc or xcalloc, which the caller frees with xfree. Each UTF converter
 * runs one routine twice: first only counting and checking, then writing into a block of the
 * counted size. Process start turns an argument text into an argv vector and hands it straight to
 * the platform spawn.
 */
#include "foundation/util.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/strxcpy.h"
#include "core/sxprintf.h"
#include "core/xmalloc.h"
#include "foundation/w_log.h"
#include "platform/clock.h"
#include "platform/elevation.h"
#include "platform/file.h"
#include "platform/resources.h"
#include "platform/self_path.h"
#include "platform/sleep.h"

// ---------------------------------------------------------------------------------------------
// Clocks and timing

uint64_t get_unix_time_ms(void) {
    // A failed clock read gives 0. For example, tv_sec 12 and tv_nsec 345678901 give 12345 ms,
    // since the nanoseconds are cut to whole milliseconds.
    timespec ts{};
    if (!platform_clock_utc(&ts)) return 0;
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint64_t get_unix_time_s(void) {
    timespec ts{};
    if (!platform_clock_utc(&ts)) return 0;
    return (uint64_t)ts.tv_sec;
}

uint64_t get_ticks_ms(void) { return platform_ticks_ms(); }

void sleep_ms(uint32_t ms) { platform_sleep_ms(ms); }

static std::atomic<uint8_t> g_seeded{0};

// Seeds from the low 32 bits of the millisecond clock. Once the flag is set, later calls return at
// once, so the rand sequence is not restarted.
void seed_rand_once(void) {
    if (g_seeded.load()) return;
    srand((unsigned)(uint32_t)get_unix_time_ms());
    g_seeded.store(1);
}

// ---------------------------------------------------------------------------------------------
// Paths and strings

char* get_program_path(void) { return platform_self_path_alloc(); }

// Takes the last '/' or '\\', so both separator styles count; for example, "a/b\\c.exe" gives
// "a/b". A null path or one without a separator falls back to the current directory, and then to
// ".". Every result is a new block the caller frees.
char* get_program_dir(const char* path) {
    const char* last = nullptr;
    if (path) {
        for (const char* p = path; *p; p++) {
            if (*p == '/' || *p == '\\') last = p;
        }
    }
    if (last) {
        size_t len = (size_t)(last - path);
        char* dir = static_cast<char*>(xmalloc(len + 1));
        memcpy(dir, path, len);
        dir[len] = '\0';
        return dir;
    }
    char* cwd = platform_current_dir_alloc();
    if (cwd) return cwd;
    w_log_printf(W_LOG_POS_FMT "WARN: get_current_directory_w failed\n", W_LOG_POS);
    return xstrdup(".");
}

static const size_t STR_EQUAL_MAX = 8192;

// Compares at most STR_EQUAL_MAX bytes, so two texts that agree on their first 8192 bytes count as
// equal. One null and one non-null text are unequal.
bool str_equal(const char* a, const char* b) {
    if (a && b) return strncmp(a, b, STR_EQUAL_MAX) == 0;
    return !a && !b;
}

// Same rule as str_equal for UTF-16: it stops at the first differing unit or at a shared
// terminator, and returns true after 8192 equal units.
bool wcs_equal(const char16_t* a, const char16_t* b) {
    if (!a || !b) return !a && !b;
    for (size_t i = 0; i < STR_EQUAL_MAX; i++) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

static bool is_trim_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first character of s that is not a space; *len gets the length up to the trailing spaces.
static const char* trim_span(const char* s, size_t* len) {
    while (is_trim_space(*s)) s++;
    // s already points past the leading spaces, so n counts from the first non-space; a text of
    // only spaces gives length 0.
    size_t n = strlen(s);
    while (n > 0 && is_trim_space(s[n - 1])) n--;
    *len = n;
    return s;
}

char* str_trim_in_place(char* s) {
    if (!s) return nullptr;
    // An empty text is returned as it is.
    if (!*s) return s;
    size_t len;
    // The result points into s past the leading spaces, and a NUL is written after the last
    // non-space. The caller must use the returned pointer, and must free the original pointer if s
    // was allocated. For example, "  ab \n" yields "ab".
    s = const_cast<char*>(trim_span(s, &len));
    s[len] = '\0';
    return s;
}

// Allocates even for a text of only spaces (giving ""), so every non-null result must be freed.
char* str_trim_dup(const char* s) {
    if (!s) return nullptr;
    size_t len;
    s = trim_span(s, &len);
    char* out = static_cast<char*>(xmalloc(len + 1));
    memcpy(out, s, len);
    out[len] = '\0';
    return out;
}

std::string str_printable(const char* s, size_t max_bytes) {
    std::string out;
    if (!s) return out;
    size_t n = 0;
    // Reads up to the NUL or at most max_bytes input bytes; one input byte can grow to four output
    // characters.
    for (; s[n] && n < max_bytes; n++) {
        const unsigned char c = (unsigned char)s[n];
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += (char)c;
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    // s[n] is non-zero only when the byte limit stopped the loop first. For example, "abcdef" with
    // max_bytes 4 gives "abcd...".
    if (s[n]) out += "...";
    return out;
}

// Trims through UTF-8 so that one trim rule serves both widths. A lone surrogate in s makes the
// first conversion fail, and the result is then null.
char16_t* wcs_trim_dup(const char16_t* s) {
    if (!s) return nullptr;
    char* utf8 = utf_16_to_utf_8_alloc(s);
    if (!utf8) return nullptr;
    char* trimmed = str_trim_dup(utf8);
    xfree(utf8);
    char16_t* out = utf_8_to_utf_16_alloc(trimmed);
    xfree(trimmed);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Resources and byte sinks

byte_span load_resource_data(int id, const char* type) {
    // The id is narrowed to 16 bits for the platform lookup.
    const resource_entry* res = platform_resource_find((uint16_t)id, type);
    if (!res) {
        w_log_printf(W_LOG_POS_FMT "FindResource failed: %lu\n", W_LOG_POS, (unsigned long)ENOENT);
        return {nullptr, 0};
    }
    // The bytes are copied so the caller owns them; the size is reported as 0 when the entry has
    // no data or no bytes.
    return {static_cast<uint8_t*>(xmemdup(res->data, res->size)), res->data && res->size ? res->size : 0};
}

size_t byte_array_write_callback(void* data, size_t size, size_t nmemb, void* array) {
    // A size × nmemb product that would overflow size_t returns 0, which a libcurl-style caller
    // treats as a write error; for example, size 2 with nmemb above SIZE_MAX/2 stops here.
    if (size != 0 && nmemb > SIZE_MAX / size) return 0;
    size_t count = size * nmemb;
    // Zero bytes or a null target vector also return 0.
    if (count == 0 || !array) return 0;
    auto* bytes = static_cast<std::vector<uint8_t>*>(array);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), p, p + count);
    return count;
}

// ---------------------------------------------------------------------------------------------
// Elevation and processes

bool is_running_as_admin(void) { return platform_is_elevated(); }

char* create_process_command_line(const char* program, const char* args) {
    if (!program) program = "";
    bool with_args = args && args[0];
    // Leaves room for two quotes and the NUL (3), plus a blank and the args when there are any.
    // For example, program "a b" with args "-x" needs 3+3+3 = 9 bytes for "\"a b\" -x" and its
    // NUL.
    size_t size = strlen(program) + 3 + (with_args ? strlen(args) + 1 : 0);
    char* line = static_cast<char*>(xcalloc(size, 1));
    if (with_args) sxprintf(line, size, "\"%s\" %s", program, args);
    else sxprintf(line, size, "\"%s\"", program);
    return line;
}

std::vector<std::string> create_process_split_args(const char* args) {
    // Blanks and tabs separate arguments; "..." groups; 2n backslashes before a quote give n
    // backslashes and a quote toggle, 2n+1 give n backslashes and a literal quote; a doubled
    // quote inside quotes gives a literal quote; other backslashes are literal.
    std::vector<std::string> out;
    // A null text gives no arguments; so does a text of only blanks and tabs.
    if (!args) return out;
    const char* p = args;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        std::string arg;
        bool quoted = false;
        // Inside quotes, blanks and tabs belong to the argument; an unclosed quote runs to the end
        // of the text.
        while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
            if (*p == '\\') {
                // With three backslashes before a quote, n is 3: one backslash is added and, since
                // n is odd, a literal quote that is consumed here. With n = 2, one backslash is
                // added and the quote is left for the toggle branch.
                size_t n = 0;
                while (*p == '\\') {
                    n++;
                    p++;
                }
                if (*p == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2) {
                        arg += '"';
                        p++;
                    }
                } else {
                    // Backslashes not followed by a quote are kept as they are, so a\\b stays
                    // a\\b.
                    arg.append(n, '\\');
                }
            } else if (*p == '"') {
                p++;
                // A quote straight after a quote while quoted adds a literal quote and keeps the
                // group open. For example, "a""b" gives a"b: the final quote closes the group at
                // the end.
                if (quoted && *p == '"') {
                    arg += '"';
                    p++;
                } else {
                    quoted = !quoted;
                }
            } else {
                arg += *p++;
            }
        }
        // A pair of empty quotes still yields an empty argument, because any non-blank character
        // starts one.
        out.push_back(std::move(arg));
    }
    return out;
}

// Fails through the assertion path and never returns, so asking an elevated process to drop its
// elevation ends the program.
[[noreturn]] static void create_procsess_drop_privileges_w(void) {
    w_assert_msg("not supported");
}

bool create_process_w(create_process_args* args) {
    w_assert(args->pi != NULL);
    // drop_privileges matters only when this process is elevated; otherwise it is ignored.
    if (args->drop_privileges && is_running_as_admin()) create_procsess_drop_privileges_w();
    std::vector<std::string> owned;
    std::vector<const char*> argv;
    // argv[0] is the program path itself, whichever argument source follows.
    argv.push_back(args->program);
    // A given argv wins over args, which then serves only as text. Otherwise the split arguments
    // live in owned, so their c_str pointers stay valid until the spawn.
    if (args->argv) {
        for (const char* const* a = args->argv; *a; a++) argv.push_back(*a);
    } else {
        owned = create_process_split_args(args->args);
        for (const std::string& a : owned) argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    // Success is a zero return from the platform spawn; pi then holds the child.
    return platform_process_spawn(args->program, argv.data(), args->working_dir, args->pi) == 0;
}

bool create_process_mb_to_w(create_process_args_mb* src) {
    w_assert(src->pi != NULL);
    // Copies the fields with drop_privileges 0, so this path never asks to shed elevation.
    create_process_args args{src->program, src->args, src->working_dir, src->creation_flags, src->argv, src->pi, 0};
    return create_process_w(&args);
}

// ---------------------------------------------------------------------------------------------
// Registry stand-in

registry_value registry_read_value_w(registry_root root, const char* subkey, const char* value_name) {
    // Starts as not found with null data, which every failure returns unchanged.
    registry_value value{0, 0, nullptr, 0};
    uint32_t type = 0;
    std::vector<uint8_t> bytes;
    if (platform_registry_read(root, subkey, value_name, &type, &bytes) != 0) return value;
    // Refuses sizes whose two extra bytes would not fit the 32-bit size field.
    if (bytes.size() > UINT32_MAX - 2) return value;
    // Two zero bytes more, so that a text value always ends in a (wide) NUL.
    value.data = static_cast<uint8_t*>(xcalloc(bytes.size() + 2, 1));
    if (!bytes.empty()) memcpy(value.data, bytes.data(), bytes.size());
    value.found = 1;
    value.type = type;
    value.size = (uint32_t)bytes.size();
    return value;
}

char* registry_read_string_w(registry_root root, const char* subkey, const char* value_name) {
    registry_value value = registry_read_value_w(root, subkey, value_name);
    // Hands the block of a found value over as the string for the caller to free. Its two trailing
    // zero bytes end the text even when the stored bytes had no NUL.
    return value.found ? reinterpret_cast<char*>(value.data) : nullptr;
}

int registry_write_string_w(registry_root root, const char* subkey, const char* value_name, const char* value) {
    if (!value) return EINVAL;
    // Stores the text together with its NUL as a string value. A null value is refused with EINVAL
    // before the platform is called.
    return platform_registry_write(root, subkey, value_name, PLATFORM_REGISTRY_SZ, value, strlen(value) + 1);
}

int registry_delete_value_w(registry_root root, const char* subkey, const char* value_name) {
    return platform_registry_delete(root, subkey, value_name);
}

// ---------------------------------------------------------------------------------------------
// Files

FILE* file_open_utf8(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    // Never inherited by child processes.
    char with_cloexec[8];
    // Appends "e" for close-on-exec; for example, "wb" becomes "wbe". A mode too long to take it
    // within 8 bytes is refused rather than opened without it.
    if (sxprintf(with_cloexec, sizeof with_cloexec, "%se", mode) >= (int)sizeof with_cloexec) return nullptr;
    return fopen(path, with_cloexec);
}

byte_span file_read_all_max(const char* path, uint64_t max_size, int* error) {
    uint8_t* data = nullptr;
    size_t size = 0;
    int rc = platform_file_read_regular(path, max_size, &data, &size);
    // *error receives the platform result even on success, where it is 0.
    if (error) *error = rc;
    return byte_span{data, size};
}

byte_span file_read_all(const char* path) {
    return file_read_all_max(path, UINT64_MAX, nullptr);
}

bool file_write_all(const char* path, const byte_span* data) {
    if (!path || !data || !data->data) return false;
    FILE* f = file_open_utf8(path, "wb");
    if (!f) return false;
    size_t written = fwrite(data->data, 1, (size_t)data->size, f);
    bool closed = fclose(f) == 0;
    // Both the write count and fclose must succeed, because buffered bytes may fail to reach the
    // file only at close. A span of size 0 with non-null data writes an empty file.
    return written == data->size && closed;
}

bool file_write_atomic(const char* path, const byte_span* data) {
    if (!path || !data || !data->data) return false;
    // Leaves the write and the replace to the platform; a return of 0 means success.
    return platform_file_replace_via_temp(path, data->data, (size_t)data->size) == 0;
}

bool file_move_replace(const char* from, const char* to) {
    return platform_file_rename_replace(from, to) == 0;
}

// ---------------------------------------------------------------------------------------------
// UTF-8 / UTF-16

// Decodes one code point from UTF-8 (strict: no overlong forms, no surrogates, at most
// U+10FFFF). Returns the bytes used, 0 on invalid input.
static int utf8_decode(const unsigned char* s, uint32_t* cp) {
    unsigned char c = s[0];
    int n;
    uint32_t v, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Each continuation byte must have the form 10xxxxxx. The terminating NUL fails that test, so
    // a sequence cut short by the end of the text is rejected without reading past it.
    for (int i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    // The per-length minimum rejects overlong forms: for example, C0 80 decodes to 0, below the
    // 0x80 a two-byte form needs. Surrogate values and values past U+10FFFF fail too.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

// Decodes one code point from UTF-16; returns the units used, 0 for a lone surrogate.
static int utf16_decode(const char16_t* s, uint32_t* cp) {
    uint32_t c = s[0];
    if (c >= 0xD800 && c <= 0xDBFF) {
        // A high surrogate needs a low one next; a terminator there fails. For example, D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        uint32_t d = s[1];
        if (d < 0xDC00 || d > 0xDFFF) return 0;
        *cp = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        return 2;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return 0;
    *cp = c;
    return 1;
}

// Emits 1 to 4 bytes by range; its only input comes from utf16_decode, which never yields more
// than U+10FFFF.
static int utf8_encode(uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    } else if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    } else if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// Converts s into out (null: only counts). Returns the bytes needed including the NUL, or -1
// for invalid input or when the count passes INT_MAX.
static long utf16_to_utf8_run(const char16_t* s, char* out, size_t cap) {
    size_t len = 0;
    char tmp[4];
    while (*s) {
        uint32_t cp;
        int used = utf16_decode(s, &cp);
        if (!used) return -1;
        s += used;
        int n = utf8_encode(cp, tmp);
        if (out) {
            // When writing, cap must leave room for this character and the NUL; a short buffer
            // fails the whole run with -1 instead of truncating.
            if (len + n + 1 > cap) return -1;
            memcpy(out + len, tmp, (size_t)n);
        }
        len += (size_t)n;
        // Keeps the count below INT32_MAX, so the result fits the int the public converters
        // return.
        if (len >= INT32_MAX) return -1;
    }
    if (out) out[len] = '\0';
    // The count includes the NUL, so "ab" gives 3.
    return (long)len + 1;
}

static long utf8_to_utf16_run(const char* s, char16_t* out, size_t cap) {
    size_t len = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        uint32_t cp;
        int used = utf8_decode(p, &cp);
        if (!used) return -1;
        p += used;
        // Code points above U+FFFF take a surrogate pair; for example, U+1F600 becomes D83D DE00.
        size_t n = cp >= 0x10000 ? 2 : 1;
        if (out) {
            if (len + n + 1 > cap) return -1;
            if (n == 2) {
                out[len] = (char16_t)(0xD800 + ((cp - 0x10000) >> 10));
                out[len + 1] = (char16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                out[len] = (char16_t)cp;
            }
        }
        len += n;
        if (len >= INT32_MAX) return -1;
    }
    if (out) out[len] = 0;
    return (long)len + 1;
}

char* utf_16_to_utf_8_alloc(const char16_t* s) {
    if (!s) return nullptr;
    // The first run only counts and validates; the second writes the same input into a block of
    // exactly that size.
    long need = utf16_to_utf8_run(s, nullptr, 0);
    if (need <= 0) return nullptr;
    char* out = static_cast<char*>(xcalloc((size_t)need, 1));
    utf16_to_utf8_run(s, out, (size_t)need);
    return out;
}

int utf_16_to_utf_8(const char16_t* s, char* buf, int buf_size) {
    if (!s || !buf || buf_size <= 0) return 0;
    // Returns the bytes written including the NUL, or 0 for invalid input or a buffer too small.
    // After such a failure, buf may hold a partial text without a terminator.
    long n = utf16_to_utf8_run(s, buf, (size_t)buf_size);
    return n > 0 ? (int)n : 0;
}

char16_t* utf_8_to_utf_16_alloc(const char* s) {
    if (!s) return nullptr;
    long need = utf8_to_utf16_run(s, nullptr, 0);
    if (need <= 0) return nullptr;
    // One spare wide character beyond the terminator.
    char16_t* out = static_cast<char16_t*>(xcalloc((size_t)need + 1, sizeof(char16_t)));
    utf8_to_utf16_run(s, out, (size_t)need);
    return out;
}

int utf_8_to_utf_16(const char* s, char16_t* buf, int buf_size_bytes) {
    if (!s || !buf || buf_size_bytes < 2) return 0;
    // The size is given in bytes and halved into UTF-16 units, so an odd byte count loses its last
    // byte.
    long n = utf8_to_utf16_run(s, buf, (size_t)buf_size_bytes / 2);
    return n > 0 ? (int)n : 0;
}

// ---------------------------------------------------------------------------------------------
// Hex dump

void hexdump(const char* title, const void* data, size_t size, const char* file, int line, const char* function) {
    if (!title) title = "hexdump";
    bool pos = file && function;
    // A null pointer is reported with its size instead of being dumped.
    if (!data) {
        if (pos) w_log_printf("[%s:%d] [%s] %s (NULL) (%u bytes)\n", file, line, function, title, (unsigned)size);
        else w_log_printf("%s (NULL) (%u bytes)\n", title, (unsigned)size);
        return;
    }
    if (pos) w_log_printf("[%s:%d] [%s] %s (%u bytes)\n", file, line, function, title, (unsigned)size);
    else w_log_printf("%s (%u bytes)\n", title, (unsigned)size);

    // The offset width grows with the size: 4 hex digits below 64 KiB, 6 below 16 MiB, and 8
    // otherwise.
    const char* offset_format = size < 0x10000 ? "  %04x  " : size < 0x1000000 ? "  %06x  " : "  %08x  ";
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (size_t start = 0; start < size; start += 16) {
        // A row needs at most 12 bytes for the offset, 48 for the hex, 1 blank and 16 characters,
        // well inside 128.
        char buf[128] = {0};
        size_t n = size - start < 16 ? size - start : 16;
        int at = sxprintf(buf, sizeof buf, offset_format, (unsigned)start);
        for (size_t i = 0; i < n; i++) at += sxprintf_at(buf, sizeof buf, (size_t)at, "%02x ", bytes[start + i]);
        // Pads a short last row so that its text column lines up with the rows above.
        for (size_t i = n; i < 16; i++) at += sxprintf_at(buf, sizeof buf, (size_t)at, "   ");
        at += sxprintf_at(buf, sizeof buf, (size_t)at, " ");
        for (size_t i = 0; i < n; i++) {
            uint8_t c = bytes[start + i];
            // Bytes outside printable ASCII show as '.'.
            at += sxprintf_at(buf, sizeof buf, (size_t)at, "%c", c >= 0x20 && c <= 0x7E ? (char)c : '.');
        }
        w_log_printf("%s\n", buf);
    }
}
