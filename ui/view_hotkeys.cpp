/*
 * Draws the Hotkeys view and holds the rules it follows. Each frame gui_render_hotkeys_view draws
 * a header, then one row per Key of the current profile (name, binding button, delete button,
 * optional warning line), then the "Add Action..." combo. Hover state carries across frames:
 * binding_button sets keybind_button_hovered and the hovered push-to-talk group during the frame,
 * the flag is copied to keybind_button_hovered_prev at the end, and the next frame uses it to tint
 * rows. A delete click is only remembered during the loop and applied after it, and the removed
 * group's index is then erased from the window's per-group arrays, which gui_add_key grows for
 * each new group.
 */
#include "ui/view_hotkeys.h"

#include <imgui.h>
#include <pb_decode.h>

#include <cstdio>

#include "core/xmalloc.h"
#include "engine/keys.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "ui/gui.h"
#include "ui/gui_frame.h"
#include "ui/gui_keybind.h"

namespace {

// Pixel sizes of the layout; ROW_HEIGHT sets the height of every row, button and the vertical
// centring of row text.
constexpr float ROW_HEIGHT = 25;
constexpr float NAME_WIDTH = 300;
constexpr float DELETE_WIDTH = 25;
constexpr float HEADER_HEIGHT = 32;
constexpr float TITLE_WIDTH = 110;
constexpr float WARNING_INDENT = 16;
// Bounds of the inclusive key-code range that gui_hotkey_route_warning treats as not sendable.
constexpr uint32_t F13 = 124, F24 = 135;

ImU32 rgb(uint8_t r, uint8_t g, uint8_t b) { return IM_COL32(r, g, b, 255); }

// The three columns of a row: name, binding button, delete button.
struct columns {
    // Start positions of the three columns, relative to the window like the cursor position.
    float x[3];
    // Column widths, in the same order as x.
    float w[3];
};
// The binding column takes what remains after the fixed name and delete columns and two spacings,
// kept at least 1 so the button has a width. Example: 700 available, spacing 8: rest = 700 - 300 -
// 25 - 16 = 359, so x = {x0, x0 + 308, x0 + 675}.
columns row_columns() {
    float spacing = ImGui::GetStyle().ItemSpacing.x;
    float x0 = ImGui::GetCursorPosX();
    float rest = ImGui::GetContentRegionAvail().x - NAME_WIDTH - DELETE_WIDTH - 2 * spacing;
    if (rest < 1) rest = 1;
    return {{x0, x0 + NAME_WIDTH + spacing, x0 + NAME_WIDTH + spacing + rest + spacing}, {NAME_WIDTH, rest, DELETE_WIDTH}};
}

// A text vertically centred in a row of ROW_HEIGHT at column x.
void row_text(float x, float row_y, const char* text) {
    // Offsets the text by half the gap between row and line height: a 25 px row with a 17 px line
    // puts it 4 px down.
    ImGui::SetCursorPos(ImVec2(x, row_y + (ROW_HEIGHT - ImGui::GetTextLineHeight()) / 2));
    ImGui::TextUnformatted(text);
}

// The title is clipped to TITLE_WIDTH by HEADER_HEIGHT so a long translation cannot run under the
// subtitle placed beside it; the cursor is left at the first row below the column headings.
void header(gui_state* gui) {
    ImVec2 top = ImGui::GetCursorPos();
    ImGui::PushFont(gui->font_32);
    ImGui::PushClipRect(ImGui::GetCursorScreenPos(),
                        ImVec2(ImGui::GetCursorScreenPos().x + TITLE_WIDTH, ImGui::GetCursorScreenPos().y + HEADER_HEIGHT),
                        true);
    ImGui::TextUnformatted(tr(310));
    ImGui::PopClipRect();
    ImGui::PopFont();
    ImGui::SetCursorPos(ImVec2(top.x + TITLE_WIDTH + ImGui::GetStyle().ItemSpacing.x, top.y + 6));
    ImGui::TextUnformatted(tr(311));
    ImGui::SetCursorPos(ImVec2(top.x, top.y + HEADER_HEIGHT + ImGui::GetStyle().ItemSpacing.y));

    columns c = row_columns();
    float y = ImGui::GetCursorPosY();
    row_text(c.x[0], y, tr(313));
    row_text(c.x[1], y, tr(314));
    ImGui::SetCursorPos(ImVec2(c.x[0], y + ROW_HEIGHT + ImGui::GetStyle().ItemSpacing.y));
}

void clear_binding(gui_state* gui, morvane_key_t* key) {
    // The has_key flag is cleared only when the getter gives one; the hotkey itself is always
    // reset to empty before the settings are sent.
    if (bool* has_key = morvane_key_get_has_key(key)) *has_key = false;
    *morvane_key_get_hotkey(key) = MORVANE_HOTKEY_INIT_ZERO;
    gui_send_settings(gui);
}

// The binding button; true when it was hovered.
bool binding_button(gui_state* gui, morvane_key_t* key, size_t index, const columns& c, float y) {
    // For a variant the rules do not know, the button is drawn disabled and the function returns
    // right after reading its hover, without clearing, capturing or recording anything.
    bool known = keybind_variant_known(key->which_variant);
    std::string text = gui_hotkey_button_text(key) + "##bind";
    // A held binding gets a light 1 px border for as long as its hotkey is pressed.
    bool held = known && hotkey_v3_is_pressed(morvane_key_get_hotkey(key));
    if (held) {
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
        ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(222, 222, 222, 255));
    }
    ImGui::SetCursorPos(ImVec2(c.x[1], y));
    ImGui::BeginDisabled(!known);
    bool left = ImGui::Button(text.c_str(), ImVec2(c.w[1], ROW_HEIGHT));
    ImGui::EndDisabled();
    if (held) {
        ImGui::PopStyleColor();
        ImGui::PopStyleVar();
    }
    // AllowWhenDisabled lets a disabled button still report hover to the caller.
    bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    // The button's rectangle is taken before any other item is drawn; the push-to-talk state bar
    // is laid over it.
    ImVec2 a = ImGui::GetItemRectMin(), z = ImGui::GetItemRectMax();
    if (!known) return hovered;
    // A right click on the hovered button clears the binding and wins over a left click in the
    // same frame.
    if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
        clear_binding(gui, key);
    } else if (left) {
        keybind_begin(gui, index);
    }
    // Hover is recorded for the next frame's row tint; a push-to-talk key also names its group so
    // every row of that group lights up.
    if (hovered) {
        gui->keybind_button_hovered = true;
        if (key->which_variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) {
            gui->hovered_key_group_valid = true;
            gui->hovered_key_group_id = key->variant.key_push_to_talk.id;
        }
    }
    if (key->which_variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) {
        gui_render_ptt_state_bar(gui, key, ImVec4(a.x, a.y, z.x - a.x, z.y - a.y), 0.0f);
    }
    return hovered;
}

// The Key belongs to the hovered push-to-talk button's key group.
bool in_hovered_group(const gui_state* gui, const morvane_key_t* key) {
    // False for unknown variants and when no push-to-talk button was hovered; otherwise the Key's
    // group id must exist and match.
    if (!gui->hovered_key_group_valid || !keybind_variant_known(key->which_variant)) return false;
    const uint64_t* group = morvane_key_get_key_group_id(key);
    return group && *group == gui->hovered_key_group_id;
}

void add_action_list(gui_state* gui, morvane_profile_settings_t* ps) {
    ImGui::SetNextItemWidth(NAME_WIDTH);
    // The action list is built only while the combo is open; picking an entry appends a copy of
    // its template Key through gui_add_key.
    if (!ImGui::BeginCombo("##add_action", tr(312))) return;
    std::vector<gui_add_action> actions = gui_add_action_list(ps);
    for (size_t i = 0; i < actions.size(); ++i) {
        ImGui::PushID(int(i));
        if (ImGui::Selectable(actions[i].label.c_str(), false, 0, ImVec2(0, 20))) gui_add_key(gui, ps, &actions[i].key);
        ImGui::PopID();
    }
    ImGui::EndCombo();
}

// Erases entry `index` of a per-group array.
template <typename T>
void erase_group(std::vector<T>* v, int64_t index) {
    // A negative index, as returned when no group was removed, and any index past the end leave
    // the array unchanged.
    if (index >= 0 && size_t(index) < v->size()) v->erase(v->begin() + index);
}

}  // namespace

void gui_render_hotkeys_view(gui_state* gui) {
    morvane_profile_settings_t* ps = &settings_v3_get_current_profile(gui->settings)->settings;
    header(gui);
    // Cleared here and set again by binding_button during the rows; the previous frame's value is
    // read from keybind_button_hovered_prev.
    gui->hovered_key_group_valid = false;
    gui->keybind_button_hovered = false;
    const ImGuiStyle& style = ImGui::GetStyle();
    // Removal waits until after the loop so the keys array is not changed while its rows are still
    // being drawn; if several deletes fire, the last one wins.
    int64_t remove = -1;
    for (pb_size_t i = 0; i < ps->keys_count; ++i) {
        morvane_key_t* key = &ps->keys[i];
        ImGui::PushID(int(i));
        columns c = row_columns();
        float y = ImGui::GetCursorPosY();
        ImVec2 row = ImGui::GetCursorScreenPos();
        row.x = ImGui::GetWindowPos().x + c.x[0];
        float mouse_y = ImGui::GetIO().MousePos.y;
        // Whether the pointer is in the row is judged by its y position alone, over the row's
        // height.
        bool pointer_in_row = mouse_y >= row.y && mouse_y < row.y + ROW_HEIGHT;
        // The row is tinted when some binding button was hovered in the previous frame and this
        // row is under the pointer or belongs to that button's key group.
        if (gui->keybind_button_hovered_prev && (pointer_in_row || in_hovered_group(gui, key))) {
            float right = ImGui::GetWindowPos().x + c.x[2] + c.w[2];
            ImGui::GetWindowDrawList()->AddRectFilled(row, ImVec2(right, row.y + ROW_HEIGHT), rgb(66, 27, 27));
        }
        row_text(c.x[0], y, gui_hotkey_row_name(ps, key).c_str());
        binding_button(gui, key, i, c, y);
        ImGui::SetCursorPos(ImVec2(c.x[2], y));
        const imgui_gl_image& del = gui->images[GUI_IMAGE_DELETE];
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
        if (ImGui::ImageButton(del.texture, ImVec2(DELETE_WIDTH, ROW_HEIGHT))) remove = int64_t(i);
        ImGui::PopStyleVar();
        ImGui::SetCursorPos(ImVec2(c.x[0], y + ROW_HEIGHT + style.ItemSpacing.y));
        // The warning key from the rules, if any, is shown as a red line under the row, indented.
        if (int warning = gui_hotkey_route_warning(key, uint32_t(ps->input_method))) {
            ImGui::SetCursorPosX(c.x[0] + WARNING_INDENT);
            ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(230, 88, 88, 255));
            ImGui::TextUnformatted(tr(warning));
            ImGui::PopStyleColor();
        }
        ImGui::PopID();
    }
    if (remove >= 0) {
        // The returned group index is -1 for a Key outside any group, which erase_group ignores,
        // so the three per-group arrays drop the same entry only when a group went.
        int64_t group = gui_hotkeys_remove_key(ps, size_t(remove));
        erase_group(&gui->toggle_mute_states, group);
        erase_group(&gui->key_group_states, group);
        erase_group(&gui->key_group_state_change_ticks, group);
        gui_send_settings(gui);
    }
    // Saved for the next frame, which tints rows from it before its own buttons have been drawn.
    gui->keybind_button_hovered_prev = gui->keybind_button_hovered;
    add_action_list(gui, ps);
}

void gui_add_key(gui_state* gui, morvane_profile_settings_t* ps, const morvane_key_t* key) {
    morvane_keys_append(ps, key);
    if (key->which_variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) {
        // The arrays are resized to the new group count, so the new group's slot gets 0 ticks, an
        // unmuted toggle and the inactive state until the engine reports.
        size_t n = morvane_key_group_count(ps);
        gui->toggle_mute_states.resize(n, 0);
        gui->key_group_state_change_ticks.resize(n, 0);
        gui->key_group_states.resize(n, MORVANE_KEY_GROUP_STATE_INACTIVE);
    }
    gui_send_settings(gui);
}

std::string gui_hotkey_row_name(const morvane_profile_settings_t* ps, const morvane_key_t* key) {
    if (!keybind_variant_known(key->which_variant)) return "unknown";
    // The display name is allocated by the call and freed once copied into the string.
    char* name = morvane_key_display_name(ps, key);
    std::string s = name;
    xfree(name);
    return s;
}

std::string gui_hotkey_button_text(const morvane_key_t* key) {
    if (!keybind_variant_known(key->which_variant)) return "unknown";
    char text[256];
    hotkey_v3_to_string(text, sizeof text, morvane_key_get_hotkey(key));
    return text;
}

int gui_hotkey_route_warning(const morvane_key_t* key, uint32_t input_method) {
    // Only a push-to-talk Key with a bound hotkey can get a warning.
    if (key->which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG || !key->variant.key_push_to_talk.has_key) return 0;
    // The warning text key depends on the input method: 92 for FAKER, 91 for DORVIK, none for any
    // other method.
    int warning = input_method == MORVANE_INPUT_METHOD_FAKER ? 92 : input_method == MORVANE_INPUT_METHOD_DORVIK ? 91 : 0;
    if (warning == 0) return 0;
    const morvane_hotkey_t& h = key->variant.key_push_to_talk.key;
    // Any joystick button or hat already makes the hotkey unsendable; the loop then checks keys
    // until the first one in the F13 to F24 range or without a HID usage.
    bool unsupported = h.joy_buttons_count > 0 || h.joy_povs_count > 0;
    for (pb_size_t i = 0; i < h.keys_count && !unsupported; ++i) {
        uint32_t vk = h.keys[i];
        unsupported = (vk >= F13 && vk <= F24) || keys_vk_to_hid_usage(vk) == 0;
    }
    return unsupported ? warning : 0;
}

std::vector<gui_add_action> gui_add_action_list(const morvane_profile_settings_t* ps) {
    std::vector<gui_add_action> out;
    char label[256];
    // Builds one group-bound entry whose label joins two translated texts with the 1-based group
    // number, and whose template points at the group's id; the default branch serves the secondary
    // push-to-talk variant.
    auto group_key = [&](pb_size_t variant, int text, size_t n, uint64_t id) {
        gui_add_action a{};
        snprintf(label, sizeof label, "%s (%s %zu)", tr(text), tr(132), n);
        a.label = label;
        a.key.which_variant = variant;
        switch (variant) {
            case MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG: a.key.variant.key_push_to_mute.key_group_id = id; break;
            case MORVANE_KEY_KEY_TOGGLE_MUTE_TAG: a.key.variant.key_toggle_mute.key_group_id = id; break;
            default: a.key.variant.key_extra_trigger.key_group_id = id; break;
        }
        out.push_back(a);
    };
    size_t groups = morvane_key_group_count(ps);
    for (size_t g = 0; g < groups; ++g) {
        uint64_t id = morvane_key_group_get(ps, g)->variant.key_push_to_talk.id;
        group_key(MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG, 135, g + 1, id);
        group_key(MORVANE_KEY_KEY_TOGGLE_MUTE_TAG, 136, g + 1, id);
        group_key(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, 133, g + 1, id);
    }
    // The "new key group" entry is numbered one past the current count: with 2 groups its label
    // ends in 3.
    gui_add_action group{};
    snprintf(label, sizeof label, "%s %zu", tr(132), groups + 1);
    group.label = label;
    morvane_key_group_new(&group.key, ps);
    out.push_back(group);
    // The ten single-hotkey variants, in this fixed display order rather than by number.
    for (pb_size_t variant : {1, 10, 2, 3, 4, 5, 6, 7, 8, 9}) {
        gui_add_action a{};
        a.label = morvane_key_variant_name(variant);
        a.key.which_variant = variant;
        out.push_back(a);
    }
    return out;
}

int64_t gui_hotkeys_remove_key(morvane_profile_settings_t* ps, size_t index) {
    // An index outside the list removes nothing and reports no group.
    if (index >= ps->keys_count) return -1;
    auto remove_at = [&](size_t i) {
        // The Key's dynamic fields are released before its slot is removed from the array.
        pb_release(MORVANE_KEY_FIELDS, &ps->keys[i]);
        ps->keys = static_cast<morvane_key_t*>(xarray_remove(ps->keys, i, ps->keys_count, sizeof(morvane_key_t)));
        ps->keys_count--;
    };
    const morvane_key_t& key = ps->keys[index];
    if (key.which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) {
        remove_at(index);
        return -1;
    }
    // The id and the group index are copied before any removal, while the reference still points
    // at the push-to-talk Key.
    uint64_t id = key.variant.key_push_to_talk.id;
    int64_t group = morvane_key_key_group_index(ps, &key);
    // Walking from the end means removing entry i never shifts an entry not yet visited; every Key
    // of a known variant whose key group id equals the push-to-talk id is removed.
    for (size_t i = ps->keys_count; i-- > 0;) {
        const morvane_key_t& k = ps->keys[i];
        const uint64_t* g = keybind_variant_known(k.which_variant) ? morvane_key_get_key_group_id(&k) : nullptr;
        if (g && *g == id) remove_at(i);
    }
    return group;
}
