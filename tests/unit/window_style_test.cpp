// The settings window's start-up style and top bar without a display: the inactive level in the
// progress bars' grey (never the release delay's yellow), drawn 2 pixels high over the top
// bar's border, and popups that hide what lies under them.
#include <gtest/gtest.h>

#include "foundation/settings_v3.h"
#include "tests/support/gui_headless.h"
#include "ui/gui.h"
#include "ui/gui_frame.h"
#include "ui/gui_window.h"

namespace {

class WindowStyle : public gui_headless {
protected:
    // One frame of the whole window as the window thread draws it.
    void window_frame() {
        gui.now = 1000;
        gui_update_frame_state(&gui);
        gui.window_bounds = ImVec4(0, 0, 680, 576);
        ImGui::NewFrame();
        gui_render_frame(&gui);
        ImGui::Render();
    }
};

}  // namespace

TEST_F(WindowStyle, TheInactiveLevelIsAGreyLineTwoPixelsHighAndPopupsAreOpaque) {
    gui_apply_startup_style(&gui);
    settings_ptr s(settings_v3_new_defaults_v11());
    use(s.get());
    gui.server_hello_received = true;
    gui.current_value = 1.0;  // 0 dB: across the whole bar
    gui.aggregate_state = MORVANE_KEY_GROUP_STATE_INACTIVE;
    window_frame();
    float top = 0, bottom = 0;
    ASSERT_TRUE(drawn_in(IM_COL32(100, 100, 100, 255), &top, &bottom, 10));  // along the top edge
    EXPECT_EQ(top, 0.0f);
    EXPECT_EQ(bottom, 2.0f);
    EXPECT_FALSE(drawn_in(IM_COL32(230, 179, 0, 255)));  // ImGui's own amber

    gui.aggregate_state = MORVANE_KEY_GROUP_STATE_ACTIVE_RELEASE_DELAY;
    window_frame();
    EXPECT_TRUE(drawn_in(IM_COL32(200, 200, 35, 255)));
    EXPECT_FALSE(drawn_in(IM_COL32(100, 100, 100, 255), nullptr, nullptr, 10));

    EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_PopupBg].w, 1.0f);  // drop-down lists
}
