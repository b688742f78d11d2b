// The Audio view: capture device, activation mode, the level meter with its threshold markers,
// and the advanced block (capture method, input method, release delay, deactivation threshold,
// consume option, activation window). Sliders and markers change the window's copy while they
// are dragged and send it once, when they are let go.
#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "foundation/w_log.h"
#include "ui/gui.h"
#include "ui/render/imgui_impl.h"
#include "ui/view_rules.h"
#include "ui/view_widgets.h"
#include "ui/views.h"

namespace {

// Packs a gui_rgba into ImGui's 32-bit colour.
ImU32 col(gui_rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

morvane_profile_settings_t& current_ps(gui_state* gui) { return settings_v3_get_current_profile(gui->settings)->settings; }

// Translated anew on each call, so a change of language shows in the next frame.
std::vector<std::string> texts(std::initializer_list<int> keys) {
    std::vector<std::string> out;
    for (int k : keys) out.push_back(tr(k));
    return out;
}


// A combo over a stored enum value; true when another value was chosen (stored in *value).
template <typename E>
bool enum_combo(const char* id, const std::vector<std::string>& items, const int* keys, E* value, float item_height,
                float width) {
    // The preview is named through gui_choice_name with the keys and their count, not by indexing
    // items, so a stored value beyond the list still gets a name.
    std::string preview = gui_choice_name(keys, int(items.size()), uint32_t(*value));
    int chosen = gui_combo(id, preview.c_str(), items, int(*value), item_height, width);
    // A negative result means the combo closed without a choice; the same value counts as no
    // change, and nothing is stored.
    if (chosen < 0 || chosen == int(*value)) return false;
    *value = E(chosen);
    return true;
}

// A slider over milliseconds 0 to 5000: the copy follows the drag, the settings go once it ends.
void delay_slider(gui_state* gui, const char* id, uint32_t* ms, float width) {
    // A stored value above the maximum is shown as the maximum, but it is written back only when
    // the slider is dragged.
    int value = int(std::min<uint32_t>(*ms, GUI_DELAY_SLIDER_MAX_MS));
    ImGui::SetNextItemWidth(width);
    // SliderInt returns true on each frame the value moves, so *ms follows the drag, while
    // IsItemDeactivatedAfterEdit fires once on release after an edit, so settings go out once per
    // drag.
    if (ImGui::SliderInt(id, &value, 0, GUI_DELAY_SLIDER_MAX_MS, "", ImGuiSliderFlags_AlwaysClamp)) *ms = uint32_t(value);
    if (ImGui::IsItemDeactivatedAfterEdit()) gui_send_settings(gui);
    // Filled up to the value, as a progress bar.
    ImVec2 a = ImGui::GetItemRectMin(), z = ImGui::GetItemRectMax();
    // Drawn over the slider's frame after it, as a fill: a 200-pixel slider at half the maximum
    // gets 100 pixels filled.
    float fill = (z.x - a.x) * float(value) / float(GUI_DELAY_SLIDER_MAX_MS);
    if (fill > 0) {
        ImGui::GetWindowDrawList()->AddRectFilled(a, ImVec2(a.x + fill, z.y), ImGui::GetColorU32(ImGuiCol_SliderGrab));
    }
}

// One threshold marker on the row starting at `origin`; returns its centre.
float marker(gui_state* gui, const char* id, double* threshold, bool* dragging, bool other_dragging, ImVec2 origin,
             float width, float y, gui_rgba colour, bool enabled) {
    // One drag_changed flag serves both markers, since a marker starts a drag only while the other
    // is not dragging.
    gui_audio_view_state& a = gui->audio_view;
    bool down = ImGui::IsMouseDown(0);
    // A drag ends when the button is released or the marker is disabled mid-drag; settings are
    // sent only if the threshold moved during it.
    if (*dragging && (!down || !enabled)) {
        *dragging = false;
        if (a.drag_changed) gui_send_settings(gui);
        a.drag_changed = false;
    }
    // The centre comes from the stored threshold, or from the pointer while this marker is
    // dragged.
    float c = gui_meter_offset(*threshold, width);
    if (*dragging) {
        c = gui_marker_drag_centre(ImGui::GetIO().MousePos.x, origin.x, width);
        double v = gui_meter_value_at(c, width);
        // Only a move that gui_threshold_differs counts is written and flagged for sending.
        if (gui_threshold_differs(*threshold, v)) {
            *threshold = v;
            a.drag_changed = true;
        }
    }
    float half = GUI_MARKER_SIZE / 2;
    ImGui::SetCursorScreenPos(ImVec2(origin.x + c - half, origin.y + y));
    // The hit area is a marker-sized square centred on c, y pixels below the row's origin.
    ImGui::InvisibleButton(id, ImVec2(GUI_MARKER_SIZE, GUI_MARKER_SIZE));
    // The hover check is allowed while another item is held, and the drag starts on hover with the
    // button down rather than on a click, so pressing elsewhere and sliding onto the marker also
    // grabs it.
    bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    if (enabled && hovered && down && !*dragging && !other_dragging) {
        *dragging = true;
        a.drag_changed = false;
    }
    // colour is a by-value parameter, so dimming a disabled marker to half alpha leaves the
    // caller's constant untouched.
    if (!enabled) colour.a = 128;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImVec2 tip(origin.x + c, origin.y + y + 2), left(origin.x + c - half + 2, origin.y + y + GUI_MARKER_SIZE - 2),
        right(origin.x + c + half - 2, origin.y + y + GUI_MARKER_SIZE - 2);
    // Filled while dragged, outlined otherwise.
    if (*dragging) {
        draw->AddTriangleFilled(tip, left, right, col(colour));
    } else {
        draw->AddTriangle(tip, left, right, col(colour), 1.5f);
    }
    return c;
}

}  // namespace

// index must lie within gui->devices; entry 0 is logged as none.
void gui_select_capture_device(gui_state* gui, int index) {
    gui->device_index = index;
    const gui_device_entry& e = gui->devices[size_t(index)];
    w_log_printf(W_LOG_POS_FMT "device selected: %d (%s)\n", W_LOG_POS, index, index > 0 ? e.name.c_str() : "none");
    morvane_ipc_internal_message_t m = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_INTERNAL_MESSAGE_SELECT_CAPTURE_DEVICE_TAG;
    if (index > 0) {  // entry 0 is "NONE": no name, no id
        // These point into the strings held in gui->devices, so they must be used before that
        // vector changes; ipc_write follows at once, and const_cast only fits the message's
        // non-const char* fields.
        m.message.select_capture_device.device_name = const_cast<char*>(e.name.c_str());
        m.message.select_capture_device.device_uuid = const_cast<char*>(e.uuid.c_str());
    }
    ipc_write(gui, &m);
}

void gui_level_meter(gui_state* gui) {
    const morvane_profile_settings_t& ps = current_ps(gui);
    // In modes without voice the label is greyed, while the bands still draw and take enabled to
    // choose their look.
    bool enabled = gui_mode_uses_voice(uint32_t(ps.activation_mode));
    ImGui::BeginDisabled(!enabled);
    ImGui::TextUnformatted(tr(63));
    ImGui::EndDisabled();
    ImVec2 origin = ImGui::GetCursorScreenPos();
    float width = ImGui::GetContentRegionAvail().x;
    // The meter is drawn on the draw list, which takes no layout space, so a 20-pixel Dummy moves
    // the cursor past it.
    ImGui::Dummy(ImVec2(width, 20));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // Bands are pixel offsets from origin; an empty or inverted band is skipped.
    for (const gui_meter_band& b : gui_level_meter_bands(ps, gui->current_value, width, enabled)) {
        if (b.x1 > b.x0) draw->AddRectFilled(ImVec2(origin.x + b.x0, origin.y), ImVec2(origin.x + b.x1, origin.y + 20), col(b.colour));
    }
}

void gui_threshold_markers(gui_state* gui) {
    morvane_profile_settings_t& ps = current_ps(gui);
    gui_audio_view_state& a = gui->audio_view;
    bool enabled = gui_mode_uses_voice(uint32_t(ps.activation_mode));
    ImVec2 origin = ImGui::GetCursorScreenPos();
    float width = ImGui::GetContentRegionAvail().x;
    // The main marker goes first, and its centre t is used to test whether the deactivation marker
    // would overlap it.
    float t = marker(gui, "##threshold", &ps.threshold, &a.threshold_marker_dragging, a.deact_marker_dragging, origin,
                     width, 0, GUI_MARKER_GREEN, enabled);
    bool overlap = false;
    if (ps.use_deact_threshold) {
        // Overlapping markers are kept apart by drawing the deactivation marker one marker height
        // lower, and the reserved space then doubles to two rows.
        overlap = gui_markers_overlap(gui_meter_offset(ps.deact_threshold, width), t);
        marker(gui, "##deact", &ps.deact_threshold, &a.deact_marker_dragging, a.threshold_marker_dragging, origin,
               width, overlap ? GUI_MARKER_SIZE : 0, GUI_MARKER_YELLOW, enabled);
    } else if (a.deact_marker_dragging) {
        a.deact_marker_dragging = false;  // the option went off under the drag
        // A drag left by the switched-off option still sends any move it made.
        if (a.drag_changed) gui_send_settings(gui);
        a.drag_changed = false;
    }
    // The markers moved the cursor with SetCursorScreenPos, so it returns to origin before one or
    // two marker rows are reserved.
    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy(ImVec2(width, GUI_MARKER_SIZE * (overlap ? 2 : 1)));
    // The warning shows when deactivation sits above activation; a marker-sized spacer without
    // overlap puts it at the same height as with overlap, where the second row already gives that
    // space.
    if (ps.use_deact_threshold && ps.deact_threshold > ps.threshold) {
        if (!overlap) imgui_impl_spacer(GUI_MARKER_SIZE);
        gui_wrapped_text(tr(309), GUI_YELLOW);
    }
}

void gui_audio_view(gui_state* gui) {
    morvane_profile_settings_t& ps = current_ps(gui);
    const ImGuiStyle& style = ImGui::GetStyle();
    gui_view_title(gui, tr(300));
    // Each column's width and the x where the right one starts: with 600 available and spacing 8,
    // half is 296 and mid is the cursor x plus 304.
    float half = (ImGui::GetContentRegionAvail().x - style.ItemSpacing.x) / 2;
    float mid = ImGui::GetCursorPosX() + half + style.ItemSpacing.x;

    // Device and activation mode.
    ImGui::TextUnformatted(tr(41));
    ImGui::SameLine(mid);
    ImGui::TextUnformatted(tr(44));
    ImGui::SameLine();
    if (gui_render_help_mark(gui, "mode")) gui_render_help_texts({51, 52, 53, 54});
    std::vector<std::string> devices;
    for (const gui_device_entry& e : gui->devices) devices.push_back(e.name);
    // device_index may be negative or past the end of the list, and then the preview falls back to
    // a translated placeholder.
    bool has_device = gui->device_index >= 0 && size_t(gui->device_index) < devices.size();
    int chosen = gui_combo("##device", has_device ? devices[size_t(gui->device_index)].c_str() : tr(42), devices,
                           gui->device_index, 20, half);
    // A new device goes out at once as an IPC message, not through the settings.
    if (chosen >= 0 && chosen != gui->device_index) gui_select_capture_device(gui, chosen);
    ImGui::SameLine(mid);
    static const int mode_keys[] = {45, 46, 47, 48, 49};
    if (enum_combo("##mode", texts({45, 46, 47, 48, 49}), mode_keys, &ps.activation_mode, 25, half)) {
        gui_send_settings(gui);
    }
    // Computed after the combos, so a new mode or device changes what is enabled in this same
    // frame.
    gui_audio_rules rules = gui_audio_rules_for(ps, gui->device_index, gui->current_device_exists);
    if (rules.device_error) gui_wrapped_text(tr(43), GUI_RED);

    gui_gap();
    gui_level_meter(gui);
    gui_threshold_markers(gui);
    gui_gap();

    gui_view_title(gui, tr(195));
    ImGui::TextUnformatted(tr(58));
    ImGui::SameLine();
    // Both help marks are drawn before any help text, so the texts fall below the two-column row
    // instead of breaking it.
    bool meter_help = gui_render_help_mark(gui, "meter");
    ImGui::SameLine(mid);
    ImGui::TextUnformatted(tr(77));
    ImGui::SameLine();
    bool input_help = gui_render_help_mark(gui, "input");
    if (meter_help) gui_render_help_texts({61, 62});
    if (input_help) gui_render_help_texts({81, 82, 83});
    static const int meter_keys[] = {59, 60};
    if (enum_combo("##meter", texts({59, 60}), meter_keys, &ps.meter_type, 25, half)) gui_send_settings(gui);
    ImGui::SameLine(mid);
    static const int input_keys[] = {78, 79, 80};
    if (enum_combo("##input", texts({78, 79, 80}), input_keys, &ps.input_method, 20, half)) gui_send_settings(gui);
    gui_gap();

    // Release delay, deactivation threshold, consume.
    ImGui::BeginDisabled(!rules.voice_controls);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(gui_seconds_text(75, ps.release_delay_ms).c_str());
    ImGui::SameLine();
    bool delay_help = gui_render_help_mark(gui, "delay");
    ImGui::SameLine(mid);
    if (ImGui::Checkbox(tr(65), &ps.use_deact_threshold)) gui_send_settings(gui);
    ImGui::SameLine();
    bool deact_help = gui_render_help_mark(gui, "deact");
    if (delay_help) gui_render_help_texts({76});
    if (deact_help) gui_render_help_texts({67});
    delay_slider(gui, "##release_delay", &ps.release_delay_ms, half);
    ImGui::EndDisabled();
    // The consume option has its own rule; grouping keeps its checkbox and mark in the right
    // column, with their help below after the group.
    ImGui::SameLine(mid);
    ImGui::BeginDisabled(!rules.consume_key);
    ImGui::BeginGroup();
    if (ImGui::Checkbox(tr(56), &ps.open_mic_to_ptt_consume_input)) gui_send_settings(gui);
    ImGui::SameLine();
    bool consume_help = gui_render_help_mark(gui, "consume");
    ImGui::EndGroup();
    ImGui::EndDisabled();
    if (consume_help) gui_render_help_texts({57});
    gui_gap();

    // Activation window.
    ImGui::BeginDisabled(!rules.activation_window);
    // The "##window" suffix keeps the checkbox id fixed while the seconds shown in its label
    // change.
    std::string window_label = gui_seconds_text(70, ps.activation_window_ms) + "##window";
    if (ImGui::Checkbox(window_label.c_str(), &ps.activation_window_enabled)) gui_send_settings(gui);
    ImGui::SameLine();
    if (gui_render_help_mark(gui, "window")) gui_render_help_texts({71, 72, 73});
    // Nested inside the window block, so the length slider needs both rules; width -1 fills the
    // row.
    ImGui::BeginDisabled(!rules.window_length);
    delay_slider(gui, "##activation_window", &ps.activation_window_ms, -1);
    ImGui::EndDisabled();
    ImGui::EndDisabled();
    // Drawn after both EndDisabled calls, so the note is never greyed.
    if (rules.window_note) gui_wrapped_text(tr(74), GUI_RED);
    gui_gap();
}
