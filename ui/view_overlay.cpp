/*
 * Draws the Overlay view and holds its rules. The view edits the current profile's overlay
 * settings through checkboxes and a reset button, all inside a block disabled while the overlay is
 * off, and, when the profile has key groups, lists the push-to-talk keys with a drag handle, their
 * display name and an editable name box. A row drag is a small state machine: gui_row_drag_cell
 * updates it cell by cell, gui_row_drag_order gives the order shown while it runs, and on the
 * frame it ends gui_overlay_apply_order stores that order. The drag state lives in gui between
 * frames and is copied in and out of a local gui_row_drag each frame.
 */
#include "ui/view_overlay.h"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/xmalloc.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "foundation/w_log.h"
#include "ui/gui.h"
#include "ui/view_widgets.h"

namespace {

constexpr float ROW = 25;
// Includes the terminating byte.
constexpr size_t NAME_BOX_SIZE = 256;  // 255 bytes of text

// Settings are sent only on a frame in which the checkbox changed; when a profile is passed, its
// overlay record is also marked present.
void checkbox(gui_state* gui, const char* label, bool* field, morvane_profile_settings_t* mark_overlay = nullptr) {
    if (!ImGui::Checkbox(label, field)) return;
    if (mark_overlay) mark_overlay->has_overlay = true;
    gui_send_settings(gui);
}

// The three columns of the key list: [25] [rest] [rest].
struct columns {
    float x0, x1, x2, w12;
};
// The first column is 25 px wide and the other two share the rest equally. Example: 500 available,
// spacing 8: rest = (500 - 25 - 16) / 2 = 229.5, x1 = x0 + 33, x2 = x0 + 270.5.
columns key_columns() {
    float spacing = ImGui::GetStyle().ItemSpacing.x;
    float x0 = ImGui::GetCursorPosX();
    float rest = (ImGui::GetContentRegionAvail().x - 25 - 2 * spacing) / 2;
    return {x0, x0 + 25 + spacing, x0 + 25 + 2 * spacing + rest, rest};
}

// Shows "MV" in the row where the dragged item is, a "=" text button when the move image is not
// loaded, and otherwise the image with 4 px padding so the button stays 25 px square.
bool move_cell(gui_state* gui, bool mv) {
    if (mv) return ImGui::Button("MV", ImVec2(25, ROW));
    const imgui_gl_image& img = gui->images[GUI_IMAGE_MOVE];
    if (!img.texture) return ImGui::Button("=", ImVec2(25, ROW));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 4));
    bool clicked = ImGui::ImageButton(img.texture, ImVec2(ROW - 8, ROW - 8));
    ImGui::PopStyleVar();
    return clicked;
}

void key_rows(gui_state* gui, morvane_profile_settings_t& ps) {
    std::vector<morvane_key_t*> sorted = morvane_key_groups_sorted(&ps);
    gui_row_drag drag = {gui->overlay_key_drag_active, gui->overlay_key_drag_from_row, gui->overlay_key_drag_to_row};
    // rows[j] is the index into `sorted` of the item shown on display row j.
    std::vector<size_t> rows = gui_row_drag_order(sorted.size(), drag);
    bool enabled = ps.overlay_enabled;
    const ImGuiIO& io = ImGui::GetIO();
    for (size_t j = 0; j < rows.size(); ++j) {
        morvane_key_t* key = sorted[rows[j]];
        if (key->which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) {
            w_assert_msg("key->which_variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG");
        }
        morvane_key_push_to_talk_t& ptt = key->variant.key_push_to_talk;
        ImGui::PushID(int(j));
        columns c = key_columns();

        // The pointer is in the row when its y lies within the first cell.
        float top = ImGui::GetCursorScreenPos().y;
        // The bottom edge counts as inside the row.
        bool in_row = io.MousePos.y >= top && io.MousePos.y <= top + ROW;
        bool commit = false;
        // While the overlay is disabled, gui_row_drag_cell is not called at all, so no drag can
        // start or end.
        bool mv = enabled && gui_row_drag_cell(&drag, j, in_row, io.MouseDown[0], &commit);
        if (commit) {
            // The order stored is the one shown in this frame, computed from the drag before it
            // ended.
            gui_overlay_apply_order(sorted, rows);
            gui_send_settings(gui);
        }
        ImGui::SetCursorPosX(c.x0);
        move_cell(gui, mv);

        char* name = morvane_key_display_name(&ps, key);
        ImGui::SameLine(c.x1);
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(name);
        xfree(name);

        // The display name; stored and sent as typed when the edit is committed.
        if (!ptt.name) ptt.name = xstrdup("");
        // The buffers are kept per display row and only grow, never shrink.
        if (gui->overlay_name_texts.size() < rows.size()) gui->overlay_name_texts.resize(rows.size());
        char* box = gui->overlay_name_texts[j].data();
        static_assert(sizeof gui->overlay_name_texts[0] == NAME_BOX_SIZE);
        ImGui::SameLine(c.x2);
        // The stored name is replaced and sent only when the committed box text differs from it.
        if (gui_stored_text_box("##name", box, NAME_BOX_SIZE, ptt.name, c.w12) && strcmp(box, ptt.name) != 0) {
            xfree(ptt.name);
            ptt.name = xstrdup(box);
            gui_send_settings(gui);
        }
        ImGui::PopID();
    }
    // Writes the drag back so the next frame continues it.
    gui->overlay_key_drag_active = drag.active;
    gui->overlay_key_drag_from_row = drag.from;
    gui->overlay_key_drag_to_row = drag.to;
}

}  // namespace

void gui_render_overlay_view(gui_state* gui) {
    morvane_profile_settings_t& ps = settings_v3_get_current_profile(gui->settings)->settings;
    gui_view_title(gui, tr(96));
    checkbox(gui, tr(97), &ps.overlay_enabled);
    ImGui::BeginDisabled(!ps.overlay_enabled);

    // "Unlock for moving" and "Reset Position" in two equal columns. Both mark the overlay record
    // present, as the Show checkboxes do, so that a profile without one keeps the change.
    float half = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) / 2;
    float left = ImGui::GetCursorPosX();
    checkbox(gui, tr(98), &ps.overlay.unlock_for_moving, &ps);
    ImGui::SameLine(left + half + ImGui::GetStyle().ItemSpacing.x);
    if (ImGui::Button(tr(99), ImVec2(half, ROW))) {
        gui_overlay_reset_position(&ps);
        gui_send_settings(gui);
    }
    // The hint text appears only while moving is unlocked.
    if (ps.overlay.unlock_for_moving) gui_wrapped_text(tr(100));

    checkbox(gui, tr(102), &ps.overlay.show_when_inactive, &ps);
    checkbox(gui, tr(103), &ps.overlay.show_activation_mode, &ps);
    checkbox(gui, tr(104), &ps.overlay.show_ptt_key_display_name, &ps);

    // The key list and its headings appear only when the profile has at least one key group.
    if (morvane_key_group_count(&ps) > 0) {
        ImGui::PushFont(gui->font_24);
        gui_wrapped_text(tr(101));
        ImGui::PopFont();
        gui_wrapped_text(tr(105));
        columns c = key_columns();
        ImGui::SetCursorPosX(c.x1);
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(tr(106));
        ImGui::SameLine(c.x2);
        ImGui::TextUnformatted(tr(107));
        key_rows(gui, ps);
    }
    ImGui::EndDisabled();
}

// ---- Rules --------------------------------------------------------------------------------------

bool gui_row_drag_cell(gui_row_drag* drag, uint64_t row, bool pointer_in_row, bool button_down, bool* commit) {
    // With no drag running, a row starts one only when the button is down and the pointer is in
    // it; that row becomes both ends and shows "MV".
    if (!drag->active) {
        if (!(button_down && pointer_in_row)) return false;
        *drag = {true, row, row};
        return true;
    }
    // While held, the row under the pointer becomes the target, and "MV" moves with it. Example:
    // press on row 2, move to row 0: from 2, to 0.
    if (button_down) {
        if (pointer_in_row) drag->to = row;
        return row == drag->to;
    }
    // Released: the first row drawn ends the drag.
    *commit = drag->from != drag->to;
    *drag = {false, 0, 0};
    return false;
}

std::vector<size_t> gui_row_drag_order(size_t count, const gui_row_drag& drag) {
    std::vector<size_t> rows(count);
    for (size_t i = 0; i < count; ++i) rows[i] = i;
    // Without a running drag, a drag that has not moved, or a row out of range, each row shows its
    // own item.
    if (!drag.active || drag.from == drag.to || drag.from >= count || drag.to >= count) return rows;
    // Moves the dragged item to the target row and shifts those between by one. Example: 4 rows,
    // from 1 to 3 gives [0, 2, 3, 1].
    size_t item = rows[drag.from];
    rows.erase(rows.begin() + long(drag.from));
    rows.insert(rows.begin() + long(drag.to), item);
    return rows;
}

void gui_overlay_apply_order(const std::vector<morvane_key_t*>& sorted, const std::vector<size_t>& rows) {
    // The group shown on row r gets order r, so the shown order becomes the stored one.
    for (size_t row = 0; row < rows.size(); ++row) sorted[rows[row]]->variant.key_push_to_talk.order = int64_t(row);
}

void gui_overlay_reset_position(morvane_profile_settings_t* ps) {
    // The defaults are built only to read their position and freed once x and y are copied.
    morvane_settings_t* defaults = settings_v3_get_defaults();
    const morvane_overlay_settings_t& d = settings_v3_get_current_profile(defaults)->settings.overlay;
    ps->overlay.x = d.x;
    ps->overlay.y = d.y;
    ps->has_overlay = true;
    settings_v3_free(defaults);
}

void gui_text_to_box(char* box, size_t size, const char* name) {
    // A zero-size buffer is left untouched, since there is no room even for the terminator.
    if (size == 0) return;
    size_t n = strnlen(name, size);
    // strnlen reaching `size` means the text cannot fit with its terminator. Example: "abé" (4
    // bytes) into 4: n = 3 points at the second byte of é, so n falls back to 2 and the box holds
    // "ab".
    if (n >= size) {
        // The first byte left out is a continuation byte: back to the start of its character.
        n = size - 1;
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    }
    memcpy(box, name, n);
    box[n] = '\0';
}
