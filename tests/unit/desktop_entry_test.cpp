// Desktop entries of the autostart folders (Exec values to and from argument vectors, entry
// files) and the test of paths that only root can change.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/desktop_entry.h"
#include "platform/path_trust.h"
#include "tests/support/temp_files.h"

using argv_t = std::vector<std::string>;

TEST(desktop_entry, exec_values_quote_escape_and_read_back) {
    struct {
        argv_t argv;
        const char* value;  // as it stands in the file
    } cases[] = {
        {{"/opt/morvane/Morvane", "--minimized"}, "/opt/morvane/Morvane --minimized"},
        {{"/opt/my app/Morvane"}, "\"/opt/my app/Morvane\""},
        {{"/a", "50%", "%u"}, "/a 50%% %%u"},
        {{"/a", ""}, "/a \"\""},
        {{"/a", "x\"$`\\y"}, "/a \"x\\\\\"\\\\$\\\\`\\\\\\\\y\""},
        {{"/a", "line\nbreak\ttab"}, "/a \"line\\nbreak\\ttab\""},
        {{"/a", "it's", "a;b", "(c)", "~", "*", "#"}, "/a \"it's\" \"a;b\" \"(c)\" \"~\" \"*\" \"#\""},
        {{"/opt/Mörvane", "--settings-file", "/home/ü/s.bin"}, "/opt/Mörvane --settings-file /home/ü/s.bin"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(desktop_entry_exec_value(c.argv), c.value);
        argv_t back;
        EXPECT_TRUE(desktop_entry_parse_exec_value(c.value, &back)) << c.value;
        EXPECT_EQ(back, c.argv) << c.value;
    }
    argv_t out{"stale"};
    // An unclosed quote fails and also empties the output, dropping the "stale" entry.
    EXPECT_FALSE(desktop_entry_parse_exec_value("/a \"open", &out));
    EXPECT_TRUE(out.empty());
    // What other writers put there: \s escapes, several blanks, field codes left alone.
    EXPECT_TRUE(desktop_entry_parse_exec_value("\\s /a  \"b\\sc\"  %f ", &out));
    EXPECT_EQ(out, (argv_t{"/a", "b c", "%f"}));
}

TEST(desktop_entry, split_quoted_reads_the_programs_own_command_line_form) {
    argv_t out;
    EXPECT_TRUE(desktop_entry_split_quoted(" --settings-file \"/a b/c.bin\" --minimized", &out));
    EXPECT_EQ(out, (argv_t{"--settings-file", "/a b/c.bin", "--minimized"}));
    EXPECT_TRUE(desktop_entry_split_quoted("50% \"a\\\"b\\$c\\\\d\\x\" e\\ f", &out));
    EXPECT_EQ(out, (argv_t{"50%", "a\"b$c\\d\\x", "e f"}));
    // Empty input succeeds with an empty vector.
    EXPECT_TRUE(desktop_entry_split_quoted("", &out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(desktop_entry_split_quoted("a \"b", &out));
}

TEST(desktop_entry, files_are_written_read_and_deleted) {
    temp_dir dir("desktop_entry_");
    // Neither "new" nor "deeper" exists yet, so the write must create both.
    const std::string path = (dir.path / "new" / "deeper" / "Morvane.0123456789abcdef.desktop").string();
    const argv_t argv{"/opt/my app/Morvane", "--minimized"};
    // The last two arguments are the file mode and the mode of created folders, checked below on
    // the file and on "new".
    ASSERT_EQ(desktop_entry_write(path, "Morvane", argv, 0644, 0700), 0);
    EXPECT_EQ(read_file(path), "[Desktop Entry]\nType=Application\nName=Morvane\n"
                               "Exec=\"/opt/my app/Morvane\" --minimized\nTerminal=false\n"
                               "X-GNOME-Autostart-enabled=true\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits plus the setuid, setgid and sticky bits, so a stray
    // special bit would also fail.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((dir.path / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    argv_t back;
    EXPECT_EQ(desktop_entry_read_exec(path, &back), 0);
    EXPECT_EQ(back, argv);
    EXPECT_EQ(desktop_entry_delete(path), 0);
    // A second delete gives ENOENT, showing the returns are errno values.
    EXPECT_EQ(desktop_entry_delete(path), ENOENT);
    EXPECT_EQ(desktop_entry_read_exec(path, &back), ENOENT);

    const std::string other = (dir.path / "other.desktop").string();
    // An Exec in another group does not count, and a [Desktop Entry] group with no Exec gives
    // ENODATA.
    std::ofstream(other) << "[Other]\nExec=/not/this\n[Desktop Entry]\nName=x\n";
    EXPECT_EQ(desktop_entry_read_exec(other, &back), ENODATA);
    // CRLF line ends and blanks around '=' are accepted, and the Exec of the later [Desktop Action
    // x] group is ignored.
    std::ofstream(other) << "[Desktop Entry]\r\nExec = /b \"c d\"\r\n[Desktop Action x]\nExec=/not/this\n";
    EXPECT_EQ(desktop_entry_read_exec(other, &back), 0);
    EXPECT_EQ(back, (argv_t{"/b", "c d"}));
    std::ofstream(other) << "[Desktop Entry]\nExec=/b \"open\n";
    // An Exec that does not parse gives EINVAL rather than a partial vector.
    EXPECT_EQ(desktop_entry_read_exec(other, &back), EINVAL);
}

TEST(desktop_entry, user_autostart_folder_follows_xdg_config_home) {
    // The variable is saved and restored afterwards, because setenv changes it for later tests in
    // the same process.
    const char* saved_config = getenv("XDG_CONFIG_HOME");
    const std::string saved = saved_config ? saved_config : "";
    setenv("XDG_CONFIG_HOME", "/x/config", 1);
    EXPECT_EQ(desktop_entry_user_autostart_dir(), "/x/config/autostart");
    // Without an absolute XDG_CONFIG_HOME the folder comes from HOME, and this is checked only
    // when HOME is itself absolute.
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    if (!home.empty() && home[0] == '/') {
        EXPECT_EQ(desktop_entry_user_autostart_dir(), home + "/.config/autostart");
    }
    if (saved_config) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
}

TEST(path_trust, only_paths_that_root_alone_can_change) {
    std::string why;
    EXPECT_TRUE(platform_path_only_root_can_change("/bin/sh", &why)) << why;  // through the /bin link
    EXPECT_FALSE(platform_path_only_root_can_change("/nonexistent/x", &why));
    EXPECT_FALSE(platform_path_only_root_can_change("", &why));

    temp_dir dir("path_trust_");
    const std::filesystem::path file = dir.path / "prog";
    std::ofstream(file) << "x";
    chmod(file.c_str(), 0755);
    // As a normal user the file is owned by that user, so ownership alone fails it, and the
    // remaining checks need root.
    if (geteuid() != 0) {
        EXPECT_FALSE(platform_path_only_root_can_change(file.c_str(), &why));
        EXPECT_NE(why.find("is not owned by root"), std::string::npos) << why;
        GTEST_SKIP() << "the rest needs root";
    }
    // Under /tmp (sticky): no one else can replace root's folder there.
    EXPECT_TRUE(platform_path_only_root_can_change(file.c_str(), &why)) << why;

    // Group write is enough to fail, and the reason names the file itself.
    chmod(file.c_str(), 0775);
    EXPECT_FALSE(platform_path_only_root_can_change(file.c_str(), &why));
    EXPECT_EQ(why, file.string() + " is writable by others than root");
    chmod(file.c_str(), 0755);

    // The reason names the folder, not the file, and the mode goes back to 0700 so the later
    // checks see only their own change.
    chmod(dir.path.c_str(), 0777);  // a writable folder lets anyone swap the file
    EXPECT_FALSE(platform_path_only_root_can_change(file.c_str(), &why));
    EXPECT_EQ(why, dir.path.string() + " is writable by others than root");
    chmod(dir.path.c_str(), 0700);

    // As root, chown can give the file to a non-root owner.
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(platform_path_only_root_can_change(file.c_str(), &why));
    EXPECT_EQ(why, file.string() + " is not owned by root");

    // A link is judged by where it leads.
    const std::filesystem::path open_dir = dir.path / "open";
    std::filesystem::create_directory(open_dir);
    chmod(open_dir.c_str(), 0777);
    std::ofstream(open_dir / "real") << "x";
    std::filesystem::create_symlink(open_dir / "real", dir.path / "link");
    // The link sits in the 0700 folder, but its target's folder is 0777, and that folder is the
    // one the reason names.
    EXPECT_FALSE(platform_path_only_root_can_change((dir.path / "link").c_str(), &why));
    EXPECT_EQ(why, open_dir.string() + " is writable by others than root");
}
