// The open-file dialog on a real X server: a path typed into it through XTest comes back, a
// cancel gives false, and the window's thread is never blocked while it is open.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/dbus_session.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_files.h"
#include "ui/file_dialog.h"
#include "ui/gtk_thread.h"

namespace {

struct dialog_result {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::string path;

    static void on_done(void* ctx, bool ok, const char* path) {
        auto* r = static_cast<dialog_result*>(ctx);
        std::lock_guard<std::mutex> lock(r->m);
        r->done = true;
        r->ok = ok;
        r->path = path ? path : "";
        r->cv.notify_all();
    }
    bool wait(int limit_ms) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return done; });
    }
};

std::string trimmed(std::string s) {
    s.erase(s.find_last_not_of("\n") + 1);
    return s;
}

// The dialog's window id once it is shown and has the focus, or "".
std::string wait_for_dialog() {
    std::string id;
    for (int i = 0; i < 250 && id.empty(); ++i) {
        id = trimmed(run_command("xdotool search --onlyvisible --name '^Open$' 2>/dev/null | head -1"));
        if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    if (id.empty()) return "";
    for (int i = 0; i < 100; ++i) {
        run_command("xdotool windowactivate " + id + " >/dev/null 2>&1");
        if (trimmed(run_command("xdotool getactivewindow 2>/dev/null")) == id) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // GTK's own focus within the dialog
    return id;
}

// Types a path into the dialog's location entry (Ctrl+L opens it).
void type_path(const std::string& path) {
    run_command("xdotool key ctrl+l");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run_command("xdotool type --delay 40 '" + path + "'");
}

class FileDialogDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session = new dbus_session;
        setenv("GTK_USE_PORTAL", "0", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        ASSERT_TRUE(gtk_thread_start());
    }
    static void TearDownTestSuite() {
        gtk_thread_stop();
        delete session;
    }
    static inline dbus_session* session = nullptr;
};

}  // namespace

TEST_F(FileDialogDesktop, ReturnsAPathTypedIntoIt) {
    temp_dir dir("morvane-dialog-");
    std::string file = (dir.path / "beep.wav").string();
    std::ofstream(file) << "RIFF";

    dialog_result result;
    ASSERT_TRUE(file_dialog_open_audio(2048, dialog_result::on_done, &result));
    EXPECT_FALSE(file_dialog_open_audio(2048, dialog_result::on_done, &result));  // one at a time
    ASSERT_FALSE(wait_for_dialog().empty());
    type_path(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run_command("xdotool key Return");
    if (!result.wait(3000)) run_command("xdotool key Return");  // the first may close the completion

    ASSERT_TRUE(result.wait(10000));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.path, file);
}

TEST_F(FileDialogDesktop, CancelGivesFalse) {
    dialog_result result;
    ASSERT_TRUE(file_dialog_open_audio(2048, dialog_result::on_done, &result));
    ASSERT_FALSE(wait_for_dialog().empty());
    run_command("xdotool key Escape");
    ASSERT_TRUE(result.wait(10000));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.path.empty());
}

TEST_F(FileDialogDesktop, APathLongerThanTheBufferGivesFalse) {
    temp_dir dir("morvane-dialog-");
    std::string file = (dir.path / "a-rather-long-name-for-a-sound.wav").string();
    std::ofstream(file) << "RIFF";

    dialog_result result;
    ASSERT_TRUE(file_dialog_open_audio(file.size(), dialog_result::on_done, &result));  // no room for the terminator
    ASSERT_FALSE(wait_for_dialog().empty());
    type_path(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run_command("xdotool key Return");
    if (!result.wait(3000)) run_command("xdotool key Return");
    ASSERT_TRUE(result.wait(10000));
    EXPECT_FALSE(result.ok);
}
