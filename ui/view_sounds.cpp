/*
 * Draws the Sound Effects view as a large title and one row per gui_sound_rows entry, each bound
 * to the current profile's sound record for its slot. A row's switch goes through
 * gui_sound_set_enabled and then sends the whole settings, Play asks over IPC for the slot's
 * sound, and Configure opens the sound modal.
 */
#include "ui/view_sounds.h"

#include <imgui.h>

#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "ui/gui.h"
#include "ui/gui_frame.h"
#include "ui/gui_rules.h"

namespace {

constexpr float ROW_HEIGHT = 25;
constexpr float SWITCH_WIDTH = 300;
constexpr float PLAY_WIDTH = 60;

// Asks over IPC for the slot's sound; the message starts zeroed, so only the tag and the index are
// set.
void play(gui_state* gui, uint32_t slot) {
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_REQUEST_PLAY_SOUND_TAG;
    m.message.request_play_sound.sound_index = slot;
    ipc_write_external(gui, &m);
}

}  // namespace

// Drawing order differs from slot order: the first row shows slot 6, and slots 0 to 5 come after
// the ninth row.
const gui_sound_row_def gui_sound_rows[GUI_SOUND_ROWS] = {
    {138, 6},  {139, 7},  {140, 8}, {141, 9}, {142, 10}, {146, 11}, {147, 12}, {148, 13},
    {149, 14}, {150, 0},  {151, 1}, {152, 2}, {153, 3},  {154, 4},  {155, 5},  {109, 15},
};

void gui_render_sound_effects_view(gui_state* gui) {
    ImGui::PushFont(gui->font_32);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(tr(108));
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
    morvane_profile_settings_t* ps = &settings_v3_get_current_profile(gui->settings)->settings;
    for (const gui_sound_row_def& row : gui_sound_rows) {
        bool* presence = nullptr;
        bool builtin = false;
        morvane_sound_t* sound = gui_profile_sound(ps, row.slot, &presence, &builtin);
        gui_render_sound_row(gui, tr(row.label), presence, sound, row.slot, builtin);
    }
}

void gui_render_sound_row(gui_state* gui, const char* label, bool* presence, morvane_sound_t* sound, uint32_t slot,
                          bool has_builtin) {
    // Scoping IDs by slot keeps the same-labelled Play and Configure buttons of different rows
    // apart.
    ImGui::PushID(int(slot));
    const ImGuiStyle& style = ImGui::GetStyle();
    float x0 = ImGui::GetCursorPosX();
    float y = ImGui::GetCursorPosY();
    // Width left for Configure after the switch column, the Play column and their two spacings.
    float rest = ImGui::GetContentRegionAvail().x - SWITCH_WIDTH - PLAY_WIDTH - 2 * style.ItemSpacing.x;
    // The checkbox's frame is square in the font's height: centred in the row.
    ImGui::SetCursorPosY(y + (ROW_HEIGHT - ImGui::GetFrameHeight()) / 2);
    bool enabled = sound->enabled;
    if (ImGui::Checkbox(label, &enabled)) {
        gui_sound_set_enabled(presence, sound, enabled);
        gui_send_settings(gui);
    }
    float play_x = x0 + SWITCH_WIDTH + style.ItemSpacing.x;
    switch (gui_sound_play_column_for(sound, has_builtin)) {
        case GUI_SOUND_COLUMN_PLAY:
            ImGui::SetCursorPos(ImVec2(play_x, y));
            if (ImGui::Button(tr(183), ImVec2(PLAY_WIDTH, ROW_HEIGHT))) play(gui, slot);
            break;
        case GUI_SOUND_COLUMN_NONE: {
            float w = ImGui::CalcTextSize(tr(184)).x;
            ImGui::SetCursorPos(ImVec2(play_x + (PLAY_WIDTH - w) / 2, y + (ROW_HEIGHT - ImGui::GetTextLineHeight()) / 2));
            ImGui::TextUnformatted(tr(184));
            break;
        }
        case GUI_SOUND_COLUMN_EMPTY: break;
    }
    if (sound->enabled) {
        ImGui::SetCursorPos(ImVec2(play_x + PLAY_WIDTH + style.ItemSpacing.x, y));
        // Kept at least 1 because ImGui reads a zero width as auto-fit and a negative one as an
        // offset from the right edge.
        if (ImGui::Button(tr(185), ImVec2(rest > 1 ? rest : 1, ROW_HEIGHT))) gui_open_sound_modal(gui, slot, label);
    }
    // The row's items were placed absolutely, so the cursor is moved to the next row's start by
    // hand.
    ImGui::SetCursorPos(ImVec2(x0, y + ROW_HEIGHT + style.ItemSpacing.y));
    ImGui::PopID();
}

void gui_sound_set_enabled(bool* presence, morvane_sound_t* sound, bool enabled) {
    sound->enabled = enabled;
    // Only a record not yet present gets the 0.5 volume; turning an existing record on or off
    // keeps its volume.
    if (presence && !*presence) {
        *presence = true;
        sound->volume = 0.5;
    }
}

gui_sound_play_column gui_sound_play_column_for(const morvane_sound_t* sound, bool has_builtin) {
    if (!sound->enabled) return GUI_SOUND_COLUMN_EMPTY;
    // A null or empty file name counts as no file, so an enabled sound without a built-in and
    // without a file shows None.
    bool has_file = sound->file && *sound->file;
    return has_builtin || has_file ? GUI_SOUND_COLUMN_PLAY : GUI_SOUND_COLUMN_NONE;
}
