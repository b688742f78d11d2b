// The settings window on a real X server (Xvfb, Mesa): size, drawn background, a click and a
// key through XTest, minimising to the tray, and device notices from the sound server.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <GL/gl.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "proto/settings.pb.h"
#include "tests/support/run_command.h"
#include "ui/gui_window.h"
#include "ui/tray.h"
#include "tests/support/x_windows.h"

namespace {

uint64_t now_ms() { return SDL_GetTicks64(); }

class GuiWindowDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        ASSERT_TRUE(gui_window_create(&gui, false));
        ASSERT_TRUE(gui_gl_init(&gui));
        gui_apply_startup_style(&gui);
        gui.ui_state = GUI_UI_STATE_NORMAL;
        gui.hooks.devices_changed = [](gui_state*) { ++device_notices; };
        gui.hooks.select_trigger_clear = [](gui_state*) { ++selection_clears; };
        device_notices = selection_clears = 0;
        // Let the window map and settle.
        run_frames_until([] { return false; }, 300);
    }
    void TearDown() override {
        gui_gl_deinit(&gui);
        gui_window_destroy(&gui);
        if (dpy) XCloseDisplay(dpy);
    }

    // One frame with a test button at (100, 100) in the window.
    void frame() {
        gui_window_pump(&gui);
        gui_frame_begin(&gui, now_ms());
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::SetNextWindowSize(ImVec2(200, 100));
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::SetCursorScreenPos(ImVec2(120, 120));
        if (ImGui::Button("Press me", ImVec2(100, 40))) ++clicks;
        ImGui::SetCursorScreenPos(ImVec2(120, 170));
        ImGui::SetNextItemWidth(160);
        ImGui::InputText("##edit", text, sizeof text);
        ImGui::End();
        if (modal) {
            if (!ImGui::IsPopupOpen("modal")) ImGui::OpenPopup("modal");
            if (ImGui::BeginPopupModal("modal", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
                ImGui::TextUnformatted("A modal");
                ImGui::EndPopup();
            }
        }
        gui_frame_draw(&gui);
        if (read_x >= 0) {
            glReadBuffer(GL_BACK);
            uint8_t px[4];
            glReadPixels(read_x, int(gui.height) - 1 - read_y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
            for (int i = 0; i < 3; ++i) read_rgb[i] = px[i];
            read_x = -1;
        }
        gui_frame_present(&gui);
    }

    // Frames until cond holds or the time is up; the result of cond at the end.
    bool run_frames_until(const std::function<bool()>& cond, uint64_t limit_ms) {
        uint64_t end = now_ms() + limit_ms;
        while (now_ms() < end) {
            frame();
            if (cond()) return true;
            SDL_Delay(8);
        }
        return cond();
    }

    // The colour drawn at (x, y) of the client area in the next frame.
    void pixel(int x, int y, uint8_t rgb[3]) {
        read_x = x;
        read_y = y;
        frame();
        for (int i = 0; i < 3; ++i) rgb[i] = read_rgb[i];
    }

    // The window manager's state of the window: 1 normal, 3 iconic, 0 withdrawn (hidden).
    long wm_state() {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(gui.window, &info)) return -1;
        return x_windows::wm_state(dpy, info.info.x11.window);
    }

    void click_at(int cx, int cy) {
        int wx = 0, wy = 0;
        SDL_GetWindowPosition(gui.window, &wx, &wy);
        XTestFakeMotionEvent(dpy, -1, wx + cx, wy + cy, CurrentTime);
        XFlush(dpy);
        run_frames_until([] { return false; }, 100);
        XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy, 1, False, CurrentTime);  // both between two frames
        XFlush(dpy);
    }

    void key(KeySym sym, KeySym modifier = NoSymbol) {
        KeyCode code = XKeysymToKeycode(dpy, sym);
        KeyCode mod = modifier != NoSymbol ? XKeysymToKeycode(dpy, modifier) : 0;
        if (mod) XTestFakeKeyEvent(dpy, mod, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        if (mod) XTestFakeKeyEvent(dpy, mod, False, CurrentTime);
        XFlush(dpy);
    }

    Display* dpy = nullptr;
    gui_state gui{};
    int clicks = 0;
    bool modal = false;  // a modal dialog opens in the frames drawn
    char text[32] = {};
    int read_x = -1, read_y = 0;
    uint8_t read_rgb[3] = {};
    static inline int device_notices = 0;
    static inline int selection_clears = 0;
};

}  // namespace

TEST_F(GuiWindowDesktop, OpensAt680x576AndDrawsTheBackground) {
    int w = 0, h = 0;
    SDL_GetWindowSize(gui.window, &w, &h);
    EXPECT_EQ(w, 680);
    EXPECT_EQ(h, 576);
    EXPECT_EQ(std::string(SDL_GetWindowTitle(gui.window)), "Morvane");

    uint8_t bg[3], panel[3];
    pixel(20, 20, bg);       // outside every ImGui window: the frame's clear colour
    pixel(105, 190, panel);  // the test window's background: the start-up style's 27, 27, 27
    EXPECT_NEAR(bg[0], 26, 1);
    EXPECT_NEAR(bg[1], 46, 1);
    EXPECT_NEAR(bg[2], 61, 1);
    EXPECT_NEAR(panel[0], 27, 1);
    EXPECT_NEAR(panel[1], 27, 1);
    EXPECT_NEAR(panel[2], 27, 1);
}

// The window draws only a few frames after a change: a modal's dimming must not fade in over
// frames (it stood at a sixth of its strength until the next frame, a second later).
TEST_F(GuiWindowDesktop, AModalDimsTheWindowAtFullStrengthAtOnce) {
    uint8_t before[3], dimmed[3];
    pixel(20, 20, before);
    modal = true;
    frame();  // the modal's first frame: ImGui sizes it, nothing shows yet
    pixel(20, 20, dimmed);
    // Black at 155/255 over the window: 39 % of the colour is left.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(dimmed[i], before[i] * 100 / 255, 2) << i;
}

TEST_F(GuiWindowDesktop, XTestClickReachesTheButtonAndEscapeNavigates) {
    click_at(170, 140);
    EXPECT_TRUE(run_frames_until([&] { return clicks == 1; }, 5000));
    EXPECT_TRUE(run_frames_until([&] { return gui.is_window_active; }, 5000));

    gui.gui_view = GUI_VIEW_select_trigger;
    key(XK_Escape);
    EXPECT_TRUE(run_frames_until([&] { return gui.gui_view == GUI_VIEW_profile_settings; }, 5000));
    EXPECT_EQ(selection_clears, 1);
    key(XK_Escape);
    EXPECT_TRUE(run_frames_until([&] { return gui.gui_view == GUI_VIEW_profiles; }, 5000));
}

TEST_F(GuiWindowDesktop, TypingReachesAnEditBox) {
    click_at(200, 180);
    ASSERT_TRUE(run_frames_until([&] { return ImGui::GetIO().WantTextInput; }, 5000));
    key(XK_h);
    key(XK_i);
    EXPECT_TRUE(run_frames_until([&] { return std::string(text) == "hi"; }, 5000)) << text;
    key(XK_a, XK_Control_L);  // select all: the next character replaces the text
    run_frames_until([] { return false; }, 100);
    key(XK_x);
    EXPECT_TRUE(run_frames_until([&] { return std::string(text) == "x"; }, 5000)) << text;
}

TEST_F(GuiWindowDesktop, TrayChoicesRunOnTheWindowThread) {
    static std::thread::id ran_on;
    static tray_menu_entry entry{"Show", 0, 0, [](tray_menu_entry*) { ran_on = std::this_thread::get_id(); }, nullptr};
    std::thread([] { gui_tray_dispatch(entry.callback, &entry); }).join();
    EXPECT_TRUE(run_frames_until([] { return ran_on != std::thread::id(); }, 5000));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Without a tray host to show the icon (none runs here), minimising never hides the window
// for good: it is iconified, with or without a tray icon of ours ("--no-tray"), and comes back.
TEST_F(GuiWindowDesktop, MinimiseWithoutATrayHostIconifies) {
    morvane_settings settings{};
    settings.minimize_to_tray = true;
    gui.settings = &settings;
    auto state_is = [&](long state) { return [this, state] { return wm_state() == state; }; };
    ASSERT_TRUE(run_frames_until(state_is(1), 5000));
    for (bool has_tray : {false, true}) {
        SCOPED_TRACE(has_tray);
        gui.has_tray = has_tray;
        SDL_MinimizeWindow(gui.window);
        EXPECT_TRUE(run_frames_until(state_is(3), 5000));
        run_frames_until([] { return false; }, 200);
        EXPECT_EQ(wm_state(), 3);
        gui_window_show(&gui);
        EXPECT_TRUE(run_frames_until(state_is(1), 5000));
    }
    gui.settings = nullptr;
}

TEST_F(GuiWindowDesktop, CaptureEndpointsThatComeAndGoReachTheDeviceHook) {
    int status = -1;
    std::string id = run_command("pactl load-module module-null-source source_name=extra_mic", &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(run_frames_until([] { return device_notices >= 1; }, 5000));
    int before = device_notices;
    run_command("pactl unload-module " + id, &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(run_frames_until([&] { return device_notices > before; }, 5000));
}

TEST_F(GuiWindowDesktop, AFailedResizeTearsDownAndTheContextIsRebuilt) {
    EXPECT_FALSE(gui_gl_resize(&gui, 0x80000000u, 576));  // GL refuses the size: no exit, a teardown
    EXPECT_FALSE(gui.is_gl_initialized);
    EXPECT_EQ(gui.gl_context, nullptr);
    EXPECT_EQ(gui.width, 680u);  // the rebuild takes the last size that worked
    gui_gl_deinit(&gui);         // twice is harmless
    EXPECT_FALSE(gui.is_gl_initialized);
    EXPECT_EQ(gui.imgui_ctx, nullptr);
    ASSERT_TRUE(gui_gl_init(&gui));
    gui_apply_startup_style(&gui);
    EXPECT_NE(gui.images[GUI_IMAGE_LINK_GITHUB].texture, nullptr);
    EXPECT_EQ(gui.images[GUI_IMAGE_SEARCH].w, 24);
    uint8_t bg[3];
    pixel(20, 20, bg);
    EXPECT_NEAR(bg[2], 61, 1);
}
