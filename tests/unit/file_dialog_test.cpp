// The open-file dialog's result rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ui/file_dialog.h"

namespace {
bool nothing_exists(const char*) { return false; }
bool everything_exists(const char*) { return true; }
}  // namespace

TEST(FileDialog, ResultRules) {
    struct row {
        const char* chosen;
        bool (*exists)(const char*);
        size_t size;
        bool ok;
        const char* path;
    };
    const row rows[] = {
        {nullptr, nothing_exists, 2048, false, nullptr},               // cancelled
        {"/home/u/beep.mp3", nothing_exists, 2048, true, "/home/u/beep.mp3"},
        {"/home/u/beep", nothing_exists, 2048, true, "/home/u/beep.wav"},  // typed without an extension
        {"/home/u/beep", everything_exists, 2048, true, "/home/u/beep"},   // an existing file without one
        {"/home/u.d/beep", nothing_exists, 2048, true, "/home/u.d/beep.wav"},
        {"/a/b.wav", nothing_exists, 9, true, "/a/b.wav"},  // exactly fits with its terminator
        {"/a/b.wav", nothing_exists, 8, false, nullptr},    // one byte short
        {"/a/b", nothing_exists, 8, false, nullptr},        // fits only without the added extension
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.chosen ? r.chosen : "(cancel)");
        char buffer[2048];
        strcpy(buffer, "untouched");
        EXPECT_EQ(file_dialog_result(r.chosen, "wav", r.exists, buffer, r.size), r.ok);
        EXPECT_STREQ(buffer, r.ok ? r.path : "untouched");
    }
}
