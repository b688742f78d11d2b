// The running processes and their program paths from a proc tree of the test's own, and window
// titles turned into UTF-8.
#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foreground_window.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

namespace {

// Reads the image path into a buffer of PLATFORM_PROCESS_PATH_SIZE and checks that the returned
// count equals the length of the terminated text, so every lookup also proves the count. For a pid
// with no path both are 0 and the result is "".
std::string image_path(const char* root, uint32_t pid) {
    char out[PLATFORM_PROCESS_PATH_SIZE];
    size_t n = platform_process_image_path(root, pid, out, sizeof out);
    EXPECT_EQ(n, strlen(out));
    return out;
}

}  // namespace

// Builds a directory tree shaped like /proc under a temporary root and passes that root to every
// call, so the real process table is never read.
TEST(ProcessList, FakeProcTree) {
    struct row {
        uint32_t pid;
        const char* exe;  // null: no exe link (a kernel thread, no access)
        std::string cmdline;  // null: no cmdline file
        const char* expected;
    };
    using namespace std::string_literals;
    // The s suffix makes each literal a std::string that keeps its NUL separators. A plain char
    // literal would stop at the first zero and leave one argument. Row 2 shows that a " (deleted)"
    // suffix on the link is dropped. Rows 3 and 5 give the Windows path from the first argument.
    // Row 4 skips the loader arguments and reaches "game.exe". Rows 6 to 8 fall back to the link.
    // Pid 40 has no link and gives "".
    const row rows[] = {
        {1, "/usr/bin/xterm", "xterm\0-e\0sh\0"s, "/usr/bin/xterm"},
        {2, "/usr/bin/updated (deleted)", "updated\0"s, "/usr/bin/updated"},
        {3, "/usr/lib/wine/wine64-preloader", "C:\\Games\\game.exe\0-windowed\0"s, "C:\\Games\\game.exe"},
        {4, "/usr/lib/wine/wine64-preloader", "/usr/lib/wine/wine64-preloader\0/usr/lib/wine/wine64\0game.exe\0"s,
         "game.exe"},
        {5, "/opt/proton/files/bin/wine-preloader", "Z:\\home\\u\\My Game\\run.exe\0"s, "Z:\\home\\u\\My Game\\run.exe"},
        {6, "/usr/bin/wine", "wine\0--version\0"s, "/usr/bin/wine"},
        {7, "/usr/lib/wine/wine64", "", "/usr/lib/wine/wine64"},
        {8, "/usr/bin/winecfg-helper", "C:\\x.exe\0"s, "/usr/bin/winecfg-helper"},
        {40, nullptr, "", ""},
    };
    temp_dir root("proc-");
    for (const row& r : rows) {
        // Each row gets a numeric directory. The exe link is made only when r.exe is set, and its
        // target need not exist. The cmdline file is written in binary mode so the NUL bytes
        // survive.
        fs::path dir = root.path / std::to_string(r.pid);
        fs::create_directory(dir);
        if (r.exe) fs::create_symlink(r.exe, dir / "exe");
        std::ofstream(dir / "cmdline", std::ios::binary) << r.cmdline;
    }
    // These entries are not all digits: "self", "12ab" and the plain file "uptime". The list at 64
    // shows that the listing skips them.
    fs::create_directory(root.path / "self");
    fs::create_directory(root.path / "12ab");
    std::ofstream(root.path / "uptime") << "1 1";

    std::vector<uint32_t> ids;
    ASSERT_TRUE(platform_process_list_ids(root.path.c_str(), &ids));
    // The ids come back in numeric order: 40 follows 8, though "40" sorts before "8" as text.
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 40}));
    for (const row& r : rows) EXPECT_EQ(image_path(root.path.c_str(), r.pid), r.expected) << "pid " << r.pid;
    // No directory exists for 999, so the lookup gives an empty path and a count of 0.
    EXPECT_EQ(image_path(root.path.c_str(), 999), "");

    // The call fails for a root that does not exist. ids still held nine entries from the call at
    // 63, so the failing call also empties it.
    EXPECT_FALSE(platform_process_list_ids((root.path / "missing").c_str(), &ids));
    EXPECT_TRUE(ids.empty());
}

// A process's environment as it started: the value of one variable, found only as a whole entry
// (a longer name that begins the same is another variable), nothing for one not set or empty.
TEST(ProcessList, EnvironmentValue) {
    using namespace std::string_literals;
    temp_dir root("proc-");
    fs::create_directory(root.path / "7");
    std::ofstream(root.path / "7" / "environ", std::ios::binary)
        << "DISPLAY_OLD=:9\0HOME=/home/u\0DISPLAY=:1\0EMPTY=\0"s;
    char out[64];
    EXPECT_EQ(platform_process_environment_value(root.path.c_str(), 7, "DISPLAY", out, sizeof out), 2u);
    EXPECT_STREQ(out, ":1");
    EXPECT_EQ(platform_process_environment_value(root.path.c_str(), 7, "DISPLA", out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(platform_process_environment_value(root.path.c_str(), 7, "EMPTY", out, sizeof out), 0u);
    EXPECT_EQ(platform_process_environment_value(root.path.c_str(), 8, "DISPLAY", out, sizeof out), 0u);
    char tiny[2];
    EXPECT_EQ(platform_process_environment_value(root.path.c_str(), 7, "HOME", tiny, sizeof tiny), 0u);
    EXPECT_STREQ(tiny, "");

    setenv("MORVANE_ENV_TEST", "x", 1);  // not in this process's starting environment
    EXPECT_EQ(platform_process_environment_value(nullptr, (uint32_t)getpid(), "MORVANE_ENV_TEST", out, sizeof out), 0u);
    unsetenv("MORVANE_ENV_TEST");
    const char* path = getenv("PATH");
    if (path && strlen(path) < sizeof out) {
        EXPECT_EQ(platform_process_environment_value(nullptr, (uint32_t)getpid(), "PATH", out, sizeof out), strlen(path));
    }
}

// A null root means the system's own proc tree.
TEST(ProcessList, ThisProcess) {
    std::vector<uint32_t> ids;
    ASSERT_TRUE(platform_process_list_ids(nullptr, &ids));
    // binary_search needs a sorted range, so this step also relies on the ascending order the
    // listing returns.
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), (uint32_t)getpid()));
    EXPECT_EQ(image_path(nullptr, (uint32_t)getpid()), fs::read_symlink("/proc/self/exe").string());
}

// Each row gives the raw title bytes, whether they are Latin-1, and the UTF-8 the conversion must
// produce. In the invalid-bytes row the literal is split after "\xFF" because a hex escape would
// otherwise swallow the following 'b'.
TEST(ForegroundTitle, Utf8Table) {
    struct row {
        const char* what;
        std::string in;
        bool latin1;
        std::string expected;
    };
    std::string long_utf8, cut_utf8;
    for (int i = 0; i < 1500; i++) long_utf8 += "\xC3\xA9";  // é
    // cut_utf8 holds exactly PLATFORM_FOREGROUND_TITLE_MAX_CHARS two-byte characters. The long
    // input therefore has to be cut by characters, not bytes, and for this input the cut falls
    // between whole sequences.
    for (size_t i = 0; i < PLATFORM_FOREGROUND_TITLE_MAX_CHARS; i++) cut_utf8 += "\xC3\xA9";
    const row rows[] = {
        {"ascii", "Terminal", false, "Terminal"},
        {"utf-8 kept", "caf\xC3\xA9 \xF0\x9F\x8E\xAE", false, "caf\xC3\xA9 \xF0\x9F\x8E\xAE"},
        {"latin-1 converted", "caf\xE9", true, "caf\xC3\xA9"},
        {"invalid bytes replaced", "a\xFF" "b\xC3", false, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"surrogates and overlongs replaced", "\xED\xA0\x80\xC0\xAF", false,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ends at a zero byte", std::string("one\0two", 7), false, "one"},
        {"cut to 1023 characters", long_utf8, false, cut_utf8},
    };
    for (const row& r : rows) {
        char out[PLATFORM_FOREGROUND_TITLE_SIZE];
        // The result is checked with the returned length and again with strlen. The two agree only
        // when the output is terminated right after n bytes and has no zero inside, which the
        // "ends at a zero byte" row relies on.
        size_t n = platform_foreground_title_to_utf8(r.in.data(), r.in.size(), r.latin1, out, sizeof out);
        EXPECT_EQ(std::string(out, n), r.expected) << r.what;
        EXPECT_EQ(n, strlen(out)) << r.what;
    }
}
