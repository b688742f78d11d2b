// The settings window's event rules that need no display: Escape navigation and minimising.
#include <gtest/gtest.h>

#include "ui/gui_window.h"

// Each row gives a view and UI state, the view Escape should lead to, and whether the call must
// set the clear flag. In the normal state only the trigger selection, profile settings and
// new-profile views move back. In the starting and update states the view stays put.
TEST(GuiWindow, EscapeGoesBackOneLevelOnlyInTheNormalState) {
    struct row {
        uint32_t view, ui_state, expected;
        bool clears;
    };
    const row rows[] = {
        {GUI_VIEW_select_trigger, GUI_UI_STATE_NORMAL, GUI_VIEW_profile_settings, true},
        {GUI_VIEW_profile_settings, GUI_UI_STATE_NORMAL, GUI_VIEW_profiles, false},
        {GUI_VIEW_new_profile, GUI_UI_STATE_NORMAL, GUI_VIEW_profiles, false},
        {GUI_VIEW_profiles, GUI_UI_STATE_NORMAL, GUI_VIEW_profiles, false},
        {GUI_VIEW_audio, GUI_UI_STATE_NORMAL, GUI_VIEW_audio, false},
        {GUI_VIEW_first_time_setup, GUI_UI_STATE_NORMAL, GUI_VIEW_first_time_setup, false},
        {GUI_VIEW_select_trigger, GUI_UI_STATE_STARTING, GUI_VIEW_select_trigger, false},  // boot screen
        {GUI_VIEW_profile_settings, GUI_UI_STATE_UPDATE, GUI_VIEW_profile_settings, false},  // update window
    };
    for (const row& r : rows) {
        // Seeding the flag with the opposite of the expected value makes the second check fail
        // unless gui_escape_target writes the flag on every row, including rows where it must end
        // false.
        bool clears = !r.clears;
        EXPECT_EQ(gui_escape_target(r.view, r.ui_state, &clears), r.expected) << r.view << " " << r.ui_state;
        EXPECT_EQ(clears, r.clears) << r.view << " " << r.ui_state;
    }
}

TEST(GuiWindow, MinimiseHidesOnlyWhenATrayIconCanBringTheWindowBack) {
    // Only the first case, with both arguments true, hides the window; either argument false
    // returns false.
    EXPECT_TRUE(gui_minimize_hides(true, true));
    EXPECT_FALSE(gui_minimize_hides(true, false));  // "--no-tray" or no tray: stays restorable
    EXPECT_FALSE(gui_minimize_hides(false, true));
}
