// The open-file dialog on a real X server: a path typed into it through XTest comes back, a
// cancel gives false, the window's thread is never blocked while it is open, and the dialog
// belongs to the settings window and comes to the front when asked for again.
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
// Xlib after the project's headers.
#include "tests/support/x_windows.h"
#include <X11/Xutil.h>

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

std::string active_window() { return trimmed(run_command("xdotool getactivewindow 2>/dev/null")); }

// Polls cond every 50 ms for up to limit_ms; its last answer.
template <typename F>
bool eventually(F cond, int limit_ms = 10000) {
    for (int waited = 0; waited < limit_ms; waited += 50) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// The shown dialog's window id, or "".
std::string find_dialog() {
    std::string id;
    eventually([&] { return !(id = trimmed(run_command("xdotool search --onlyvisible --name '^Open$' 2>/dev/null | head -1"))).empty(); });
    return id;
}

// Makes the window the active one (the window manager's focus).
bool activate(const std::string& id) {
    return eventually([&] {
        run_command("xdotool windowactivate " + id + " >/dev/null 2>&1");
        return active_window() == id;
    });
}

// The dialog's window id once it is shown and has the focus, or "".
std::string wait_for_dialog() {
    std::string id = find_dialog();
    if (id.empty()) return "";
    activate(id);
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

// The dialog belongs to the settings window (WM_TRANSIENT_FOR); asked for again while another
// window covers it, it comes to the front instead of doing nothing.
TEST_F(FileDialogDesktop, BelongsToItsParentAndComesForwardWhenAskedAgain) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    auto make_window = [&](const char* name) {
        Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 50, 50, 700, 500, 0, 0, 0x336699);
        XStoreName(dpy, w, name);
        XMapRaised(dpy, w);
        XFlush(dpy);
        return w;
    };
    Window parent = make_window("Settings stand-in");
    ASSERT_TRUE(eventually([&] { return x_windows::viewable(dpy, parent); }));
    file_dialog_set_parent(parent);

    dialog_result result;
    ASSERT_TRUE(file_dialog_open_audio(2048, dialog_result::on_done, &result));
    std::string id = find_dialog();
    ASSERT_FALSE(id.empty());
    Window owner = 0;
    XGetTransientForHint(dpy, Window(std::stoul(id)), &owner);
    EXPECT_EQ(owner, parent);

    Window other = make_window("Another program");
    ASSERT_TRUE(eventually([&] { return x_windows::viewable(dpy, other); }));
    ASSERT_TRUE(activate(std::to_string(other)));
    EXPECT_FALSE(file_dialog_open_audio(2048, dialog_result::on_done, &result));  // one at a time...
    EXPECT_TRUE(eventually([&] { return active_window() == id; })) << active_window();  // ...in front

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run_command("xdotool key Escape");
    ASSERT_TRUE(result.wait(10000));
    EXPECT_FALSE(result.ok);
    file_dialog_set_parent(0);
    XDestroyWindow(dpy, other);
    XDestroyWindow(dpy, parent);
    XCloseDisplay(dpy);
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
