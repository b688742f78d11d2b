/*
 * Draws one frame of the settings window with Dear ImGui: gui_render_frame picks the boot screen,
 * the update window or the normal screen from ui_state, and draws nothing until a settings copy
 * exists. The normal screen measures the footer rows, splits window_bounds into top bar, body and
 * footer rectangles, then draws the top bar, the body view, the footer and at most one modal.
 * Footer rows are rebuilt from current state at the start of every frame, and modals are chosen
 * each frame from flags kept in gui_state. Buttons act by sending IPC requests to main, or by
 * editing the settings copy and sending it whole; a file picked in the sound modal's dialog
 * reaches the window thread through gui_post.
 */
#include "ui/gui_frame.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>

#include "app/main_state.h"
#include "core/xmalloc.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "foundation/w_log.h"
#include "ui/file_dialog.h"
#include "ui/gui.h"
#include "ui/gui_keybind.h"
#include "ui/gui_rules.h"
#include "ui/gui_window.h"
#include "ui/render/imgui_impl.h"

namespace {

// Bands are fixed regions placed by code every frame, so they get no title or scrollbars, cannot
// be moved, keep no saved position and are not raised on focus.
constexpr ImGuiWindowFlags k_band_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// col packs a gui_rgba for ImGui and col4 turns it into a float colour; from4 goes back using
// ImGui's channel shifts, so (1, 0, 0, 1) becomes r 255, g 0, b 0, a 255 whatever the build's
// IM_COL32 byte order.
ImU32 col(gui_rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec4 col4(gui_rgba c) { return ImGui::ColorConvertU32ToFloat4(col(c)); }
gui_rgba from4(const ImVec4& v) {
    ImU32 u = ImGui::ColorConvertFloat4ToU32(v);
    return {uint8_t(u >> IM_COL32_R_SHIFT), uint8_t(u >> IM_COL32_G_SHIFT), uint8_t(u >> IM_COL32_B_SHIFT),
            uint8_t(u >> IM_COL32_A_SHIFT)};
}

// The rect carries position in x and y and size in z and w; each caller must close the band with
// ImGui::End.
void begin_band(const char* name, ImVec4 rect, ImGuiWindowFlags extra = 0) {
    ImGui::SetNextWindowPos(ImVec2(rect.x, rect.y));
    ImGui::SetNextWindowSize(ImVec2(rect.z, rect.w));
    ImGui::Begin(name, nullptr, k_band_flags | extra);
}

// A wrap position of 0 wraps at the right edge of the current region; colour and wrap are pushed
// and popped so they touch only this text.
void wrapped_text(const char* text, gui_rgba colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, col4(colour));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

// The text column a footer row wraps in.
float footer_wrap_width(const gui_state* gui) { return gui->window_bounds.z - 2 * GUI_GROUP_PADDING; }

// Shared by row_height and draw_row so the measured text and the drawn text are the same.
const char* admin_group_text() { return tr(37); }

// The update check result is passed only once one has arrived; a missing settings copy counts as
// update checks switched off.
bool update_offer_shown(const gui_state* gui) {
    return gui_update_offer_shown(gui->server_hello_received,
                                  gui->has_update_check_result ? &gui->update_check_result : nullptr,
                                  gui->settings && gui->settings->update_check, gui->options.force_update);
}

// Requires gui->settings to be non-null; gui_render_frame returns early otherwise.
const morvane_profile_settings_t* current_ps(const gui_state* gui) {
    return &settings_v3_get_current_profile(gui->settings)->settings;
}

// ---- Footer rows ---------------------------------------------------------------------------

float row_height(gui_state* gui, const gui_footer_row& row) {
    // Each case must measure the same text at the same width draw_row uses, or the footer child
    // windows will not fit their rows; the admin text is narrower by the 125 px button and one
    // item spacing, and the update offer is one 20 px button row.
    float w = footer_wrap_width(gui);
    auto text_h = [](float width, const char* t) { return imgui_impl_wrapped_text_height(width, t, strlen(t)); };
    switch (row.kind) {
        case GUI_FOOTER_IPC_WARNING: return text_h(w, tr(16));
        case GUI_FOOTER_ADMIN: return text_h(w - 125 - ImGui::GetStyle().ItemSpacing.x, admin_group_text());
        case GUI_FOOTER_FAKER_MISSING: return text_h(w, tr(84));
        case GUI_FOOTER_DORVIK_MISSING: return text_h(w, tr(85));
        // row.user indexes the notification list, which build_footer_rows has already expired this
        // frame, so the index matches the surviving entries.
        case GUI_FOOTER_NOTIFICATION: return text_h(w, gui->notifications[row.user].text.c_str());
        case GUI_FOOTER_UPDATE_OFFER: return 20.0f;
    }
    return 0;
}

// height is the row's measured height, which the admin button stretches to so it spans the whole
// wrapped text beside it.
void draw_row(gui_state* gui, const gui_footer_row& row, float height) {
    switch (row.kind) {
        case GUI_FOOTER_IPC_WARNING: wrapped_text(tr(16), GUI_YELLOW); break;
        case GUI_FOOTER_ADMIN: {
            // Asks main for a restart with administrator rights.
            if (ImGui::Button(tr(38), ImVec2(125, height))) {
                morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
                m.which_message = MORVANE_IPC_MESSAGE_REQUEST_RESTART_TAG;
                m.message.request_restart.as_admin = true;
                ipc_write_external(gui, &m);
            }
            ImGui::SameLine();
            // The group keeps the wrapped text to the right of the button, so its lines wrap
            // within the remaining width.
            ImGui::BeginGroup();
            wrapped_text(admin_group_text(), GUI_YELLOW);
            ImGui::EndGroup();
            break;
        }
        case GUI_FOOTER_FAKER_MISSING: wrapped_text(tr(84), GUI_RED); break;
        case GUI_FOOTER_DORVIK_MISSING: wrapped_text(tr(85), GUI_RED); break;
        case GUI_FOOTER_NOTIFICATION: {
            const gui_notification& n = gui->notifications[row.user];
            wrapped_text(n.text.c_str(), gui_notification_colour(n.kind));
            break;
        }
        case GUI_FOOTER_UPDATE_OFFER: {
            char label[256];
            // snprintf cuts the label at 255 characters; tr(156) is used as a format taking the
            // offered version string.
            snprintf(label, sizeof label, tr(156), gui->update_check_result.version.c_str());
            // Leaves room at the right for two 150 px buttons and their spacing: with 500 px free
            // and spacing 8, right is 184 and the first button starts at 192, so 150 + 8 + 150
            // ends exactly at 500.
            float right = ImGui::GetContentRegionAvail().x - 2 * 150 - 2 * ImGui::GetStyle().ItemSpacing.x;
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(label);
            ImGui::SameLine(right + ImGui::GetStyle().ItemSpacing.x);
            if (ImGui::Button(tr(157), ImVec2(150, 20))) {
                morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
                m.which_message = MORVANE_IPC_MESSAGE_REQUEST_START_UPDATE_TAG;
                ipc_write_external(gui, &m);
            }
            ImGui::SameLine();
            if (ImGui::Button(tr(158), ImVec2(150, 20))) gui_open_url(gui, "/changelog/", "Morvane_app_changelog");
            break;
        }
    }
}

void build_footer_rows(gui_state* gui) {
    // Expiry runs first so the notification count given to the row builder and every row.user
    // index refer to the surviving list.
    gui_notifications_expire(&gui->notifications, gui->now);
    const morvane_profile_settings_t* ps = current_ps(gui);
    // The server flag is read from the shared atomic, and the refused-device check goes through
    // the world table so tests can stand in for it.
    gui_footer_inputs in{ipc_server_running.load() != 0,
                         gui->gui_view,
                         gui_admin_row_shown(gui->gui_view, gui->options.is_admin,
                                             gui_get_world().route_device_refused(uint32_t(ps->input_method))),
                         uint32_t(ps->input_method),
                         gui->is_faker_input_available,
                         gui->is_dorvik_connected,
                         gui->notifications.size(),
                         update_offer_shown(gui)};
    // Replaces gui->footer_rows, which draw_normal_screen then measures and draw_footer draws.
    gui_footer_rows_build(in, &gui->footer_rows);
}

// ---- Top bar -----------------------------------------------------------------------------------

void draw_top_bar(gui_state* gui) {
    // Draws into top_bar_rect as laid out by draw_normal_screen earlier in the frame.
    begin_band("top_window", gui->top_bar_rect);
    const morvane_profile_t* profile = settings_v3_get_current_profile(gui->settings);
    const morvane_profile_settings_t* ps = &profile->settings;
    // While setup hides the state, the level line and the key bars are left out but the label is
    // still drawn.
    bool hides = gui_setup_hides_state(gui->gui_view, gui->first_time_setup_step);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImVec2 origin = ImGui::GetWindowPos();
    const ImGuiStyle& style = ImGui::GetStyle();

    // The level line's width and colour come from the current level and state, with the theme's
    // histogram colour as the default.
    gui_level_line line = gui_level_line_for(gui->current_value, gui->is_muted, gui->aggregate_state, hides,
                                             gui->top_bar_rect.z, from4(style.Colors[ImGuiCol_PlotHistogram]));
    if (line.draw) {
        // Over the window's border, which would hide its top pixel row.
        draw->PushClipRect(origin, ImVec2(origin.x + gui->top_bar_rect.z, origin.y + gui->top_bar_rect.w));
        draw->AddRectFilled(origin, ImVec2(origin.x + line.width, origin.y + GUI_LEVEL_LINE_HEIGHT), col(line.colour));
        draw->PopClipRect();
    }

    // A negative device_index turns into a huge size_t and fails the bound check, so it shows the
    // same text as an index past the list.
    const char* device = size_t(gui->device_index) < gui->devices.size()
                             ? gui->devices[size_t(gui->device_index)].name.c_str()
                             : tr(42);  // "NONE" while no row is chosen
    std::string label = gui_top_label(profile->name, uint32_t(ps->activation_mode), device);
    ImVec2 row = ImGui::GetCursorScreenPos();
    float row_right = origin.x + gui->top_bar_rect.z - style.WindowPadding.x;
    // The label colour follows mute and aggregate state, falling back to the theme's text colour.
    gui_rgba label_colour = gui_top_label_colour(gui->is_muted, gui->aggregate_state, from4(style.Colors[ImGuiCol_Text]));
    ImGui::PushStyleColor(ImGuiCol_Text, col4(label_colour));
    // Centres the text vertically in the row: a 24 px row and a 16 px font move it down by 4 px.
    ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + (GUI_TOP_BAR_ROW_HEIGHT - ImGui::GetFontSize()) / 2));
    ImGui::TextUnformatted(label.c_str());
    ImGui::PopStyleColor();

    if (!hides) {
        size_t left_out = 0;
        // Returns the keys that fit and reports in left_out how many bound keys were left out.
        std::vector<const morvane_key_t*> keys = gui_top_bar_keys(ps, &left_out);
        // The warning is logged only on the frame the list first overflows; top_bar_keys_clamped
        // remembers it until the keys fit again.
        if (left_out > 0 && !gui->top_bar_keys_clamped) {
            w_log_printf(W_LOG_POS_FMT "WARN: %zu bound push-to-talk keys are not shown in the top bar (at most %zu)\n",
                         W_LOG_POS, left_out, GUI_MAX_TOP_BAR_KEYS);
        }
        gui->top_bar_keys_clamped = left_out > 0;
        float offset = style.ItemSpacing.x;
        // Walks from the last key to the first, placing each one further left of row_right; with
        // row_right 400, spacing 8 and width 60 the first rect starts at 333, the next at 265.
        for (size_t i = keys.size(); i-- > 0;) {
            char text[128];
            hotkey_v3_to_string(text, sizeof text, &keys[i]->variant.key_push_to_talk.key);
            ImVec2 ts = ImGui::CalcTextSize(text);
            float w = gui_top_bar_key_width(ts.x);
            ImVec4 rect(row_right - offset - w + 1, row.y, w, GUI_TOP_BAR_ROW_HEIGHT);
            // A key without a drawn state bar is skipped entirely, and offset does not grow, so it
            // leaves no gap.
            if (!gui_render_ptt_state_bar(gui, keys[i], rect, 1.0f)) continue;
            // Centres the key's text inside its bar rectangle.
            draw->AddText(ImVec2(rect.x + (w - ts.x) / 2, rect.y + (rect.w - ts.y) / 2),
                          ImGui::GetColorU32(ImGuiCol_Text), text);
            offset += w + style.ItemSpacing.x;
        }
    }
    ImGui::End();
}

// ---- Footer ------------------------------------------------------------------------------------

void draw_footer(gui_state* gui, const std::vector<float>& heights) {
    // Zero padding with a vertical spacing between rows lets the grey band background show as
    // separators between the row children.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, GUI_FOOTER_ROW_SPACING));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(77 / 255.0f, 77 / 255.0f, 77 / 255.0f, 1));
    begin_band("bottom_window", gui->footer_rect, ImGuiWindowFlags_NoScrollWithMouse);
    // Popped right after Begin, which has already taken the band's background colour; the two
    // style variables are popped only after End.
    ImGui::PopStyleColor();
    // Row children get the default window background and group padding on every side.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, gui->default_style.Colors[ImGuiCol_WindowBg]);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(GUI_GROUP_PADDING, GUI_GROUP_PADDING));
    for (size_t j = 0; j < gui->footer_rows.size(); ++j) {
        char name[40];
        // Each row child needs its own id, so the index is part of the name.
        snprintf(name, sizeof name, "bottom_window_%zu", j);
        // Child height is the measured text height plus padding above and below.
        ImGui::BeginChild(name, ImVec2(gui->footer_rect.z, heights[j] + 2 * GUI_GROUP_PADDING), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
        // Restores the default item spacing inside a row, since the band itself set horizontal
        // spacing to 0.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, gui->default_style.ItemSpacing);
        draw_row(gui, gui->footer_rows[j], heights[j]);
        ImGui::PopStyleVar();
        ImGui::EndChild();
    }
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    ImGui::End();
    ImGui::PopStyleVar(2);
}

// ---- Screens -----------------------------------------------------------------------------------

void draw_boot_screen(gui_state* gui) {
    // Places the text a little above the vertical middle and centres it horizontally by its
    // measured width.
    begin_band("boot", gui->window_bounds);
    float h = gui->window_bounds.w;
    imgui_impl_spacer(h / 2 - 30);
    const char* text = tr(0);
    float w = ImGui::CalcTextSize(text).x;
    ImGui::SetCursorPosX((gui->window_bounds.z - w) / 2);
    ImGui::TextUnformatted(text);
    ImGui::End();
}

// Titles use the 32 px font and wrap at the window's right edge.
void title(gui_state* gui, const char* text) {
    ImGui::PushFont(gui->font_32);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
}

// Resets the success tick and updater state before asking main to restart, so the update window
// leaves the success state and the countdown cannot fire the request again on the next frame.
void restart(gui_state* gui) {
    gui->update_success_tick = 0;
    gui->updater_state = MORVANE_UPDATER_STATE_IDLE;
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_REQUEST_RESTART_TAG;
    m.message.request_restart.as_admin = false;
    ipc_write_external(gui, &m);
}

// Shows one of three updater states; the title, status text and buttons differ per state.
void draw_update_window(gui_state* gui) {
    begin_band("update", gui->window_bounds);
    auto status_text = [&] {
        if (gui->updater_text.empty()) return;
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(gui->updater_text.c_str());
    };
    switch (gui->updater_state) {
        case MORVANE_UPDATER_STATE_UPDATING:
            title(gui, tr(159));
            status_text();
            // The percent is capped at 100 so the bar never overfills: 130 shows as a full bar.
            ImGui::ProgressBar(float(std::min(gui->updater_percent, 100u)) / 100.0f, ImVec2(-1, 0), "");
            break;
        case MORVANE_UPDATER_STATE_UPDATE_FAILED:
            title(gui, tr(160));
            status_text();
            // Dismissing only returns the updater state to idle, which closes this window.
            if (ImGui::Button(tr(177), ImVec2(75, 30))) gui->updater_state = MORVANE_UPDATER_STATE_IDLE;
            if (update_offer_shown(gui)) {
                ImGui::SameLine();
                // The empty item between two SameLine calls adds an extra spacing gap before the
                // text.
                ImGui::Dummy(ImVec2(0, 0));
                ImGui::SameLine();
                ImGui::AlignTextToFramePadding();
                ImGui::TextUnformatted(tr(182));
                ImGui::SameLine();
                if (ImGui::Button(tr(161), ImVec2(150, 30))) {
                    gui->updater_state = MORVANE_UPDATER_STATE_IDLE;
                    gui_open_url(gui, "/download/", "Morvane_app_update_failed");
                }
            }
            break;
        case MORVANE_UPDATER_STATE_UPDATE_SUCCESS: {
            title(gui, tr(162));
            // An empty countdown prints nothing; the restart runs on a click or as soon as the
            // success tick's delay has passed.
            std::string countdown = gui_restart_countdown_text(gui->update_success_tick, gui->now);
            if (!countdown.empty()) ImGui::TextUnformatted(countdown.c_str());
            bool clicked = ImGui::Button(tr(163), ImVec2(150, 30));
            if (clicked || gui_restart_due(gui->update_success_tick, gui->now)) restart(gui);
            break;
        }
        default: break;  // no other state brings this window up
    }
    ImGui::End();
}

// ---- Modals ------------------------------------------------------------------------------------

const char* const k_modal_names[] = {"", "modal_keybind", "modal_confirm_delete", "modal_sfx"};

// A pivot of 0.5 puts the window's centre on the centre of window_bounds, and ImGuiCond_Always
// re-centres it every frame after a resize.
void center_next(gui_state* gui, ImVec2 size) {
    const ImVec4& b = gui->window_bounds;
    ImGui::SetNextWindowPos(ImVec2(b.x + b.z / 2, b.y + b.w / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(size);
}

// ImGui hashes only the part after "###", so the visible title (translated, or holding a sound
// label) can change without changing the popup's identity; the popup is reopened each frame while
// wanted, and the caller must call EndPopup only when this returns true.
bool begin_modal(gui_state* gui, uint32_t which, const char* title_text, ImVec2 size, bool* open, ImGuiWindowFlags flags) {
    char id[512];
    snprintf(id, sizeof id, "%s###%s", title_text, k_modal_names[which]);
    if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    center_next(gui, size);
    // Pushed only around BeginPopupModal so the popup background is opaque without affecting
    // anything else.
    ImGui::PushStyleColor(ImGuiCol_PopupBg, gui->default_style.Colors[ImGuiCol_WindowBg]);  // opaque
    bool shown = ImGui::BeginPopupModal(id, open, flags | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleColor();
    return shown;
}

// No open flag is passed, so this modal has no close button; it ends through the key capture or
// the cancel button.
void draw_keybind_modal(gui_state* gui) {
    const ImVec4& b = gui->window_bounds;
    ImVec2 size(b.z - 100, b.w - 100);
    if (!begin_modal(gui, GUI_MODAL_KEYBIND, "", size, nullptr, ImGuiWindowFlags_NoTitleBar)) return;
    // Pushes the roughly 100 px of content down to the vertical middle of the modal.
    imgui_impl_spacer((size.y - 100) / 2);
    float row_w = ImGui::GetContentRegionAvail().x;
    // Side margin that centres the 137 px label and 200 px combo: with row_w 500 and spacing 8 it
    // is 73.5 px.
    float side = (row_w - 137 - 200 - 2 * ImGui::GetStyle().ItemSpacing.x) / 2;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(side, 0.0f));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr(207));
    ImGui::SameLine(ImGui::GetCursorPosX() + std::max(side, 0.0f) + 137);
    ImGui::SetNextItemWidth(200);
    // Slot 0 is a placeholder; it is filled with a translated text when the shown list is built.
    static const char* const items[GUI_SPECIAL_KEY_ITEMS] = {nullptr, "F13", "F14", "F15", "F16", "F17", "F18",
                                                            "F19",   "F20", "F21", "F22", "F23", "F24"};
    const char* shown[GUI_SPECIAL_KEY_ITEMS];
    for (int i = 0; i < GUI_SPECIAL_KEY_ITEMS; ++i) shown[i] = i == 0 ? tr(208) : items[i];
    // choice starts at 0 every frame, so the combo always shows the placeholder and any pick reads
    // as a new one.
    int choice = 0;
    // A pick counts only while capture is active; a zero key code is ignored, and capture ends
    // only when the hotkey accepted the key.
    if (ImGui::Combo("##special_key", &choice, shown, GUI_SPECIAL_KEY_ITEMS) && gui->is_keybind_active) {
        uint32_t vk = gui_special_key_vk(choice);
        if (vk && gui_keybind_take_special(&gui->keybind_hotkey, vk)) keybind_end(gui);
    }
    imgui_impl_spacer(25);
    ImGui::SetCursorPosX((row_w - 100) / 2 + ImGui::GetStyle().WindowPadding.x);
    // Cancel acts only while capture is still active.
    if (ImGui::Button(tr(176), ImVec2(100, 25)) && gui->is_keybind_active) keybind_cancel(gui);
    ImGui::EndPopup();
}

// The validity check also clears the request when the index no longer names a profile, such as
// after the list shrank.
void draw_delete_modal(gui_state* gui) {
    if (!gui_delete_confirmation_valid(gui)) return;
    int32_t index = gui->show_profile_delete_confirmation_index;
    bool open = true;
    // open turns false when the title bar's close button is used, which dismisses without
    // deleting.
    if (!begin_modal(gui, GUI_MODAL_DELETE_PROFILE, tr(220), ImVec2(450, 150), &open, 0)) {
        if (!open) gui->show_profile_delete_confirmation = false;
        return;
    }
    wrapped_text(tr(221), from4(ImGui::GetStyle().Colors[ImGuiCol_Text]));
    imgui_impl_spacer(8);
    wrapped_text(gui->settings->profiles[index].name, from4(ImGui::GetStyle().Colors[ImGuiCol_Text]));
    imgui_impl_spacer(8);
    float half = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) / 2;
    // Nothing is deleted here; the request is recorded in profile_delete_pending and
    // profile_delete_index.
    if (ImGui::Button(tr(222), ImVec2(half, 30))) {
        gui->profile_delete_pending = true;
        gui->profile_delete_index = uint64_t(index);
        open = false;
    }
    ImGui::SameLine();
    if (ImGui::Button(tr(223), ImVec2(half, 30))) open = false;
    if (!open) {
        gui->show_profile_delete_confirmation = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Clearing open makes gui_modal_choose stop picking this modal on the next frame.
void close_sound_modal(gui_state* gui) {
    gui->sound_modal.open = false;
    gui->sound_modal.label.clear();
}

// The chosen file, handed from the dialog's thread to the window thread.
struct chosen_sound {
    // A copy of the profile's id, not a pointer, so the profile is looked up again after the
    // settings copy may have been replaced.
    uint8_t profile_id[16];
    uint32_t slot;
    std::string path;
};

// Runs on the window thread; the unique_ptr frees the record on every return, and the file is
// dropped when there is no settings copy or the profile or slot no longer resolves.
void apply_chosen_sound(void* p) {
    std::unique_ptr<chosen_sound> c(static_cast<chosen_sound*>(p));
    gui_state* gui = gui_self();
    if (!gui || !gui->settings) return;
    int64_t index = gui_profile_index(gui->settings, c->profile_id);
    morvane_sound_t* sound =
        index < 0 ? nullptr : gui_profile_sound(&gui->settings->profiles[index].settings, c->slot, nullptr, nullptr);
    if (!sound) return;  // the profile went away while the dialog was open
    w_log_printf(W_LOG_POS_FMT "sound selected\n", W_LOG_POS);
    w_log_printf(W_LOG_POS_FMT "label %s\n", W_LOG_POS, gui->sound_modal.label.c_str());
    w_log_printf(W_LOG_POS_FMT "file %s\n", W_LOG_POS, c->path.c_str());
    xfree(sound->file);
    sound->file = xstrdup(c->path.c_str());
    gui_send_settings(gui);
}

// Runs on the dialog's thread and touches no window state: it only stores the path and posts the
// record, freeing it on cancel or when the post fails.
void on_sound_chosen(void* ctx, bool ok, const char* path) {
    auto* c = static_cast<chosen_sound*>(ctx);
    if (!ok) {
        delete c;
        return;
    }
    c->path = path;
    if (!gui_post(apply_chosen_sound, c)) delete c;
}

// Resolves the sound again each frame from the stored profile id and slot, so it follows replaced
// settings.
void draw_sound_modal(gui_state* gui) {
    gui_sound_modal& sm = gui->sound_modal;
    morvane_sound_t* sound = gui_sound_modal_sound(gui);
    if (!sound) {  // its profile is gone
        close_sound_modal(gui);
        return;
    }
    char title_text[256];
    snprintf(title_text, sizeof title_text, tr(210), sm.label.c_str());
    bool open = true;
    bool shown = begin_modal(gui, GUI_MODAL_SOUND, title_text, ImVec2(gui->window_bounds.z - 100, 140), &open, 0);
    // When the close button is refused by the open-tick guard, the modal stays open and
    // begin_modal reopens the popup next frame.
    if (!open) {
        if (gui_sound_modal_may_close(gui->now, sm.open_tick)) close_sound_modal(gui);
        return;
    }
    if (!shown) return;
    bool close = false;
    float label_w = 55, value_x = ImGui::GetCursorPosX() + label_w;
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr(196));
    ImGui::SameLine(value_x);
    // Shows the chosen file, or else one of two texts depending on whether the slot has a built-in
    // sound.
    const char* file = sound->file && *sound->file ? sound->file : (sm.has_builtin ? tr(186) : tr(184));
    ImGui::TextUnformatted(file);

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr(211));
    ImGui::SameLine(value_x);
    bool in_db = gui->options.sfx_volume_in_db;
    // The slider works in its own units, converted to and from the stored volume; AlwaysClamp
    // keeps it in 0 to max, and every change sends the whole settings copy.
    float max = float(gui_volume_slider_max(in_db));
    float value = float(gui_volume_to_slider(sound->volume, in_db));
    ImGui::SetNextItemWidth(-1);
    if (ImGui::SliderFloat("##volume", &value, 0.0f, max, "", ImGuiSliderFlags_AlwaysClamp)) {
        sound->volume = gui_volume_from_slider(value, in_db);
        gui_send_settings(gui);
    }

    // Five equal buttons with four gaps; the fourth place is an empty dummy.
    float w = (ImGui::GetContentRegionAvail().x - 4 * ImGui::GetStyle().ItemSpacing.x) / 5;
    if (ImGui::Button(tr(197), ImVec2(w, 30))) {
        // The dialog owns the record from here; if it cannot open, the record is freed at once.
        auto* c = new chosen_sound{{}, sm.slot, {}};
        memcpy(c->profile_id, sm.profile_id, 16);
        if (!file_dialog_open_audio(2048, on_sound_chosen, c)) delete c;
    }
    ImGui::SameLine();
    // Resetting clears the chosen file and sets the volume back to 0.5.
    if (ImGui::Button(tr(187), ImVec2(w, 30))) {
        xfree(sound->file);
        sound->file = nullptr;
        sound->volume = 0.5;
        gui_send_settings(gui);
    }
    ImGui::SameLine();
    if (ImGui::Button(tr(183), ImVec2(w, 30))) {
        // Asks main to play the sound at this modal's slot index.
        morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
        m.which_message = MORVANE_IPC_MESSAGE_REQUEST_PLAY_SOUND_TAG;
        m.message.request_play_sound.sound_index = sm.slot;
        ipc_write_external(gui, &m);
    }
    ImGui::SameLine();
    ImGui::Dummy(ImVec2(w, 30));
    ImGui::SameLine();
    // Closing is subject to the same open-tick guard as the title bar's close button.
    if (ImGui::Button(tr(188), ImVec2(w, 30)) && gui_sound_modal_may_close(gui->now, sm.open_tick)) close = true;
    if (close) {
        close_sound_modal(gui);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void draw_modal(gui_state* gui) {
    // At most one modal is drawn per frame, picked from capture state, the delete request and the
    // sound modal flag.
    gui_modal modal = gui_modal_choose(gui->is_keybind_active, gui->now, gui->keybind_end_tick,
                                       gui->show_profile_delete_confirmation, gui->sound_modal.open);
    // A modal that ended outside its own buttons (a released key, a replaced settings copy)
    // gives up its popup, so that it no longer holds the input.
    static uint32_t last = GUI_MODAL_NONE;
    // last lives across frames; when the chosen modal changes, every open popup is closed, not
    // only the modal's own.
    if (modal != last && ImGui::GetCurrentContext()->OpenPopupStack.Size > 0) ImGui::ClosePopupToLevel(0, true);
    last = modal;
    switch (modal) {
        case GUI_MODAL_KEYBIND: draw_keybind_modal(gui); break;
        case GUI_MODAL_DELETE_PROFILE: draw_delete_modal(gui); break;
        case GUI_MODAL_SOUND: draw_sound_modal(gui); break;
        default: break;
    }
}

// Example: bounds height 600, top bar 40 and footer 100 give a 460 px body; a footer taller than
// the window clamps the body to 0.
void draw_normal_screen(gui_state* gui) {
    const ImGuiStyle& style = ImGui::GetStyle();
    std::vector<float> heights;
    for (const gui_footer_row& row : gui->footer_rows) heights.push_back(row_height(gui, row));
    float top = gui_top_bar_height(style.WindowPadding.y);
    float footer = gui_footer_height(heights, GUI_GROUP_PADDING);
    const ImVec4& b = gui->window_bounds;
    float body = std::max(b.w - top - footer, 0.0f);
    gui->top_bar_rect = ImVec4(0, 0, b.z, top);
    gui->body_rect = ImVec4(0, top, b.z, body);
    gui->footer_rect = ImVec4(0, top + body, b.z, footer);
    draw_top_bar(gui);
    gui_render_main_window(gui);
    if (!gui->footer_rows.empty()) draw_footer(gui, heights);
    draw_modal(gui);
}

}  // namespace

// Footer rows are rebuilt before any screen, and is_text_edit_active is cleared first so it
// reflects only this frame's keyboard focus.
void gui_render_frame(gui_state* gui) {
    if (!gui->settings) return;
    build_footer_rows(gui);
    gui->is_text_edit_active = false;
    switch (gui->ui_state) {
        case GUI_UI_STATE_STARTING: draw_boot_screen(gui); break;
        case GUI_UI_STATE_UPDATE: draw_update_window(gui); break;
        default: draw_normal_screen(gui); break;
    }
    // Every edit box of the views counts: the engine pauses while one has the keyboard.
    if (ImGui::GetIO().WantTextInput) gui->is_text_edit_active = true;
}

// Finds the key's group in the current profile and returns false when it has none or the group
// index is past key_group_states; a thickness above 0.9 adds an outline, and the fill covers the
// bar's fraction, so 0.25 of a 60 px rect fills 15 px.
bool gui_render_ptt_state_bar(gui_state* gui, const morvane_key_t* key, ImVec4 rect, float thickness) {
    const morvane_profile_settings_t* ps = current_ps(gui);
    int64_t i = morvane_key_key_group_index(ps, key);
    if (i < 0 || size_t(i) >= gui->key_group_states.size()) return false;
    gui_ptt_bar bar = gui_ptt_state_bar_for(gui->key_group_states[size_t(i)], gui->toggle_mute_states[size_t(i)] != 0,
                                            gui->now, gui->key_group_state_change_ticks[size_t(i)], ps->release_delay_ms,
                                            ps->activation_window_ms);
    if (!bar.draw) return false;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImVec2 a(rect.x, rect.y), z(rect.x + rect.z, rect.y + rect.w);
    if (thickness > 0.9f) draw->AddRect(a, z, col(bar.colour), 0.0f, 0, thickness);
    if (bar.fraction > 0) draw->AddRectFilled(a, ImVec2(rect.x + rect.z * bar.fraction, z.y), col(bar.colour));
    return true;
}

// Besides answering, clears the delete request whenever it is not valid, so a stale request ends
// on its own.
bool gui_delete_confirmation_valid(gui_state* gui) {
    int32_t index = gui->show_profile_delete_confirmation_index;
    if (gui->show_profile_delete_confirmation && gui->settings && index >= 0 &&
        pb_size_t(index) < gui->settings->profiles_count) {
        return true;
    }
    gui->show_profile_delete_confirmation = false;
    return false;
}

// Returns null when the modal is closed, there are no settings, or the profile or slot no longer
// resolves.
morvane_sound_t* gui_sound_modal_sound(gui_state* gui) {
    if (!gui->sound_modal.open || !gui->settings) return nullptr;
    int64_t index = gui_profile_index(gui->settings, gui->sound_modal.profile_id);
    if (index < 0) return nullptr;
    return gui_profile_sound(&gui->settings->profiles[index].settings, gui->sound_modal.slot, nullptr, nullptr);
}

// Opens only when the slot resolves to a sound in the current profile; it stores the profile's id
// rather than its index, takes a null label as empty, and records open_tick for the close guard.
void gui_open_sound_modal(gui_state* gui, uint32_t slot, const char* label) {
    if (!gui->settings) return;
    bool builtin = false;
    morvane_profile_t* profile = settings_v3_get_current_profile(gui->settings);
    if (!gui_profile_sound(&profile->settings, slot, nullptr, &builtin)) return;
    gui->sound_modal.open = true;
    memcpy(gui->sound_modal.profile_id, profile->id, 16);
    gui->sound_modal.slot = slot;
    gui->sound_modal.has_builtin = builtin;
    gui->sound_modal.label = label ? label : "";
    gui->sound_modal.open_tick = gui->now;
}
