// The process-wide Xlib set-up: an X error (here a request on a window that does not exist, as a
// refused grab or a window gone away would give) is reported and the process goes on, where
// Xlib's default handler would end it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/x11_setup.h"
// Xlib after the project's headers.
#include <X11/Xlib.h>

namespace {

std::mutex g_lock;
std::vector<std::string> g_lines;

void keep(const char* text) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_lines.push_back(text);
}

}  // namespace

TEST(x11_setup, an_x_error_is_reported_and_the_process_goes_on) {
    ASSERT_TRUE(platform_x11_init(keep, nullptr));
    Display* dpy = platform_x11_open_display(nullptr);
    ASSERT_NE(dpy, nullptr);
    XMapWindow(dpy, (Window)0x7fffff);  // BadWindow
    XSync(dpy, False);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0].rfind("X error 3 (request 8.0", 0), 0u) << g_lines[0];
    }
    // The connection still serves.
    EXPECT_NE(XInternAtom(dpy, "WM_NAME", True), (Atom)None);
    platform_x11_close_display(dpy);
}
