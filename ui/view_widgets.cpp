/*
 * Draws the widgets shared by the views with Dear ImGui in the current window, each popping what
 * it pushes. The text boxes report a commit on Enter or on focus loss, the stored variant reloads
 * its buffer from the stored value while no edit is under way, and the combo box sizes its list to
 * the room left in the pane.
 */
#include "ui/view_widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "foundation/translations.h"
#include "ui/render/imgui_impl.h"
#include "ui/view_rules.h"

namespace {

// Packs the 8-bit channels and unpacks them as floats in 0..1, the form ImGui's colour stack
// takes.
ImVec4 col4(gui_rgba c) { return ImGui::ColorConvertU32ToFloat4(IM_COL32(c.r, c.g, c.b, c.a)); }

}  // namespace

void gui_view_title(gui_state* gui, const char* text) {
    ImGui::PushFont(gui->font_32);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
}

bool gui_back_title(gui_state* gui, const char* text) {
    ImGui::PushFont(gui->font_32);
    // The ##back suffix gives the button its own ID while it shows only "<".
    bool back = ImGui::Button("<##back", ImVec2(30, 30));
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text);
    ImGui::PopFont();
    return back;
}

void gui_wrapped_text(const char* text) {
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
}

void gui_wrapped_text(const char* text, gui_rgba colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, col4(colour));
    gui_wrapped_text(text);
    ImGui::PopStyleColor();
}

void gui_gap(void) { imgui_impl_spacer(ImGui::GetStyle().WindowPadding.y); }

bool gui_render_help_mark(gui_state* gui, const char* id) {
    // Transparent colours, no border and no padding leave only the 17 x 17 image or "?" visible.
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::PushID(id);
    const imgui_gl_image& img = gui->images[GUI_IMAGE_HELP];
    if (img.texture) {
        ImGui::ImageButton(img.texture, ImVec2(17, 17));
    } else {
        ImGui::Button("?", ImVec2(17, 17));
    }
    ImGui::PopID();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(4);
    // Read after the pops, which draw nothing, so the flags and the hover state still belong to
    // the mark.
    bool disabled = (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) != 0;
    return ImGui::IsItemHovered() && !disabled && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
}

void gui_render_help_texts(std::initializer_list<int> text_keys) {
    for (int key : text_keys) gui_wrapped_text(tr(key), GUI_HELP_TEXT);
}

bool gui_text_box(const char* id, char* buf, size_t size, float width) {
    ImGui::SetNextItemWidth(width);
    bool enter = ImGui::InputText(id, buf, size, ImGuiInputTextFlags_EnterReturnsTrue);
    // IsItemDeactivated covers losing the focus when Enter was not pressed.
    return enter || ImGui::IsItemDeactivated();
}

bool gui_stored_text_box(const char* id, char* buf, size_t size, const char* stored, float width) {
    // Also not in the frame after the edit ended: that frame commits what was typed.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // Computed in the same ID scope as the InputText that gui_text_box draws, so it matches that
    // box's ID.
    ImGuiID box = ImGui::GetID(id);
    if (g.ActiveId != box && g.ActiveIdPreviousFrame != box) gui_copy_text(buf, size, stored ? stored : "");
    return gui_text_box(id, buf, size, width);
}

int gui_combo(const char* id, const char* preview, const std::vector<std::string>& items, int current,
              float item_height, float width) {
    ImGui::SetNextItemWidth(width);
    ImVec2 top = ImGui::GetCursorScreenPos();
    float pane_bottom = ImGui::GetWindowPos().y + ImGui::GetWindowHeight();
    float frame = ImGui::GetFrameHeight();
    // Height from the combo's top to the pane's bottom, less the frame and both paddings.
    float room = pane_bottom - top.y - frame - 2 * ImGui::GetStyle().WindowPadding.y;
    float w = width > 0 ? width : ImGui::CalcItemWidth();
    // Example: pane bottom at 600, top at 500, frame 25 and padding 8 give room 59; with entries
    // 25 high the list may still grow to 75, three entries.
    ImGui::SetNextWindowSizeConstraints(ImVec2(w, 0), ImVec2(w, std::max(room, 3 * item_height)));
    int chosen = -1;
    if (ImGui::BeginCombo(id, preview)) {
        for (size_t i = 0; i < items.size(); ++i) {
            ImGui::PushID(int(i));
            // Clicking the current entry also returns its index.
            if (ImGui::Selectable(items[i].c_str(), int(i) == current, 0, ImVec2(0, item_height - 4))) chosen = int(i);
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    return chosen;
}
