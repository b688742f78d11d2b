// The Overview, General and profile views: Profiles (the list, reordered by dragging its rows),
// Profile settings (name and activation triggers), Select Trigger (a trigger from the recent
// foreground windows) and New Profile.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/xmalloc.h"
#include "engine/keys_raw.h"
#include "foundation/hotkey_v3.h"
#include "foundation/key_names.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "foundation/ulid.h"
#include "foundation/w_log.h"
#include "platform/async_key_state.h"
#include "ui/gui.h"
#include "ui/render/imgui_impl.h"
#include "ui/view_rules.h"
#include "ui/view_widgets.h"
#include "ui/views.h"

namespace {

// The shift key code; holding it while clicking delete skips the confirmation.
constexpr uint32_t VK_SHIFT = 0x10;
// Border colour of a non-default profile that has no activation triggers.
constexpr gui_rgba NO_TRIGGERS_BORDER = {173, 66, 66, 255};
// Colour of the label shown in the current profile's row.
constexpr gui_rgba ACTIVE_LABEL = {88, 230, 88, 255};

ImVec4 col4(gui_rgba c) { return ImGui::ColorConvertU32ToFloat4(IM_COL32(c.r, c.g, c.b, c.a)); }

morvane_profile_t* current_profile(gui_state* gui) { return settings_v3_get_current_profile(gui->settings); }

// ---- Overview ----------------------------------------------------------------------------------

struct held_key {
    // One held key as copied out of the raw key table; keys of one device are printed under a
    // single header.
    uint64_t device;
    std::string name;
    bool physical;
    uint16_t key;
};

// Appends each key to the vector passed as user data and always returns true.
bool collect_held_key(const keys_raw_key_info* info) {
    auto* out = static_cast<std::vector<held_key>*>(info->user);
    out->push_back({info->device, info->name ? info->name : "", info->is_physical != 0, info->key});
    return true;
}

void key_row(uint32_t vk) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 20);
    ImGui::TextUnformatted(key_names_vk_to_name(vk));
}

void active_input(void) {
    // Copied out first: the key table's lock is the hook thread's, and is held for the copy only.
    std::vector<held_key> keys;
    keys_raw_for_each_down_key(collect_held_key, &keys);
    // UINT64_MAX makes the first key print a header; a new header follows whenever the device
    // changes between consecutive keys.
    uint64_t device = UINT64_MAX;
    for (const held_key& k : keys) {
        if (k.device != device) {
            device = k.device;
            char header[400];
            // The header gives a physical or non-physical label, the device value printed as a
            // pointer, and its name or "unknown".
            snprintf(header, sizeof header, "%s: %p - %s", tr(k.physical ? 8 : 9),
                     reinterpret_cast<void*>(uintptr_t(k.device)), k.name.empty() ? "unknown" : k.name.c_str());
            gui_wrapped_text(header);
        }
        key_row(k.key);
    }
    // What the X server holds down, as the hook thread follows it (no server round trip here;
    // without the hook thread's feed the section is left out).
    if (!async_key_state_fed()) return;
    std::vector<uint32_t> down;
    // Key codes 1 to 255 are polled from the state the hook thread keeps.
    for (uint32_t vk = 1; vk < 256; ++vk) {
        if (async_key_state_is_down(vk)) down.push_back(vk);
    }
    if (down.empty()) return;
    gui_wrapped_text(tr(10));
    for (uint32_t vk : down) key_row(vk);
}

// ---- Profiles ----------------------------------------------------------------------------------

void move_profile(gui_state* gui, uint64_t from, uint64_t to) {
    // The move goes out as an internal IPC message; the indices are narrowed to 32 bits.
    morvane_ipc_internal_message_t m = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_INTERNAL_MESSAGE_MOVE_PROFILE_TAG;
    m.message.move_profile.from_index = int32_t(from);
    m.message.move_profile.to_index = int32_t(to);
    ipc_write(gui, &m);
}

void delete_profile(gui_state* gui, uint64_t index) {
    morvane_ipc_internal_message_t m = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_INTERNAL_MESSAGE_DELETE_PROFILE_TAG;
    m.message.delete_profile.index = uint32_t(index);
    ipc_write(gui, &m);
}

// Switching is asked for over the external IPC channel, naming the profile by its 16-byte id.
void switch_profile(gui_state* gui, const morvane_profile_t& p) {
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_REQUEST_SWITCH_PROFILE_TAG;
    memcpy(m.message.request_switch_profile.profile_id, p.id, sizeof p.id);
    ipc_write_external(gui, &m);
}

// A drag whose profile left its row (a new settings copy) ends without a move.
void check_drag(gui_state* gui) {
    // The drag survives only while both rows are in range and the start row still holds the
    // profile whose id was saved when it began.
    gui_profile_views& v = gui->profile_views;
    if (!v.profile_drag_active) return;
    size_t n = gui->settings->profiles_count;
    if (v.profile_drag_from_row < n && v.profile_drag_to_row < n &&
        memcmp(gui->settings->profiles[v.profile_drag_from_row].id, v.profile_drag_id, 16) == 0) {
        return;
    }
    w_log_printf(W_LOG_POS_FMT "the dragged profile moved away: drag ended\n", W_LOG_POS);
    v.profile_drag_active = false;
}

// An image button (a text button while the images are not loaded); true when clicked.
bool image_or_text_button(gui_state* gui, const char* id, uint32_t image, const char* text, ImVec2 size) {
    const imgui_gl_image& img = gui->images[image];
    ImGui::PushID(id);
    bool clicked;
    if (img.texture) {
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 4));
        // The image is 8 px smaller than the button so 4 px padding on each side keeps the
        // requested size.
        clicked = ImGui::ImageButton(img.texture, ImVec2(size.x - 8, size.y - 8));
        ImGui::PopStyleVar();
    } else {
        clicked = ImGui::Button(text, size);
    }
    ImGui::PopID();
    return clicked;
}

// `row` is the display position during a drag, `index` the profile's place in the settings.
void profiles_view_entry(gui_state* gui, size_t row, size_t index) {
    gui_profile_views& v = gui->profile_views;
    morvane_settings_t* s = gui->settings;
    const morvane_profile_t& p = s->profiles[index];
    bool is_default = gui_is_default_profile(&p);
    // Whether the row can be dragged comes from gui_profile_row_movable, from the row, the count
    // and whether the profile is the default one.
    bool movable = gui_profile_row_movable(row, s->profiles_count, is_default);
    const float h = 25;
    ImGui::PushID(int(row));
    float row_top = ImGui::GetCursorScreenPos().y;

    // Drag handle.
    ImGui::BeginDisabled(!movable);
    if (v.profile_drag_active && index == v.profile_drag_from_row) {
        ImGui::Button("MV", ImVec2(25, h));
    } else {
        image_or_text_button(gui, "move", movable ? GUI_IMAGE_MOVE : GUI_IMAGE_MOVE_DISABLED, "=", ImVec2(25, h));
    }
    // A press on a movable row's handle starts the drag and records the profile id so check_drag
    // can end it if the list changes underneath; AllowWhenBlockedByActiveItem keeps the hover true
    // while the handle itself is being held.
    if (!v.profile_drag_active && movable &&
        ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) && ImGui::IsMouseDown(0)) {
        v.profile_drag_active = true;
        v.profile_drag_from_row = v.profile_drag_to_row = row;
        memcpy(v.profile_drag_id, p.id, 16);
        w_log_printf(W_LOG_POS_FMT "mouse down on row %zu, profile %zu\n", W_LOG_POS, row, index);
    }
    ImGui::EndDisabled();
    // The target row follows the pointer's y over the rows that can take the profile.
    if (v.profile_drag_active && movable && v.profile_drag_to_row != row) {
        float y = ImGui::GetIO().MousePos.y;
        if (y >= row_top && y < row_top + h) {
            v.profile_drag_to_row = row;
            w_log_printf(W_LOG_POS_FMT "mouse over row %zu, profile %zu\n", W_LOG_POS, row, index);
        }
    }

    // Name.
    ImGui::SameLine();
    // Room is kept for the 75 px Active column, the 25 px delete button and two spacings; the name
    // button is never narrower than 50 px.
    float right_w = 75 + 25 + 2 * ImGui::GetStyle().ItemSpacing.x;
    float name_w = std::max(ImGui::GetContentRegionAvail().x - right_w, 50.0f);
    std::string name = p.name;
    if (is_default) name += std::string(" (") + tr(231) + ")";
    // A non-default profile with no triggers gets a red border and a tooltip, which is hidden
    // while the delete confirmation is up.
    bool no_triggers = !is_default && p.activation_triggers_count == 0;
    if (no_triggers) {
        ImGui::PushStyleColor(ImGuiCol_Border, col4(NO_TRIGGERS_BORDER));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    }
    bool open = ImGui::Button((name + "##name").c_str(), ImVec2(name_w, h));
    if (no_triggers) {
        ImGui::PopStyleVar();
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered() && !gui->show_profile_delete_confirmation) ImGui::SetTooltip("%s", tr(228));
    }

    // Active / Activate.
    ImGui::SameLine();
    float column_x = ImGui::GetCursorPosX();
    // The current profile shows a coloured label centred in the 75 px column instead of an
    // Activate button.
    if (index == s->profile) {
        float w = ImGui::CalcTextSize(tr(229)).x;
        ImGui::SetCursorPosX(column_x + std::max((75 - w) / 2, 0.0f));
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(col4(ACTIVE_LABEL), "%s", tr(229));
    } else if (ImGui::Button(tr(230), ImVec2(75, h))) {
        switch_profile(gui, p);
    }
    // The delete button is placed at a fixed x so it lines up whether the row showed the label or
    // the button.
    ImGui::SameLine(column_x + 75 + ImGui::GetStyle().ItemSpacing.x);

    // Delete.
    ImGui::BeginDisabled(is_default);
    bool del = image_or_text_button(gui, "delete", is_default ? GUI_IMAGE_DELETE_DISABLED : GUI_IMAGE_DELETE, "X",
                                    ImVec2(25, h));
    ImGui::EndDisabled();
    ImGui::PopID();

    // Opening the settings takes precedence over a delete click in the same frame. With shift held
    // the delete is only queued and sent after the whole list is drawn; without it the
    // confirmation dialog is asked for.
    if (open) {
        gui_open_profile_settings(gui, index);
    } else if (del && !is_default) {
        morvane_hotkey_t shift = MORVANE_HOTKEY_INIT_ZERO;
        hotkey_v3_add(&shift, VK_SHIFT);
        if (hotkey_v3_is_pressed(&shift)) {
            gui->profile_delete_pending = true;
            gui->profile_delete_index = index;
        } else {
            gui->show_profile_delete_confirmation = true;
            gui->show_profile_delete_confirmation_index = int32_t(index);
        }
    }
}

// ---- Profile settings --------------------------------------------------------------------------

void fill_trigger_texts(gui_profile_views& v, const morvane_profile_t& p) {
    // One edit buffer per trigger, filled from the stored texts.
    v.trigger_texts.assign(p.activation_triggers_count, {});
    for (pb_size_t i = 0; i < p.activation_triggers_count; ++i) {
        gui_copy_text(v.trigger_texts[i].data(), v.trigger_texts[i].size(), p.activation_triggers[i].text);
    }
}

void set_trigger_text(morvane_activation_trigger_t* t, const char* text) {
    xfree(t->text);
    t->text = xstrdup(text);
}

void profile_name_edit(gui_state* gui, morvane_profile_t* p) {
    gui_profile_views& v = gui->profile_views;
    // Acts only when the edit is committed: the text is trimmed, compared with the stored name,
    // and copied into the fixed-size name before the settings go out.
    if (!gui_stored_text_box("##profile_name", v.profile_name_text, sizeof v.profile_name_text, p->name)) return;
    gui_trim_buffer(v.profile_name_text);
    if (strcmp(p->name, v.profile_name_text) == 0) return;
    gui_copy_text(p->name, sizeof p->name, v.profile_name_text);
    gui_send_settings(gui);
}

// One trigger's row; false when it was deleted (the rows after it move up).
bool trigger_row(gui_state* gui, morvane_profile_t* p, size_t i, bool is_default) {
    gui_profile_views& v = gui->profile_views;
    morvane_activation_trigger_t* t = &p->activation_triggers[i];
    ImGui::PushID(int(i));

    static const int type_keys[] = {241, 242, 243};
    std::vector<std::string> types = {tr(241), tr(242), tr(243)};
    // The combo shows the translated name for the trigger's type.
    std::string type_name = gui_choice_name(type_keys, 3, uint32_t(t->type));
    // A window-title trigger that may match any window, not just the active one, is warned about,
    // except on the default profile.
    bool warn = !is_default && t->type == MORVANE_ACTIVATION_TRIGGER_TYPE_WINDOW_TITLE && !t->active_window_only;
    if (warn) {
        ImGui::PushStyleColor(ImGuiCol_Border, col4(GUI_RED));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    }
    int chosen = gui_combo("##type", type_name.c_str(), types, int(t->type), 25, 150);
    if (warn) {
        ImGui::PopStyleVar();
        ImGui::PopStyleColor();
    }
    if (chosen >= 0 && chosen != int(t->type)) {
        t->type = morvane_activation_trigger_type_t(chosen);
        gui_send_settings(gui);
    }

    ImGui::SameLine();
    // The default profile's trigger always keeps "active window only" set, whatever the checkbox
    // reports.
    bool only = t->active_window_only;
    ImGui::BeginDisabled(is_default);
    ImGui::Checkbox(tr(235), &only);
    ImGui::EndDisabled();
    if (is_default) only = true;
    if (only != t->active_window_only) {
        t->active_window_only = only;
        gui_send_settings(gui);
    }

    ImGui::SameLine();
    // The text box leaves room for two 25 px buttons and their spacings, and is never narrower
    // than 50 px.
    float buttons = 2 * 25 + 2 * ImGui::GetStyle().ItemSpacing.x;
    char* buf = v.trigger_texts[i].data();
    if (gui_stored_text_box("##text", buf, v.trigger_texts[i].size(), t->text,
                            std::max(ImGui::GetContentRegionAvail().x - buttons, 50.0f))) {
        gui_trim_buffer(buf);
        // A missing stored text counts as empty, so an unchanged empty box sends nothing.
        if (strcmp(t->text ? t->text : "", buf) != 0) {
            set_trigger_text(t, buf);
            gui_send_settings(gui);
        }
    }

    ImGui::SameLine();
    // The search button remembers which trigger to fill and switches to the Select Trigger view.
    if (image_or_text_button(gui, "search", GUI_IMAGE_SEARCH, "...", ImVec2(25, 25))) {
        v.has_selected_trigger = true;
        v.selected_trigger = i;
        gui->gui_view = GUI_VIEW_select_trigger;
    }
    ImGui::SameLine();
    bool deleted = image_or_text_button(gui, "delete", GUI_IMAGE_DELETE, "X", ImVec2(25, 25));
    ImGui::PopID();
    if (warn) gui_wrapped_text(tr(236), GUI_RED);
    if (!deleted) return true;
    // Deleting frees the text, removes the entry, drops its edit buffer so buffers stay aligned
    // with triggers, and sends the settings; returning false tells the caller not to advance.
    xfree(t->text);
    p->activation_triggers = static_cast<morvane_activation_trigger_t*>(
        xarray_remove(p->activation_triggers, i, p->activation_triggers_count, sizeof *t));
    --p->activation_triggers_count;
    v.trigger_texts.erase(v.trigger_texts.begin() + ptrdiff_t(i));
    gui_send_settings(gui);
    return false;
}

void add_trigger(gui_state* gui, morvane_profile_t* p) {
    size_t n = p->activation_triggers_count;
    // The array grows by one; the new trigger is zeroed with the binary-name type and gets an
    // empty edit buffer.
    p->activation_triggers = static_cast<morvane_activation_trigger_t*>(
        xarray_resize(p->activation_triggers, n, n + 1, sizeof(morvane_activation_trigger_t)));
    p->activation_triggers[n] = MORVANE_ACTIVATION_TRIGGER_INIT_ZERO;
    p->activation_triggers[n].type = MORVANE_ACTIVATION_TRIGGER_TYPE_BINARY_NAME;
    ++p->activation_triggers_count;
    gui->profile_views.trigger_texts.push_back({});
    gui_send_settings(gui);
}

// The edited profile, or null after leaving for the Profiles view when it is gone.
morvane_profile_t* edited_profile(gui_state* gui) {
    // The edited profile is looked up by id on every frame, so a new settings copy that moved or
    // removed it is noticed.
    int64_t index = gui_profile_edit_index(gui);
    if (index < 0) {
        w_log_printf(W_LOG_POS_FMT "the edited profile is gone: back to the profile list\n", W_LOG_POS);
        gui->profile_views.has_selected_trigger = false;
        gui->gui_view = GUI_VIEW_profiles;
        return nullptr;
    }
    morvane_profile_t* p = &gui->settings->profiles[index];
    // The edit buffers are rebuilt when their count no longer matches the profile's triggers, as
    // after a new settings copy.
    if (gui->profile_views.trigger_texts.size() != p->activation_triggers_count) fill_trigger_texts(gui->profile_views, *p);
    return p;
}

}  // namespace

// ---- Overview ----------------------------------------------------------------------------------

gui_current_value gui_prepare_current_value(gui_state* gui) {
    // Combines the current level, the mute flag and the aggregate state into what the bar and its
    // text show.
    return gui_current_value_for(gui->current_value, gui->is_muted, gui->aggregate_state);
}

namespace {

// The level as a read-only bar in the state's colour (the style's grey while inactive).
void current_value_bar(const gui_current_value& v, ImVec2 size) {
    // Counts the colours pushed so exactly those are popped; without a state colour the style's
    // own colours apply.
    int colours = 0;
    if (v.has_bar_colour) {
        ImGui::PushStyleColor(ImGuiCol_PlotHistogram, col4(v.bar_colour));
        ImGui::PushStyleColor(ImGuiCol_Border, col4(v.bar_colour));
        colours += 2;
    }
    // The bar is filled by the level as a fraction of GUI_LEVEL_BAR_MAX.
    ImGui::ProgressBar(v.bar / GUI_LEVEL_BAR_MAX, size, "");
    ImGui::PopStyleColor(colours);
}

void current_value_text(const gui_current_value& v, const char* text) {
    if (v.has_text_colour) ImGui::PushStyleColor(ImGuiCol_Text, col4(v.text_colour));
    ImGui::TextUnformatted(text);
    if (v.has_text_colour) ImGui::PopStyleColor();
}

}  // namespace

void gui_render_current_value_bar(gui_state* gui, float width) {
    gui_current_value v = gui_prepare_current_value(gui);
    current_value_bar(v, ImVec2(width, 25));
    ImGui::SameLine(0, 5);
    ImGui::AlignTextToFramePadding();
    current_value_text(v, v.text.c_str());
}

void gui_render_current_value_label_and_bar(gui_state* gui) {
    gui_current_value v = gui_prepare_current_value(gui);
    char label[256];
    // The translated text is the format and receives the value text as its one string.
    snprintf(label, sizeof label, tr(68), v.text.c_str());
    current_value_text(v, label);
    current_value_bar(v, ImVec2(-1, 30));
}

void gui_render_overview_view(gui_state* gui) {
    gui_view_title(gui, tr(297));
    const morvane_profile_t* profile = current_profile(gui);
    char line[700];
    snprintf(line, sizeof line, tr(55), profile->name);
    ImGui::TextUnformatted(line);
    // The device name is shown only for a valid index into the list; otherwise a fallback text.
    const char* device = gui->device_index >= 0 && size_t(gui->device_index) < gui->devices.size()
                             ? gui->devices[size_t(gui->device_index)].name.c_str()
                             : tr(42);
    snprintf(line, sizeof line, "%s: %s", tr(41), device);
    ImGui::TextUnformatted(line);
    snprintf(line, sizeof line, tr(5), gui_activation_mode_name(uint32_t(profile->settings.activation_mode)).c_str());
    ImGui::TextUnformatted(line);

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr(6));
    ImGui::SameLine(0, 5);
    gui_render_current_value_bar(gui, 300);
    if (gui->settings->show_active_input) active_input();
}

// ---- General -----------------------------------------------------------------------------------

void gui_render_general_view(gui_state* gui) {
    morvane_settings_t* s = gui->settings;
    gui_view_title(gui, tr(298));
    gui_gap();
    ImGui::TextUnformatted(tr(21));

    static const int boot_keys[] = {22, 23, 24, 25, 26};
    std::vector<std::string> boot;
    for (int k : boot_keys) boot.push_back(tr(k));
    float half = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) / 2;
    // The combo's index is the start-on-boot value itself, so the five choices follow its
    // numbering.
    std::string boot_name = gui_choice_name(boot_keys, 5, uint32_t(s->start_on_boot_type));
    int chosen = gui_combo("##start_on_boot", boot_name.c_str(), boot, int(s->start_on_boot_type), 25, half);
    if (chosen >= 0 && chosen != int(s->start_on_boot_type)) {
        s->start_on_boot_type = morvane_start_on_boot_type_t(chosen);
        gui_send_settings(gui);
    }
    ImGui::SameLine();
    // The global mute option is disabled when starting on boot is off.
    ImGui::BeginDisabled(s->start_on_boot_type == MORVANE_START_ON_BOOT_TYPE_NO);
    if (ImGui::Checkbox(tr(27), &s->with_global_mute)) gui_send_settings(gui);
    ImGui::SameLine();
    // The help mark is drawn inside the disabled block, but its texts after it, so they are not
    // greyed.
    bool help = gui_render_help_mark(gui, "global_mute");
    ImGui::EndDisabled();
    if (help) gui_render_help_texts({28});

    gui_gap();
    ImGui::TextUnformatted(tr(29));
    ImGui::SameLine();
    if (gui_render_help_mark(gui, "ipc")) gui_render_help_texts({30, 31, 32});
    // A committed address goes through gui_commit_ipc_addr; its error, if any, stays shown below.
    if (gui_stored_text_box("##ipc_addr", gui->ipc_addr_text, sizeof gui->ipc_addr_text, settings_v3_get_ipc_addr(s))) {
        gui_commit_ipc_addr(gui);
    }
    if (!gui->profile_views.ipc_addr_error.empty()) gui_wrapped_text(gui->profile_views.ipc_addr_error.c_str(), GUI_RED);

    gui_gap();
    if (ImGui::Checkbox(tr(33), &s->minimize_to_tray)) gui_send_settings(gui);
    // The second column starts after half the width, one spacing and the window padding.
    ImGui::SameLine(half + ImGui::GetStyle().ItemSpacing.x + ImGui::GetStyle().WindowPadding.x);
    if (ImGui::Checkbox(tr(34), &s->update_check)) gui_send_settings(gui);
    gui_gap();
    if (ImGui::Checkbox(tr(35), &s->show_active_input)) gui_send_settings(gui);
    ImGui::SameLine(half + ImGui::GetStyle().ItemSpacing.x + ImGui::GetStyle().WindowPadding.x);
    if (ImGui::Button(tr(36), ImVec2(half, 25))) select_default_device(gui);
    gui_gap();
}

void gui_commit_ipc_addr(gui_state* gui) {
    morvane_settings_t* s = gui->settings;
    // The address is trimmed and checked; it is stored only when the check allows it, and sent
    // only when the stored value changed.
    gui_trim_buffer(gui->ipc_addr_text);
    gui_ipc_addr_result r = gui_ipc_addr_check(gui->ipc_addr_text);
    gui->profile_views.ipc_addr_error = r.error;
    if (r.store) {
        std::string before = settings_v3_get_ipc_addr(s);
        settings_v3_set_ipc_addr(s, gui->ipc_addr_text);
        if (before != settings_v3_get_ipc_addr(s)) gui_send_settings(gui);
    } else {
        w_log_printf(W_LOG_POS_FMT "IPC address not stored: %s\n", W_LOG_POS, gui->ipc_addr_text);
    }
    // The box is always rewritten from the stored address, so a rejected text reverts to it.
    gui_copy_text(gui->ipc_addr_text, sizeof gui->ipc_addr_text, settings_v3_get_ipc_addr(s));
}

// ---- Profiles ----------------------------------------------------------------------------------

void gui_render_profiles_view(gui_state* gui) {
    gui_profile_views& v = gui->profile_views;
    morvane_settings_t* s = gui->settings;
    gui_view_title(gui, tr(216));
    if (ImGui::Checkbox(tr(217), &s->auto_profile_switch)) gui_send_settings(gui);
    ImGui::SameLine();
    if (gui_render_help_mark(gui, "auto_switch")) gui_render_help_texts({218});
    gui_wrapped_text(tr(219));

    // The drag is checked before the order is computed so a stale drag does not reorder the rows.
    check_drag(gui);
    std::vector<size_t> order =
        gui_profile_display_order(s->profiles_count, v.profile_drag_active, v.profile_drag_from_row, v.profile_drag_to_row);
    for (size_t row = 0; row < order.size(); ++row) profiles_view_entry(gui, row, order[row]);

    // Releasing the button ends the drag; the move is sent only when the target row differs from
    // the start row.
    if (v.profile_drag_active && !ImGui::IsMouseDown(0)) {
        w_log_printf(W_LOG_POS_FMT "mouse released, dst row %zu\n", W_LOG_POS, size_t(v.profile_drag_to_row));
        v.profile_drag_active = false;
        if (v.profile_drag_from_row != v.profile_drag_to_row) move_profile(gui, v.profile_drag_from_row, v.profile_drag_to_row);
    }

    ImGui::Dummy(ImVec2(25, 25));
    ImGui::SameLine();
    if (ImGui::Button(tr(189), ImVec2(std::max(ImGui::GetContentRegionAvail().x - 100 - 2 * ImGui::GetStyle().ItemSpacing.x, 50.0f), 25))) {
        gui_open_new_profile(gui);
    }

    // A shift-click delete is sent only after the list has been drawn.
    if (gui->profile_delete_pending) {
        gui->profile_delete_pending = false;
        delete_profile(gui, gui->profile_delete_index);
    }
}

void gui_open_profile_settings(gui_state* gui, size_t index) {
    gui_profile_views& v = gui->profile_views;
    const morvane_profile_t& p = gui->settings->profiles[index];
    // The edited profile is remembered by id as well as index so it can be found again after
    // reordering.
    memcpy(v.profile_edit_id, p.id, 16);
    v.profile_edit_index = index;
    gui_copy_text(v.profile_name_text, sizeof v.profile_name_text, p.name);
    fill_trigger_texts(v, p);
    v.has_selected_trigger = false;
    gui->gui_view = GUI_VIEW_profile_settings;
}

int64_t gui_profile_edit_index(gui_state* gui) {
    int64_t index = gui_profile_index(gui->settings, gui->profile_views.profile_edit_id);
    // The remembered index is refreshed only when the profile is still found.
    if (index >= 0) gui->profile_views.profile_edit_index = uint64_t(index);
    return index;
}

void gui_render_profile_settings_view(gui_state* gui) {
    if (gui_back_title(gui, tr(232))) {
        gui->gui_view = GUI_VIEW_profiles;
        return;
    }
    morvane_profile_t* p = edited_profile(gui);
    if (!p) return;
    bool is_default = gui_is_default_profile(p);
    gui_gap();
    gui_wrapped_text(tr(233));
    ImGui::BeginDisabled(is_default);
    profile_name_edit(gui, p);
    ImGui::EndDisabled();

    imgui_impl_spacer(15);
    ImGui::PushFont(gui->font_32);
    ImGui::TextUnformatted(tr(234));
    ImGui::PopFont();
    gui_gap();
    if (is_default) {
        gui_wrapped_text(tr(237));
        gui_wrapped_text(tr(238));
    }
    // The index advances only past a row that was kept; a deleted row's successor moves into the
    // same index.
    for (size_t i = 0; i < p->activation_triggers_count;) {
        if (trigger_row(gui, p, i, is_default)) ++i;
    }
    if (ImGui::Button(tr(189), ImVec2(100, 25))) add_trigger(gui, p);
}

void gui_select_trigger_clear(gui_state* gui) { gui->profile_views.has_selected_trigger = false; }

void gui_render_select_trigger_view(gui_state* gui) {
    gui_profile_views& v = gui->profile_views;
    if (gui_back_title(gui, tr(239))) {
        gui_select_trigger_clear(gui);
        gui->gui_view = GUI_VIEW_profile_settings;
        return;
    }
    morvane_profile_t* p = edited_profile(gui);
    if (!p) return;
    if (!v.has_selected_trigger || v.selected_trigger >= p->activation_triggers_count) {
        // The trigger went away with a new settings copy.
        gui_select_trigger_clear(gui);
        gui->gui_view = GUI_VIEW_profile_settings;
        return;
    }
    gui_wrapped_text(tr(240));

    std::vector<gui_history_entry> history;
    // The history is filled only when the world provides a callback; otherwise no entries are
    // shown.
    if (gui_get_world().foreground_history) gui_get_world().foreground_history(&history);
    const ImGuiStyle& style = ImGui::GetStyle();
    for (size_t i = 0; i < history.size(); ++i) {
        const gui_history_entry& e = history[i];
        char name[64];
        snprintf(name, sizeof name, "History Window %zu", i);
        ImVec2 top = ImGui::GetCursorScreenPos();
        ImVec2 size(ImGui::GetContentRegionAvail().x, 81);
        // Hover is tested before the child is drawn so its background can use the hovered button
        // colour.
        bool hovered = ImGui::IsMouseHoveringRect(top, ImVec2(top.x + size.x, top.y + size.y)) &&
                       ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
        ImGui::PushStyleColor(ImGuiCol_ChildBg, style.Colors[hovered ? ImGuiCol_ButtonHovered : ImGuiCol_Button]);
        ImGui::BeginChild(name, size, true, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
        const std::string* texts[3] = {&e.binary_name, &e.binary_path, &e.window_title};
        for (int r = 0; r < 3; ++r) {
            const char* label = tr(241 + r);
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(100 - ImGui::CalcTextSize(label).x, 0.0f));
            ImGui::TextColored(ImVec4(1, 1, 1, 1), "%s", label);
            ImGui::SameLine(100 + style.WindowPadding.x + style.ItemSpacing.x);
            ImGui::TextUnformatted(texts[r]->c_str());
        }
        ImGui::EndChild();
        ImGui::PopStyleColor();
        if (hovered && ImGui::IsMouseClicked(0)) {
            morvane_activation_trigger_t* t = &p->activation_triggers[v.selected_trigger];
            uint32_t type = uint32_t(t->type);
            // The trigger type picks binary name, binary path or window title from the entry; any
            // other type stores an empty text.
            set_trigger_text(t, type < 3 ? texts[type]->c_str() : "");
            gui_select_trigger_clear(gui);
            gui->gui_view = GUI_VIEW_profile_settings;
            // The edit buffers are refilled so the Profile settings view shows the new text.
            fill_trigger_texts(v, *p);
            gui_send_settings(gui);
            return;
        }
    }
}

// ---- New Profile -------------------------------------------------------------------------------

void gui_open_new_profile(gui_state* gui) {
    gui_profile_views& v = gui->profile_views;
    gui_copy_text(v.new_profile_name_text, sizeof v.new_profile_name_text, gui_new_profile_name(gui->settings).c_str());
    // The new profile is based on the last profile by default.
    v.profile_is_adding_base_index = int32_t(gui->settings->profiles_count) - 1;
    gui->gui_view = GUI_VIEW_new_profile;
}

bool gui_create_profile(gui_state* gui) {
    gui_profile_views& v = gui->profile_views;
    morvane_settings_t* s = gui->settings;
    int32_t base = v.profile_is_adding_base_index;
    // The base index is checked again since the list may have shrunk since the view opened.
    if (base < 0 || pb_size_t(base) >= s->profiles_count) {
        w_log_printf(W_LOG_POS_FMT "ERR: no profile %d to copy from\n", W_LOG_POS, int(base));
        return false;
    }
    morvane_profile_t copy;
    if (!morvane_profile_copy(&copy, &s->profiles[base])) {
        w_log_printf(W_LOG_POS_FMT "ERR: profile %d could not be copied\n", W_LOG_POS, int(base));
        return false;
    }
    uint8_t current_id[16];
    memcpy(current_id, settings_v3_get_current_profile(s)->id, 16);
    // A copy of the default profile starts without triggers; their texts are freed along with the
    // array.
    if (gui_is_default_profile(&copy)) {
        for (pb_size_t i = 0; i < copy.activation_triggers_count; ++i) xfree(copy.activation_triggers[i].text);
        xfree(copy.activation_triggers);
        copy.activation_triggers = nullptr;
        copy.activation_triggers_count = 0;
    }
    // The copy gets a new id and the typed name.
    ulid_bin(copy.id);
    gui_copy_text(copy.name, sizeof copy.name, v.new_profile_name_text);
    // The new profile goes just before the last one, so the last stays last: with 3 profiles it is
    // inserted at 2.
    size_t at = s->profiles_count - 1;
    s->profiles = static_cast<morvane_profile_t*>(xarray_insert(s->profiles, at, s->profiles_count, sizeof copy));
    s->profiles[at] = copy;
    ++s->profiles_count;
    // The current profile is found again by id, since the insertion may have shifted its index.
    int64_t current = settings_v3_find_profile(s, current_id);
    w_assert(current >= 0);
    s->profile = uint32_t(current);
    gui->gui_view = GUI_VIEW_profiles;
    gui_send_settings(gui);
    return true;
}

void gui_render_new_profile_view(gui_state* gui) {
    gui_profile_views& v = gui->profile_views;
    morvane_settings_t* s = gui->settings;
    if (gui_back_title(gui, tr(224))) {
        gui->gui_view = GUI_VIEW_profiles;
        return;
    }
    gui_gap();
    gui_wrapped_text(tr(225));
    gui_text_box("##new_profile_name", v.new_profile_name_text, sizeof v.new_profile_name_text);
    gui_gap();
    gui_wrapped_text(tr(227));
    // The base is kept by index; a list that shrank under it falls back to its last profile.
    if (v.profile_is_adding_base_index < 0 || pb_size_t(v.profile_is_adding_base_index) >= s->profiles_count) {
        v.profile_is_adding_base_index = int32_t(s->profiles_count) - 1;
    }
    std::vector<std::string> names;
    for (pb_size_t i = 0; i < s->profiles_count; ++i) names.push_back(s->profiles[i].name);
    // The combo shows the base's name and sets the new base index when another profile is picked.
    int chosen = gui_combo("##copy_from", names[size_t(v.profile_is_adding_base_index)].c_str(), names,
                           v.profile_is_adding_base_index, 25);
    if (chosen >= 0) v.profile_is_adding_base_index = chosen;
    gui_gap();
    // A spacer pushes the 110 px Create button to the right edge.
    ImGui::Dummy(ImVec2(std::max(ImGui::GetContentRegionAvail().x - 110 - ImGui::GetStyle().ItemSpacing.x, 0.0f), 25));
    ImGui::SameLine();
    if (ImGui::Button(tr(190), ImVec2(110, 25))) gui_create_profile(gui);
}
