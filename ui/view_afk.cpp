/*
 * Draws the AFK auto-mute and mic-inactivity alert views over the current profile's settings, and
 * holds the rules they use that need no display. Each widget edits the profile in place and calls
 * gui_send_settings only when its value changes. gui_afk_enables_for decides from the same
 * settings which blocks are greyed out. The labels that show seconds since the last input or
 * microphone activity are rebuilt every frame from gui->now and the atomic ticks through
 * gui_seconds_since, so they count up while the window is drawn. Thresholds are milliseconds, held
 * between 10 s and 10 min by gui_threshold_clamp.
 */
#include "ui/view_afk.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/main_state.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "ui/gui.h"
#include "ui/gui_frame.h"
#include "ui/gui_rules.h"
#include "ui/view_sounds.h"
#include "ui/view_widgets.h"

namespace {

// Height in pixels of combo items and of the threshold track.
constexpr float ROW = 25;
// Text keys listed under help marks; each array goes to gui_labelled_help_row with its count, so
// the count passed must match the array length.
const int k_source_help[] = {122, 124};
const int k_threshold_help[] = {126};
const int k_method_help[] = {115, 116};

// A reference into the current profile, so widgets write straight into the settings that
// gui_send_settings sends.
morvane_profile_settings_t& current_ps(gui_state* gui) {
    return settings_v3_get_current_profile(gui->settings)->settings;
}

// The format must take a %s before the %llu when name is given, and only the count otherwise;
// snprintf cuts the result to 511 bytes.
std::string format_seconds(const char* format, const char* name, uint64_t seconds) {
    char text[512];
    if (name) {
        snprintf(text, sizeof text, format, name, static_cast<unsigned long long>(seconds));
    } else {
        snprintf(text, sizeof text, format, static_cast<unsigned long long>(seconds));
    }
    return text;
}

// The detection-source combo box over a stored AfkDetectionSource; sent on change.
void source_combo(gui_state* gui, const char* id, morvane_afk_detection_source_t* field) {
    // Both ticks are read once, so both items and the preview show seconds from the same instant.
    uint64_t now = gui->now, input = last_input_tick.load(), physical = last_physical_input_tick.load();
    int32_t value = morvane_pb_enum_value(*field);
    std::vector<std::string> items = {gui_afk_source_text(0, now, input, physical),
                                      gui_afk_source_text(1, now, input, physical)};
    std::string preview = gui_afk_source_text(value, now, input, physical);
    // A negative result means nothing was picked; picking the current value again sends nothing.
    int chosen = gui_combo(id, preview.c_str(), items, value, ROW);
    if (chosen >= 0 && chosen != value) {
        morvane_pb_enum_set(field, chosen);
        gui_send_settings(gui);
    }
}

void checkbox(gui_state* gui, const char* label, bool* field) {
    if (ImGui::Checkbox(label, field)) gui_send_settings(gui);
}

void threshold_block(gui_state* gui, int label_key, const char* id, uint32_t* stored_ms) {
    std::string label = gui_threshold_label(label_key, *stored_ms);
    // The help id is derived from the widget id, e.g. "##afk_auto_mute_threshold_help", so two
    // threshold blocks on one view keep separate help states.
    std::string help_id = std::string(id) + "_help";
    gui_labelled_help_row(gui, label.c_str(), help_id.c_str(), k_threshold_help, 1);
    gui_threshold_slider(gui, id, stored_ms);
}

// The Mic Inactivity Alert's sound (slot 15): the Sound Effects view's own row.
void sound_row(gui_state* gui, morvane_profile_settings_t& ps) {
    // gui_profile_sound fills presence and builtin for slot 15, and the row takes them as they
    // come back.
    bool* presence = nullptr;
    bool builtin = false;
    morvane_sound_t* sound = gui_profile_sound(&ps, 15, &presence, &builtin);
    gui_render_sound_row(gui, tr(127), presence, sound, 15, builtin);
}

}  // namespace

// ---- Widgets ------------------------------------------------------------------------------------

void gui_labelled_help_row(gui_state* gui, const char* label, const char* id, const int* text_keys, int count) {
    ImGui::TextUnformatted(label);
    ImGui::SameLine();
    bool show = gui_render_help_mark(gui, id);
    // The help texts show only while the mark reports that they should.
    if (!show) return;
    for (int i = 0; i < count; ++i) gui_wrapped_text(tr(text_keys[i]), GUI_HELP_TEXT);
}

void gui_threshold_slider(gui_state* gui, const char* id, uint32_t* stored_ms) {
    // A progress bar that a click or drag sets (0 at its left end, 10 min at its right end).
    uint32_t value = std::min(*stored_ms, GUI_THRESHOLD_MAX_MS);
    float width = ImGui::GetContentRegionAvail().x;
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::ProgressBar(float(value) / float(GUI_THRESHOLD_MAX_MS), ImVec2(width, ROW), "");
    ImGui::SetCursorScreenPos(at);
    // ImGui rejects a zero-size button, so the hit area is at least 1 pixel wide even when the
    // pane has no room.
    ImGui::InvisibleButton(id, ImVec2(std::max(width, 1.0f), ROW));
    // While pressed, the value follows the pointer: with a 300-pixel bar and the pointer 150
    // pixels from its left edge, f is 0.5 and value becomes 300000 ms.
    if (ImGui::IsItemActive() && width > 0) {
        float f = std::clamp((ImGui::GetIO().MousePos.x - at.x) / width, 0.0f, 1.0f);
        value = uint32_t(f * float(GUI_THRESHOLD_MAX_MS));
    }
    // The clamp applies even without a drag, so a stored 5000 ms becomes 10000 ms and is sent the
    // first frame the slider is drawn.
    value = gui_threshold_clamp(value);
    if (value != *stored_ms) {
        *stored_ms = value;
        gui_send_settings(gui);
    }
}

// ---- Views --------------------------------------------------------------------------------------

void gui_render_afk_view(gui_state* gui) {
    morvane_profile_settings_t& ps = current_ps(gui);
    gui_view_title(gui, tr(128));

    // "Enable" and, from the middle of the row, "Also Auto Unmute" with its note.
    const ImGuiStyle& style = ImGui::GetStyle();
    float row_width = ImGui::GetContentRegionAvail().x;
    float start_x = ImGui::GetCursorPosX();
    checkbox(gui, tr(129), &ps.afk_auto_mute);
    // Read after the Enable checkbox, so ticking it enables the rest of the view in the same
    // frame.
    bool enabled = gui_afk_enables_for(ps).afk_controls;
    ImGui::BeginDisabled(!enabled);
    // Moves to the start of the row's right half: the two spacing terms cancel, leaving start_x +
    // row_width / 2.
    ImGui::SameLine(start_x + (row_width / 2 - style.ItemSpacing.x) + style.ItemSpacing.x);
    checkbox(gui, tr(130), &ps.afk_auto_unmute);
    ImGui::SameLine();
    if (gui_render_help_mark(gui, "afk_unmute_help")) gui_wrapped_text(tr(131), GUI_HELP_TEXT);
    gui_gap();

    gui_labelled_help_row(gui, tr(120), "afk_source_help", k_source_help, 2);
    source_combo(gui, "##afk_auto_mute_source", &ps.afk_auto_mute_detection_source);
    gui_gap();
    threshold_block(gui, 125, "##afk_auto_mute_threshold", &ps.afk_auto_mute_threshold_ms);
    ImGui::EndDisabled();
}

void gui_render_mic_inactivity_view(gui_state* gui) {
    morvane_profile_settings_t& ps = current_ps(gui);
    gui_afk_enables on = gui_afk_enables_for(ps);  // as the view began this frame
    gui_view_title(gui, tr(109));

    gui_labelled_help_row(gui, tr(110), "inactivity_method_help", k_method_help, 2);
    int32_t method = morvane_pb_enum_value(ps.mic_inactivity_detection);
    std::string header = gui_mic_inactivity_header(method, gui->now, last_mic_activity_tick.load());
    int chosen = gui_combo("##inactivity_method", header.c_str(), {tr(111), tr(112), tr(113)}, method, ROW);
    if (chosen >= 0 && chosen != method) {
        morvane_pb_enum_set(&ps.mic_inactivity_detection, chosen);
        gui_send_settings(gui);
    }
    gui_gap();

    // Threshold, sound and the "Don't Warn" checkbox are usable only once a detection method other
    // than None is chosen.
    ImGui::BeginDisabled(!on.inactivity_controls);
    threshold_block(gui, 117, "##inactivity_threshold", &ps.mic_inactivity_threshold_ms);
    gui_gap();
    sound_row(gui, ps);
    gui_gap();
    checkbox(gui, tr(119), &ps.no_alert_while_afk);
    gui_gap();
    ImGui::EndDisabled();

    // Needs both a method and no_alert_while_afk; it edits afk_detection_source and
    // afk_threshold_ms, separate from the AFK view's auto-mute fields.
    ImGui::BeginDisabled(!on.inactivity_afk_source);
    gui_labelled_help_row(gui, tr(120), "inactivity_source_help", k_source_help, 2);
    source_combo(gui, "##inactivity_afk_source", &ps.afk_detection_source);
    gui_gap();
    threshold_block(gui, 125, "##inactivity_afk_threshold", &ps.afk_threshold_ms);
    ImGui::EndDisabled();
}

// ---- Rules --------------------------------------------------------------------------------------

uint32_t gui_threshold_clamp(uint32_t ms) { return std::clamp(ms, GUI_THRESHOLD_MIN_MS, GUI_THRESHOLD_MAX_MS); }

std::string gui_threshold_label(int text_key, uint32_t ms) {
    char text[256];
    // Integer division drops the fraction: 15500 ms shows as 15.
    snprintf(text, sizeof text, tr(text_key), int(ms / 1000));
    return text;
}

// With now 5000 and tick 2500 this gives 2; a tick later than now gives 0 instead of a wrapped
// unsigned difference.
uint64_t gui_seconds_since(uint64_t now, uint64_t tick) { return tick > now ? 0 : (now - tick) / 1000; }

std::string gui_afk_source_text(int32_t source, uint64_t now, uint64_t last_input, uint64_t last_physical_input) {
    switch (source) {
        case MORVANE_AFK_DETECTION_SOURCE_ANY_INPUT:
            return format_seconds(tr(121), nullptr, gui_seconds_since(now, last_input));
        case MORVANE_AFK_DETECTION_SOURCE_PHYSICAL_INPUT:
            return format_seconds(tr(123), nullptr, gui_seconds_since(now, last_physical_input));
    }
    // Values outside the enum get an untranslated fallback that shows the raw number.
    return "Unknown (" + std::to_string(source) + ")";
}

std::string gui_mic_inactivity_header(int32_t detection, uint64_t now, uint64_t last_mic_activity) {
    // With no method there is no activity to time, so only the name is shown, without seconds.
    if (detection == MORVANE_MIC_INACTIVITY_DETECTION_NONE) return tr(111);
    std::string name = detection == MORVANE_MIC_INACTIVITY_DETECTION_CURRENT_VALUE ? tr(112)
                       : detection == MORVANE_MIC_INACTIVITY_DETECTION_ACTIVITY
                           ? tr(113)
                           : "Unknown (" + std::to_string(detection) + ")";
    return format_seconds(tr(114), name.c_str(), gui_seconds_since(now, last_mic_activity));
}

gui_afk_enables gui_afk_enables_for(const morvane_profile_settings_t& ps) {
    // Both inactivity flags hang on the method; the third also needs no_alert_while_afk, since
    // that block only matters when alerts are held back while away.
    bool inactivity = morvane_pb_enum_value(ps.mic_inactivity_detection) != MORVANE_MIC_INACTIVITY_DETECTION_NONE;
    return {ps.afk_auto_mute, inactivity, inactivity && ps.no_alert_while_afk};
}
