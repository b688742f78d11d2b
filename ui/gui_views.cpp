// The body of the settings window: the sidebar and the view it selected. Views not built yet
// show their title, and the first-time setup its heading.
#include <imgui.h>

#include <cstdio>

#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "ui/gui_frame.h"
#include "ui/gui_rules.h"
#include "ui/first_time_setup.h"
#include "ui/view_afk.h"
#include "ui/view_feedback.h"
#include "ui/view_overlay.h"
#include "ui/views.h"
#include "ui/view_hotkeys.h"
#include "ui/view_sounds.h"

namespace {

// The right pane starts this far in and is this much narrower, except during first-time setup,
// where no sidebar is drawn.
constexpr float SIDEBAR_WIDTH = 150;
// Both panes are fixed and placed from body_rect every frame, so nothing may move, resize or save
// them.
constexpr ImGuiWindowFlags k_pane_flags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// text is a translation id given to tr. views[0] is the view the button opens, and the first count
// entries of views mark the button as current.
struct sidebar_entry {
    int text;
    uint32_t views[4];
    int count;
};
// The order here is the button order. The Profiles entry lists its three sub-views, so its button
// stays disabled while any of them is shown.
const sidebar_entry k_sidebar[] = {
    {297, {GUI_VIEW_overview}, 1},
    {298, {GUI_VIEW_general}, 1},
    {299, {GUI_VIEW_profiles, GUI_VIEW_profile_settings, GUI_VIEW_select_trigger, GUI_VIEW_new_profile}, 4},
    {300, {GUI_VIEW_audio}, 1},
    {301, {GUI_VIEW_hotkeys}, 1},
    {302, {GUI_VIEW_sound_effects}, 1},
    {303, {GUI_VIEW_overlay}, 1},
    {304, {GUI_VIEW_afk_auto_mute}, 1},
    {305, {GUI_VIEW_mic_inactivity_alert}, 1},
    {306, {GUI_VIEW_feedback}, 1},
    {307, {GUI_VIEW_help}, 1},
    {308, {GUI_VIEW_about}, 1},
};

// Matches views[0] only. GUI_VIEW_help gives 307, while GUI_VIEW_profile_settings gives -1 because
// it is never the first view of an entry.
int view_title(uint32_t view) {
    for (const sidebar_entry& e : k_sidebar) {
        if (e.views[0] == view) return e.text;
    }
    return -1;
}

// The push/pop pair limits the 32-point font to this one line.
void title(gui_state* gui, const char* text) {
    ImGui::PushFont(gui->font_32);
    ImGui::TextUnformatted(text);
    ImGui::PopFont();
}

// body_rect holds x, y, w, h, so its w is the sidebar's height.
void sidebar(gui_state* gui) {
    ImGui::SetNextWindowPos(ImVec2(gui->body_rect.x, gui->body_rect.y));
    ImGui::SetNextWindowSize(ImVec2(SIDEBAR_WIDTH, gui->body_rect.w));
    ImGui::Begin("main_window_left", nullptr, k_pane_flags | ImGuiWindowFlags_NoScrollbar);
    for (const sidebar_entry& e : k_sidebar) {
        bool current = false;
        // The button is current if gui_view matches any of its views. For example, with
        // GUI_VIEW_new_profile shown, the Profiles button is disabled.
        for (int i = 0; i < e.count; ++i) current |= e.views[i] == gui->gui_view;
        ImGui::BeginDisabled(current);
        // A width of -1 fills the pane's width; each button is 20 pixels high.
        if (ImGui::Button(tr(e.text), ImVec2(-1, 20))) {
            // Feedback is opened through gui_feedback_open rather than by setting gui_view
            // directly.
            if (e.views[0] == GUI_VIEW_feedback) {
                gui_feedback_open(gui);
            } else {
                gui->gui_view = e.views[0];
            }
        }
        ImGui::EndDisabled();
    }
    ImGui::End();
}

}  // namespace

void gui_render_main_window(gui_state* gui) {
    bool setup = gui->gui_view == GUI_VIEW_first_time_setup;
    if (!setup) sidebar(gui);
    // With a body 800 wide, the right pane begins 150 in and is 650 wide; during setup it spans
    // all 800.
    float left = setup ? 0 : SIDEBAR_WIDTH;
    ImGui::SetNextWindowPos(ImVec2(gui->body_rect.x + left, gui->body_rect.y));
    ImGui::SetNextWindowSize(ImVec2(gui->body_rect.z - left, gui->body_rect.w));
    ImGui::Begin("main_window_right", nullptr, k_pane_flags);
    if (setup) {
        gui_first_time_setup(gui);
    } else {
        switch (gui->gui_view) {
            case GUI_VIEW_overview: gui_render_overview_view(gui); break;
            case GUI_VIEW_general: gui_render_general_view(gui); break;
            case GUI_VIEW_profiles: gui_render_profiles_view(gui); break;
            case GUI_VIEW_profile_settings: gui_render_profile_settings_view(gui); break;
            case GUI_VIEW_select_trigger: gui_render_select_trigger_view(gui); break;
            case GUI_VIEW_new_profile: gui_render_new_profile_view(gui); break;
            case GUI_VIEW_audio: gui_audio_view(gui); break;
            case GUI_VIEW_hotkeys: gui_render_hotkeys_view(gui); break;
            case GUI_VIEW_sound_effects: gui_render_sound_effects_view(gui); break;
            case GUI_VIEW_overlay: gui_render_overlay_view(gui); break;
            case GUI_VIEW_afk_auto_mute: gui_render_afk_view(gui); break;
            case GUI_VIEW_mic_inactivity_alert: gui_render_mic_inactivity_view(gui); break;
            case GUI_VIEW_feedback: gui_render_feedback_view(gui); break;
            case GUI_VIEW_about: gui_render_about_view(gui); break;
            case GUI_VIEW_help: gui_render_help_view(gui); break;
            // Any other view value shows the title of the sidebar entry it leads, if there is one;
            // otherwise the pane stays empty.
            default: {
                int text = view_title(gui->gui_view);
                if (text >= 0) title(gui, tr(text));
            }
        }
    }
    ImGui::End();
}
