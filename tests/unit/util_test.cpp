/*
 * Checks the foundation and platform helpers one area at a time: clocks and seeding, program
 * paths, bounded string comparison, trimming and log escaping, UTF-8/UTF-16 conversion, resource
 * lookup, file reading and writing, the file-backed registry, process start-up and hexdump output.
 * The UtilFiles fixture gives each file test a fresh temporary directory and removes it
 * afterwards. Its names() lists that directory sorted, so tests can compare whole listings.
 * Helpers that print are run through captured(), which returns what they wrote to standard output.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/util.h"
#include "platform/file.h"
#include "platform/resources.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

extern const resource_entry test_resource_table[];
extern const size_t test_resource_table_count;

namespace {

class UtilFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("morvane-util-");
        ASSERT_FALSE(dir.empty());
    }
    // Removes the whole directory, including any files a failed test left behind.
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const char* name) const { return dir + "/" + name; }
    static void write(const std::string& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string read(const std::string& p) { return read_file(p); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        // Sorting makes listings independent of directory order; for example, "target" sorts
        // before "target.<pid>..." names.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir;
};

// Takes a plain function pointer, so only lambdas without captures can be passed.
std::string captured(void (*fn)()) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(UtilClock, ClocksAndSleep) {
    uint64_t now_ms = get_unix_time_ms();
    uint64_t now_s = get_unix_time_s();
    // Both wall clocks must agree with time() within 2 s; the millisecond value is scaled to
    // seconds first.
    EXPECT_NEAR((double)now_ms / 1000.0, (double)time(nullptr), 2.0);
    EXPECT_NEAR((double)now_s, (double)time(nullptr), 2.0);
    uint64_t t0 = get_ticks_ms();
    sleep_ms(50);
    uint64_t t1 = get_ticks_ms();
    // Allows 49 rather than 50, since the two readings can fall at different points within their
    // milliseconds.
    EXPECT_GE(t1 - t0, 49u);
    EXPECT_GT(t0, 0u);
}

TEST(UtilClock, SeedsOnlyOnce) {
    // The first call seeds. The test then fixes the sequence with srand(42) and expects the second
    // call not to reseed.
    seed_rand_once();
    srand(42);
    int first = rand();
    srand(42);
    seed_rand_once();  // already seeded: leaves the generator alone
    EXPECT_EQ(rand(), first);
}

TEST(UtilPath, ProgramDir) {
    struct {
        const char* path;
        const char* want;
    } cases[] = {{"C:\\Programs\\Morvane\\Morvane.exe", "C:\\Programs\\Morvane"},
                 {"/opt/morvane/bin/morvane", "/opt/morvane/bin"},
                 {"dir/morvane", "dir"}};
    // Both backslash and slash count as separators, and the separator before the file name is
    // dropped.
    for (auto& c : cases) {
        char* got = get_program_dir(c.path);
        EXPECT_STREQ(got, c.want);
        xfree(got);
    }
    // A name with no folder part, or an empty path, resolves to the current directory.
    std::string cwd = fs::current_path().string();
    for (const char* bare : {"morvane", ""}) {
        char* got = get_program_dir(bare);
        EXPECT_EQ(std::string(got), cwd);
        xfree(got);
    }
}

TEST(UtilPath, ProgramPathIsThisExecutable) {
    char* self = get_program_path();
    ASSERT_NE(self, nullptr);
    // The expected name is this test executable's own file name.
    EXPECT_EQ(fs::path(self).filename(), "util_test");
    EXPECT_TRUE(fs::path(self).is_absolute());
    xfree(self);
}

TEST(UtilString, Equal) {
    EXPECT_TRUE(str_equal(nullptr, nullptr));
    EXPECT_FALSE(str_equal(nullptr, ""));
    EXPECT_FALSE(str_equal("", nullptr));
    EXPECT_TRUE(str_equal("abc", "abc"));
    EXPECT_FALSE(str_equal("abc", "abd"));
    EXPECT_FALSE(str_equal("abc", "ab"));
    // Comparison covers at most the first 8192 characters: a difference at index 8192 is ignored,
    // while one at 8191 is found.
    std::string a(9000, 'x'), b(9000, 'x');
    b[8192] = 'y';  // differs only after the 8192nd character
    EXPECT_TRUE(str_equal(a.c_str(), b.c_str()));
    b[8191] = 'y';
    EXPECT_FALSE(str_equal(a.c_str(), b.c_str()));

    EXPECT_TRUE(wcs_equal(nullptr, nullptr));
    EXPECT_FALSE(wcs_equal(nullptr, u""));
    EXPECT_TRUE(wcs_equal(u"äb", u"äb"));
    EXPECT_FALSE(wcs_equal(u"ab", u"abc"));
    std::u16string wa(9000, u'x'), wb(9000, u'x');
    wb[8192] = u'y';
    EXPECT_TRUE(wcs_equal(wa.c_str(), wb.c_str()));
    // Index 8000 lies inside the compared range, so this difference is found.
    wb[8000] = u'y';
    EXPECT_FALSE(wcs_equal(wa.c_str(), wb.c_str()));
}

TEST(UtilString, Trim) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {{"  a b \t\r\n", "a b"}, {"   ", ""}, {"", ""}, {"x", "x"}, {"\v\fx y\f\v", "x y"}};
    // Trimmed whitespace includes \v and \f as well as space, tab and line ends.
    for (auto& c : cases) {
        char* dup = str_trim_dup(c.in);
        EXPECT_STREQ(dup, c.want) << "[" << c.in << "]";
        xfree(dup);
        std::string buf(c.in);
        // Trimming in place edits buf and returns a pointer into it, past the leading blanks.
        char* in_place = str_trim_in_place(buf.data());
        EXPECT_STREQ(in_place, c.want) << "[" << c.in << "]";
    }
    EXPECT_EQ(str_trim_dup(nullptr), nullptr);
    EXPECT_EQ(str_trim_in_place(nullptr), nullptr);
    char blanks[] = "   ";
    EXPECT_EQ(str_trim_in_place(blanks), blanks + 3);  // the terminating NUL

    // Characters outside ASCII, including a surrogate pair, are kept intact; only the outer
    // whitespace goes.
    char16_t* w = wcs_trim_dup(u" \tgrüß 😀\r\n");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::u16string(w), u"grüß 😀");
    xfree(w);
    EXPECT_EQ(wcs_trim_dup(nullptr), nullptr);
}

TEST(UtilString, PrintableForOneLogLine) {
    struct {
        const char* in;
        size_t max;
        const char* want;
    } cases[] = {
        {"my-tool 1.0", 64, "my-tool 1.0"},
        {"a\nb\r\tc\x1b[2J", 64, "a\\x0ab\\x0d\\x09c\\x1b[2J"},
        {"say \"hi\" \\x41", 64, "say \"hi\" \\\\x41"},  // the \x of the text is not an escape
        {"gr\xc3\xbc\xc3\x9f", 64, "gr\\xc3\\xbc\\xc3\\x9f"},
        {"abcdef", 3, "abc..."},
        {"abc", 3, "abc"},
        {"", 3, ""},
    };
    // Control bytes and non-ASCII bytes become lowercase \xNN, and a backslash is doubled so that
    // text cannot pose as an escape; quotes stay as they are. Beyond max characters, the first max
    // are kept and "..." is appended, while exactly max characters get no mark.
    for (auto& c : cases) EXPECT_EQ(str_printable(c.in, c.max), c.want) << c.in;
    // Null input gives an empty string.
    EXPECT_EQ(str_printable(nullptr, 10), "");
}

TEST(UtilUtf, RoundTripsAndSizes) {
    const char* utf8 = "aä€😀";  // 1 + 2 + 3 + 4 bytes
    const char16_t* utf16 = u"aä€😀";  // 1 + 1 + 1 + 2 units
    char16_t* w = utf_8_to_utf_16_alloc(utf8);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::u16string(w), utf16);
    EXPECT_EQ(w[6], 0);  // the spare wide character
    xfree(w);
    char* n = utf_16_to_utf_8_alloc(utf16);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, utf8);
    xfree(n);

    char buf[16];
    // The output needs 10 bytes plus a NUL, so a size of 11 is enough and 10 returns 0.
    EXPECT_EQ(utf_16_to_utf_8(utf16, buf, 11), 11);
    EXPECT_STREQ(buf, utf8);
    EXPECT_EQ(utf_16_to_utf_8(utf16, buf, 10), 0);  // too small
    char16_t wbuf[8];
    // The size is given in bytes and the result is counted in UTF-16 units. 12 bytes hold 5 units
    // plus the terminator, so 6 is returned; 11 bytes have no room for the terminator.
    EXPECT_EQ(utf_8_to_utf_16(utf8, wbuf, 12), 6);  // size in bytes
    EXPECT_EQ(std::u16string(wbuf), utf16);
    EXPECT_EQ(utf_8_to_utf_16(utf8, wbuf, 11), 0);
    // An empty string converts to its terminator alone, which counts as 1.
    EXPECT_EQ(utf_8_to_utf_16("", wbuf, 2), 1);

    EXPECT_EQ(utf_8_to_utf_16_alloc(nullptr), nullptr);
    EXPECT_EQ(utf_16_to_utf_8_alloc(nullptr), nullptr);
}

TEST(UtilUtf, BadInputFails) {
    // Five malformed UTF-8 inputs, each of which must make both converters fail, with the sized
    // one returning 0.
    const char* bad8[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const char* s : bad8) {
        EXPECT_EQ(utf_8_to_utf_16_alloc(s), nullptr) << s;
        char16_t wbuf[8];
        EXPECT_EQ(utf_8_to_utf_16(s, wbuf, sizeof wbuf), 0);
    }
    // An unpaired high or low surrogate makes the UTF-16 to UTF-8 conversion fail.
    const char16_t lone_high[] = {u'a', 0xD800, 0};
    const char16_t lone_low[] = {0xDC00, u'a', 0};
    EXPECT_EQ(utf_16_to_utf_8_alloc(lone_high), nullptr);
    EXPECT_EQ(utf_16_to_utf_8_alloc(lone_low), nullptr);
}

TEST(UtilBytes, WriteCallbackAppends) {
    std::vector<uint8_t> array;
    // Appends size times count bytes and returns that count, as a libcurl write callback does: 2 x
    // 3 takes "abcdef", and a size of 0 appends nothing.
    EXPECT_EQ(byte_array_write_callback((void*)"abcdef", 2, 3, &array), 6u);
    EXPECT_EQ(byte_array_write_callback((void*)"gh", 1, 2, &array), 2u);
    EXPECT_EQ(byte_array_write_callback((void*)"zz", 0, 2, &array), 0u);
    EXPECT_EQ(std::string(array.begin(), array.end()), "abcdefgh");
}

TEST(UtilResources, LookupByIdAndType) {
    const resource_entry* txt = platform_resource_find_in(test_resource_table, test_resource_table_count, 7, "TXT");
    ASSERT_NE(txt, nullptr);
    EXPECT_EQ(std::string((const char*)txt->data, txt->size), "hello resource\n");
    // Resource data is followed by a NUL byte just past size, so text resources can be read as C
    // strings.
    EXPECT_EQ(txt->data[txt->size], 0);
    const resource_entry* bin = platform_resource_find_in(test_resource_table, test_resource_table_count, 300, "BIN");
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(std::string((const char*)bin->data, bin->size), std::string("\x00\x01\x02\xff", 4));
    // Lookup needs both the id and the type to match.
    EXPECT_EQ(platform_resource_find_in(test_resource_table, test_resource_table_count, 7, "PNG"), nullptr);
    EXPECT_EQ(platform_resource_find_in(test_resource_table, test_resource_table_count, 8, "TXT"), nullptr);
}

TEST(UtilResources, MissingResourceIsLogged) {
    std::string out = captured([] {
        byte_span res = load_resource_data(65000, "MP3");
        EXPECT_EQ(res.data, nullptr);
        EXPECT_EQ(res.size, 0u);
    });
    // A missing resource returns an empty span and logs the failure together with its error code.
    EXPECT_NE(out.find("] FindResource failed: 2\n"), std::string::npos) << out;
}

TEST_F(UtilFiles, ReadAll) {
    // The sizes cover one below, exactly at and one above 1024, plus a multi-kilobyte file; the i
    // * 7 pattern catches bytes that land in the wrong place.
    for (size_t size : {1u, 1023u, 1024u, 1025u, 5000u}) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; i++) bytes[i] = (char)(i * 7);
        write(path("f"), bytes);
        byte_span got = file_read_all(path("f").c_str());
        ASSERT_EQ(got.size, size);
        EXPECT_EQ(std::string((char*)got.data, got.size), bytes);
        xfree(got.data);
    }
    write(path("empty"), "");
    byte_span empty = file_read_all(path("empty").c_str());
    // An empty file yields a null pointer and size 0, the same result as a failed read.
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.size, 0u);
    EXPECT_EQ(file_read_all(path("missing").c_str()).data, nullptr);
    EXPECT_EQ(file_read_all(nullptr).data, nullptr);
}

TEST_F(UtilFiles, OnlyRegularFilesWithinTheLimitAreRead) {
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    write(path("ten"), std::string(10, 'x'));
    struct {
        std::string path;
        uint64_t max;
        int error;
        size_t size;
    } cases[] = {
        {path("ten"), 10, 0, 10},
        {path("ten"), 9, EFBIG, 0},
        {path("pipe"), 100, EINVAL, 0},  // opening it does not wait for a writer
        {"/dev/zero", 100, EINVAL, 0},   // endless
        {dir, 100, EINVAL, 0},
        {path("missing"), 100, ENOENT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " max " + std::to_string(c.max));
        // error starts at -1, so the check shows that every call sets it, to 0 on success.
        int error = -1;
        byte_span got = file_read_all_max(c.path.c_str(), c.max, &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(got.size, c.size);
        // Data is allocated only when something was read; on any error the size is 0.
        EXPECT_EQ(got.data != nullptr, c.size > 0);
        xfree(got.data);
    }
    // The unbounded read also refuses the pipe, without waiting for a writer.
    EXPECT_EQ(file_read_all(path("pipe").c_str()).data, nullptr);
}

TEST_F(UtilFiles, WriteAll) {
    uint8_t bytes[] = {1, 2, 3};
    byte_span span{bytes, 3};
    EXPECT_TRUE(file_write_all(path("w").c_str(), &span));
    EXPECT_EQ(read(path("w")), std::string("\x01\x02\x03"));
    EXPECT_FALSE(file_write_all(nullptr, &span));
    byte_span null_data{nullptr, 0};
    // A null data pointer is refused even when its size is 0.
    EXPECT_FALSE(file_write_all(path("w").c_str(), &null_data));
    EXPECT_FALSE(file_write_all(path("no/such/dir").c_str(), &span));
}

TEST_F(UtilFiles, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
    write(path("settings.bin"), "old content");
    uint8_t bytes[] = {'n', 'e', 'w'};
    byte_span span{bytes, 3};
    EXPECT_TRUE(file_write_atomic(path("settings.bin").c_str(), &span));
    EXPECT_EQ(read(path("settings.bin")), "new");
    // Only the target is left; the temporary file used for the write is gone.
    EXPECT_EQ(names(), std::vector<std::string>{"settings.bin"});
    EXPECT_TRUE(file_write_atomic(path("fresh.bin").c_str(), &span));
    EXPECT_EQ(read(path("fresh.bin")), "new");

    EXPECT_FALSE(file_write_atomic(nullptr, &span));
    byte_span null_data{nullptr, 0};
    EXPECT_FALSE(file_write_atomic(path("x").c_str(), &null_data));
    // A missing parent folder makes the write fail.
    EXPECT_FALSE(file_write_atomic(path("no/such/dir").c_str(), &span));
}

TEST_F(UtilFiles, AtomicWriteTemporaryNamesCountUp) {
    // When the final rename fails (the target is a directory), the temporary file stays and
    // shows its name: "<path>.<pid>.<counter>.tmp", a new counter value for every write.
    fs::create_directory(path("target"));
    uint8_t bytes[] = {'x'};
    byte_span span{bytes, 1};
    // Both renames fail because the target is a directory, so the temporary file of each write
    // remains.
    EXPECT_FALSE(file_write_atomic(path("target").c_str(), &span));
    EXPECT_FALSE(file_write_atomic(path("target").c_str(), &span));
    std::vector<std::string> got = names();
    // The sorted listing holds the directory "target" first, then the two temporary files.
    ASSERT_EQ(got.size(), 3u);
    std::string prefix = "target." + std::to_string(getpid()) + ".";
    ASSERT_EQ(got[1].rfind(prefix, 0), 0u) << got[1];
    ASSERT_EQ(got[2].rfind(prefix, 0), 0u) << got[2];
    unsigned long long first = std::stoull(got[1].substr(prefix.size()));
    unsigned long long second = std::stoull(got[2].substr(prefix.size()));
    // The counter rises by one per write, so two writes in one process never pick the same name.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(got[1], prefix + std::to_string(first) + ".tmp");
    EXPECT_TRUE(fs::is_empty(path("target")));  // the directory itself is untouched
}

TEST_F(UtilFiles, OrphanTemporaryFilesOfEndedWritersAreRemoved) {
    // The child exits at once and is reaped, so its pid belongs to an ended process; the parent's
    // pid stands in for a writer that is still alive.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    std::string d = std::to_string(dead), live = std::to_string(getppid()), own = std::to_string(getpid());
    struct {
        std::string name;
        bool kept;
    } const files[] = {
        {"s.bin", true},
        {"s.bin." + d + ".0.tmp", false},       // its writer was killed mid-save
        {"s.bin." + d + ".17.tmp", false},
        {"s.bin." + live + ".3.tmp", true},     // its writer may still be saving
        {"s.bin." + own + ".3.tmp", true},      // this process's own
        {"s.bin." + d + ".tmp", true},          // not of the form
        {"s.bin." + d + ".1.tmp.x", true},
        {"s.bin.x." + d + ".1.tmp", true},
        {"other.bin." + d + ".1.tmp", true},    // another file's
    };
    for (const auto& f : files) write(path(f.name.c_str()), "x");
    // Only the two files named exactly "s.bin.<dead pid>.<counter>.tmp" are removed, and the call
    // returns how many files it removed.
    EXPECT_EQ(platform_file_remove_orphan_temps(path("s.bin").c_str()), 2u);
    for (const auto& f : files) EXPECT_EQ(fs::exists(path(f.name.c_str())), f.kept) << f.name;
}

TEST_F(UtilFiles, MoveReplace) {
    write(path("a"), "A");
    write(path("b"), "B");
    EXPECT_TRUE(file_move_replace(path("a").c_str(), path("b").c_str()));
    EXPECT_EQ(read(path("b")), "A");
    EXPECT_FALSE(fs::exists(path("a")));
    // With the source gone, the move fails and b keeps its content.
    EXPECT_FALSE(file_move_replace(path("a").c_str(), path("b").c_str()));
}

TEST_F(UtilFiles, RegistryValues) {
    // From here on, registry calls use this file as their store.
    platform_registry_set_file(path("Morvane.registry").c_str());
    const char* key = "Software\\Morvane";
    registry_value missing = registry_read_value_w(PLATFORM_REGISTRY_CURRENT_USER, key, "InstallerName");
    EXPECT_EQ(missing.found, 0);
    EXPECT_EQ(missing.data, nullptr);
    // Deleting a value that does not exist returns ENOENT.
    EXPECT_EQ(registry_delete_value_w(PLATFORM_REGISTRY_CURRENT_USER, key, "InstallerName"), ENOENT);

    EXPECT_EQ(registry_write_string_w(PLATFORM_REGISTRY_CURRENT_USER, key, "InstallerName", "Morvane.setup.a.b.exe"), 0);
    EXPECT_EQ(registry_write_string_w(PLATFORM_REGISTRY_CURRENT_USER, "Software\\Other", "InstallerName", "x"), 0);
    // Key and value names match regardless of case.
    registry_value v = registry_read_value_w(PLATFORM_REGISTRY_CURRENT_USER, "software\\MORVANE", "installername");
    ASSERT_EQ(v.found, 1);
    EXPECT_EQ(v.type, (uint32_t)PLATFORM_REGISTRY_SZ);
    // The stored size counts the string's terminator, and two zero bytes follow the data, enough
    // to end it as a wide string as well.
    EXPECT_EQ(v.size, strlen("Morvane.setup.a.b.exe") + 1);
    EXPECT_STREQ((char*)v.data, "Morvane.setup.a.b.exe");
    EXPECT_EQ(v.data[v.size], 0);
    EXPECT_EQ(v.data[v.size + 1], 0);
    xfree(v.data);
    // Another root is another value.
    EXPECT_EQ(registry_read_string_w(PLATFORM_REGISTRY_LOCAL_MACHINE, key, "InstallerName"), nullptr);

    // Replacing, binary values and deleting one value leave the others alone.
    EXPECT_EQ(registry_write_string_w(PLATFORM_REGISTRY_CURRENT_USER, key, "InstallerName", "second"), 0);
    uint8_t raw[] = {0, '\t', '\n', 0xff};
    EXPECT_EQ(platform_registry_write(PLATFORM_REGISTRY_CURRENT_USER, key, "Raw", PLATFORM_REGISTRY_BINARY, raw, 4), 0);
    char* s = registry_read_string_w(PLATFORM_REGISTRY_CURRENT_USER, key, "InstallerName");
    EXPECT_STREQ(s, "second");
    xfree(s);
    registry_value r = registry_read_value_w(PLATFORM_REGISTRY_CURRENT_USER, key, "Raw");
    ASSERT_EQ(r.found, 1);
    EXPECT_EQ(std::string((char*)r.data, r.size), std::string((char*)raw, 4));
    xfree(r.data);
    EXPECT_EQ(registry_delete_value_w(PLATFORM_REGISTRY_CURRENT_USER, key, "InstallerName"), 0);
    EXPECT_EQ(registry_read_string_w(PLATFORM_REGISTRY_CURRENT_USER, key, "InstallerName"), nullptr);
    // Deleting the value under one key leaves the value of the same name under another key in
    // place.
    s = registry_read_string_w(PLATFORM_REGISTRY_CURRENT_USER, "Software\\Other", "InstallerName");
    EXPECT_STREQ(s, "x");
    xfree(s);
    // Names that could break the file are refused.
    EXPECT_EQ(registry_write_string_w(PLATFORM_REGISTRY_CURRENT_USER, key, "a\nb", "x"), EINVAL);
    // Clears the store path, which points into the directory that TearDown removes.
    platform_registry_set_file(nullptr);
}

TEST(UtilProcess, CommandLineText) {
    struct {
        const char* args;
        const char* want;
    } cases[] = {{nullptr, "\"/opt/m/Morvane\""}, {"", "\"/opt/m/Morvane\""},
                 {"--overlay 1234", "\"/opt/m/Morvane\" --overlay 1234"}};
    for (auto& c : cases) {
        // The program path is quoted, and the arguments follow after one space; null or empty
        // arguments add nothing.
        char* line = create_process_command_line("/opt/m/Morvane", c.args);
        EXPECT_STREQ(line, c.want);
        xfree(line);
    }
}

TEST(UtilProcess, SplitArguments) {
    using V = std::vector<std::string>;
    struct {
        const char* args;
        V want;
    } cases[] = {
        {"", V{}},
        {"  a  b\tc ", V{"a", "b", "c"}},
        {"\"a b\" c", V{"a b", "c"}},
        {"a\"b c\"d", V{"ab cd"}},
        {"\\\"a\\\"", V{"\"a\""}},
        {"a\\\\\"b c\"", V{"a\\b c"}},
        {"C:\\dir\\x.exe", V{"C:\\dir\\x.exe"}},
        {"\"\"", V{""}},
        {"\"say \"\"hi\"\"\"", V{"say \"hi\""}},
        {"a;b $(x) | y", V{"a;b", "$(x)", "|", "y"}},
    };
    // Quotes group text and are dropped, and backslashes are literal unless they come before a
    // quote. \" gives a quote, and "" inside quotes gives one quote. For example, the text a\\"b
    // c" splits to a\b c: the two backslashes before the quote become one, and the quote opens a
    // group. Shell characters are ordinary text.
    for (auto& c : cases) EXPECT_EQ(create_process_split_args(c.args), c.want) << c.args;
}

TEST_F(UtilFiles, StartsProcessesWithoutAShell) {
    platform_process child{};
    // Shell characters reach the program as plain text, in the given working directory.
    create_process_args_mb req{"/usr/bin/touch", "\"a;b\" \"$(c)\"", dir.c_str(), 0, nullptr, &child};
    // The quoting makes touch receive a;b and $(c) as file names, and both must appear in dir,
    // which is passed as the working directory.
    ASSERT_TRUE(create_process_mb_to_w(&req));
    int code = -1;
    ASSERT_TRUE(platform_process_wait(&child, 10000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fs::exists(path("a;b")));
    EXPECT_TRUE(fs::exists(path("$(c)")));

    // An explicit argument vector, and the child's exit code.
    const char* argv[] = {"-c", "exit 3", nullptr};
    // Both an argument text and an argv array are passed; the exit code 3 shows that sh ran "exit
    // 3".
    create_process_args req2{"/bin/sh", "-c \"exit 3\"", nullptr, 0, argv, &child, 0};
    ASSERT_TRUE(create_process_w(&req2));
    ASSERT_TRUE(platform_process_wait(&child, 10000, &code));
    EXPECT_EQ(code, 3);

    create_process_args missing{"/no/such/program", nullptr, nullptr, 0, nullptr, &child, 0};
    // A program that does not exist makes the start fail.
    EXPECT_FALSE(create_process_w(&missing));
}

TEST(UtilProcess, DroppingPrivilegesIsFatalWhenElevated) {
    // Admin here means an effective user id of 0.
    EXPECT_EQ(is_running_as_admin(), geteuid() == 0);
    if (!is_running_as_admin()) GTEST_SKIP() << "not elevated";
    platform_process child{};
    create_process_args req{"/bin/true", nullptr, nullptr, 0, nullptr, &child, 1};
    // Asking for dropped privileges while running as root must end the process with code 1 and an
    // assertion message that names the function.
    EXPECT_EXIT(create_process_w(&req), testing::ExitedWithCode(1),
                "\\[util.cpp:[0-9]+\\] \\[create_procsess_drop_privileges_w\\] \\[ERROR\\] ASSERTION FAILED: "
                "\\[util.cpp:[0-9]+\\] \\[create_procsess_drop_privileges_w\\] not supported");
}

TEST(UtilHexdump, TwentyBytes) {
    std::string out = captured([] {
        const char* data = "ABCDEFGHIJKLMNOP\x01qr\x7f";
        hexdump("packet", data, 20, "x.cpp", 12, "fn");
    });
    // Each row holds sixteen bytes: the offset, the hex bytes, then the bytes as text with
    // unprintable ones shown as '.'. The short second row pads each of its 12 missing bytes with
    // three spaces, so the text column lines up.
    EXPECT_EQ(out,
              "[x.cpp:12] [fn] packet (20 bytes)\n"
              "  0000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
              "  0010  01 71 72 7f " + std::string(12 * 3, ' ') + " .qr.\n");
}

TEST(UtilHexdump, HeadersAndOffsetWidths) {
    // Without data, only the header is printed, with (NULL) in place of rows. A null label becomes
    // "hexdump", and a file and function add the bracketed prefix.
    std::string out = captured([] { hexdump(nullptr, nullptr, 5, nullptr, 0, nullptr); });
    EXPECT_EQ(out, "hexdump (NULL) (5 bytes)\n");
    out = captured([] { hexdump("t", nullptr, 5, "f.cpp", 3, "g"); });
    EXPECT_EQ(out, "[f.cpp:3] [g] t (NULL) (5 bytes)\n");
    out = captured([] { hexdump("t", "", 0, nullptr, 0, nullptr); });
    EXPECT_EQ(out, "t (0 bytes)\n");
    out = captured([] {
        // 0x10010 bytes need offsets above 0xFFFF, so both the first and the last rows print their
        // offsets with six hex digits.
        static std::vector<uint8_t> big(0x10010, 0x20);
        hexdump("big", big.data(), big.size(), nullptr, 0, nullptr);
    });
    size_t last = out.rfind("\n  ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(out.substr(last + 1, 10), "  010000  ");
    EXPECT_EQ(out.substr(out.find('\n') + 1, 10), "  000000  ");
}
