/*
 * Runs the unzipper's jobs through create, run and free, on archives built by make_zip and given
 * either as bytes in memory or as a file on disk, each extracted into a fresh temporary folder.
 * The tests cover folder entries and both path separators, the modes given to extracted files,
 * entries that would land outside the destination, empty or broken input and bad arguments to
 * create, and the helper that makes a folder with all its missing parents.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/unzipper.h"
#include "tests/support/temp_files.h"
#include "tests/support/update_fixtures.h"

namespace fs = std::filesystem;

// The job reads the in-memory bytes here, since the path is null; the helper returns only the
// run's result.
static bool unzip(const std::string& archive, const fs::path& dest) {
    unzipper_job* job = unzipper_job_create(nullptr, archive.data(), archive.size(), dest.c_str());
    EXPECT_NE(job, nullptr);
    bool ok = unzipper_job_run(job);
    unzipper_job_free(job);
    return ok;
}

TEST(Unzipper, FolderEntriesAreSkippedAndBothSeparatorsMakeFolders) {
    temp_dir dir("unzipper_");
    // A trailing separator, of either kind, marks a folder entry, and backslashes inside a name
    // become folder levels, so "data\\sub\\a.txt" lands at data/sub/a.txt.
    const std::string archive = make_zip({
        {"top.txt", "top", 0},
        {"data\\", "", 0},
        {"data\\sub\\a.txt", "a", 0},
        {"lib/", "", 0},
        {"lib/b.txt", "b", 0},
        {"empty/", "", 0},
    });
    ASSERT_TRUE(unzip(archive, dir.path / "out"));
    EXPECT_EQ(read_file(dir.path / "out/top.txt"), "top");
    EXPECT_EQ(read_file(dir.path / "out/data/sub/a.txt"), "a");
    EXPECT_EQ(read_file(dir.path / "out/lib/b.txt"), "b");
    EXPECT_FALSE(fs::exists(dir.path / "out/empty"));  // folder entries write nothing
    // No file is made whose name keeps the backslashes.
    EXPECT_FALSE(fs::exists(dir.path / "out/data\\sub\\a.txt"));
}

TEST(Unzipper, ExtractsFromAFileWithExecutablesAt0755AndOthersAt0644) {
    temp_dir dir("unzipper_");
    const std::string big(3 * 1048576 + 17, 'q');  // more than one chunk
    // The third field is the stored mode: 0100755 gives 0755, while 0100600 and a missing mode (0)
    // both give 0644.
    const std::string archive = make_zip({{"Morvane", "#!/bin/sh\n", 0100755}, {"big.bin", big, 0}, {"conf", "c", 0100600}});
    std::ofstream(dir.path / "a.zip", std::ios::binary) << archive;
    // The file form: a path, with a null buffer and zero length.
    unzipper_job* job = unzipper_job_create((dir.path / "a.zip").c_str(), nullptr, 0, (dir.path / "out").c_str());
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(unzipper_job_run(job));
    unzipper_job_free(job);
    EXPECT_EQ(read_file(dir.path / "out/big.bin"), big);
    struct stat st;
    ASSERT_EQ(stat((dir.path / "out/Morvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((dir.path / "out/conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // no stored mode is installed as it stands
    ASSERT_EQ(stat((dir.path / "out/big.bin").c_str(), &st), 0);
    // big.bin had no stored mode and gets no execute bits.
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST(Unzipper, RefusesArchivesThatWouldWriteOutsideTheDestination) {
    const std::string long_name = std::string(600, 'n') + "/" + std::string(600, 'm');
    // long_name has neither ".." nor a root, yet it is refused like the names that escape.
    for (const char* bad : {"../evil.txt", "a/../../evil.txt", "a\\..\\..\\evil.txt", "/tmp/evil.txt",
                            "\\evil.txt", "C:\\evil.txt", "..", long_name.c_str()}) {
        temp_dir dir("unzipper_");
        // The good entry comes first: nothing at all may be written.
        const std::string archive = make_zip({{"good.txt", "g", 0}, {bad, "evil", 0}});
        EXPECT_FALSE(unzip(archive, dir.path / "out")) << bad;
        // Extraction is all or nothing: good.txt comes first in the archive, yet it is not
        // written.
        EXPECT_FALSE(fs::exists(dir.path / "out/good.txt")) << bad;
        EXPECT_FALSE(fs::exists(dir.path / "evil.txt")) << bad;
    }
}

TEST(Unzipper, FailsOnEmptyOrBrokenArchivesAndBadArguments) {
    temp_dir dir("unzipper_");
    // An archive that holds no entries also fails.
    EXPECT_FALSE(unzip(make_zip({}), dir.path / "out"));
    EXPECT_FALSE(unzip("this is no zip archive", dir.path / "out"));
    EXPECT_FALSE(unzip("", dir.path / "out"));
    // A missing file is not caught by create; the job is made and only its run fails.
    unzipper_job* job = unzipper_job_create((dir.path / "missing.zip").c_str(), nullptr, 0, (dir.path / "out").c_str());
    ASSERT_NE(job, nullptr);
    EXPECT_FALSE(unzipper_job_run(job));
    unzipper_job_free(job);
    const char data[] = "x";
    // Create returns null when given both a path and a buffer, neither of them, or no destination.
    EXPECT_EQ(unzipper_job_create("a.zip", data, 1, "out"), nullptr);
    EXPECT_EQ(unzipper_job_create(nullptr, nullptr, 0, "out"), nullptr);
    EXPECT_EQ(unzipper_job_create("a.zip", nullptr, 0, nullptr), nullptr);
}

TEST(Unzipper, MkdirPCreatesEveryMissingParent) {
    temp_dir dir("unzipper_mkdir_");
    const std::string base = dir.path.string();
    // Success is 0 and failure -1, and a folder that already exists counts as success.
    EXPECT_EQ(unzipper_mkdir_p((base + "/a/b/c").c_str(), 0755), 0);
    EXPECT_TRUE(fs::is_directory(base + "/a/b/c"));
    EXPECT_EQ(unzipper_mkdir_p((base + "/a/b/c").c_str(), 0755), 0);  // already there
    // Repeated and trailing slashes are accepted.
    EXPECT_EQ(unzipper_mkdir_p((base + "//x///y/").c_str(), 0755), 0);
    EXPECT_TRUE(fs::is_directory(base + "/x/y"));
    std::ofstream(base + "/file") << "f";
    // It fails where the path, or any parent of it, is an existing plain file.
    EXPECT_EQ(unzipper_mkdir_p((base + "/file").c_str(), 0755), -1);
    EXPECT_EQ(unzipper_mkdir_p((base + "/file/sub").c_str(), 0755), -1);
    EXPECT_EQ(unzipper_mkdir_p(nullptr, 0755), -1);
}
