/*
 * Draws the four-step first-time setup and moves it along: choose a microphone, pick one of the
 * gui_fts_choices cards, bind the key that choice needs, then try it. gui_first_time_setup picks
 * the step from gui->first_time_setup_step. The gui_fts_* functions are the transitions: each sets
 * the step, logs it and pushes a stats event through push_stats, which gui_fts_set_stats can
 * replace. first_time_setup_key finds or adds the key in the current profile, and the choice's
 * activation mode is written and sent only when that key is confirmed.
 */
#include "ui/first_time_setup.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>

#include "core/xmalloc.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/stats.h"
#include "foundation/translations.h"
#include "foundation/w_log.h"
#include "ui/gui.h"
#include "ui/gui_keybind.h"
#include "ui/gui_rules.h"
#include "ui/render/imgui_impl.h"
#include "ui/view_hotkeys.h"
#include "ui/view_overlay.h"
#include "ui/view_widgets.h"
#include "ui/views.h"

// Each row holds the card's title and description text ids, the activation mode applied at the
// end, the key variant to bind, and the bind step's title and text ids. Rows 0 and 3 both bind
// push-to-talk with the same bind texts and differ only in mode.
const gui_fts_choice gui_fts_choices[GUI_FTS_CHOICES] = {
    {270, 271, MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT, MORVANE_KEY_KEY_PUSH_TO_TALK_TAG, 280, 281},
    {272, 273, MORVANE_ACTIVATION_MODE_MANUAL, MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG, 282, 283},
    {274, 275, MORVANE_ACTIVATION_MODE_MANUAL, MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG, 284, 285},
    {276, 277, MORVANE_ACTIVATION_MODE_AUTOMATIC, MORVANE_KEY_KEY_PUSH_TO_TALK_TAG, 280, 281},
};

namespace {

// gui_fts_set_stats replaces this; passing null brings back stats_push_event_kind.
void (*push_stats)(pb_size_t kind) = stats_push_event_kind;

// Looked up anew on each call, so it always gives the profile that is current at that moment.
morvane_profile_settings_t& current_ps(gui_state* gui) {
    return settings_v3_get_current_profile(gui->settings)->settings;
}

const gui_fts_choice& chosen(const gui_state* gui) {
    // first_time_setup_choice indexes gui_fts_choices, so a value of GUI_FTS_CHOICES or more is
    // reported through w_assert_msg.
    if (gui->first_time_setup_choice >= GUI_FTS_CHOICES) w_assert_msg("invalid first time setup choice");
    return gui_fts_choices[gui->first_time_setup_choice];
}

void spacer(float h) { imgui_impl_spacer(h); }

void device_combo(gui_state* gui) {
    std::vector<std::string> names;
    for (const gui_device_entry& e : gui->devices) names.push_back(e.name);
    // An index outside the list (for example -1) shows tr(42) in place of a device name.
    bool has = gui->device_index >= 0 && size_t(gui->device_index) < names.size();
    int pick = gui_combo("##fts_device", has ? names[size_t(gui->device_index)].c_str() : tr(42), names,
                         gui->device_index, 20);
    // Only picking a different entry changes the capture device.
    if (pick < 0 || pick == gui->device_index) return;
    gui_select_capture_device(gui, pick);
}

void step_mic(gui_state* gui) {
    gui_wrapped_text(tr(261));
    spacer(4);
    // Index 0 counts as no selection here; only a later entry does.
    bool selected = gui->device_index > 0;
    // With one entry or none there is nothing to choose from, so a red warning takes the place of
    // the combo.
    if (gui->devices.size() > 1) {
        gui_wrapped_text(tr(selected && gui->default_device_selected ? 263 : 264));
        spacer(8);
        ImGui::TextUnformatted(tr(41));
        device_combo(gui);
        spacer(8);
    } else {
        gui_wrapped_text(tr(262), GUI_RED);
        spacer(8);
    }
    // Read again because device_combo may have changed the device this frame.
    selected = gui->device_index > 0;
    if (selected) {
        gui_render_current_value_label_and_bar(gui);
        gui_wrapped_text(tr(265));
        if (ImGui::Button(tr(266))) gui_fts_mic_confirmed(gui);
    } else {
        // Either button confirms and moves to step 1. Without a device, a yellow warning follows
        // the button.
        if (ImGui::Button(tr(267))) gui_fts_mic_confirmed(gui);
        gui_wrapped_text(tr(268), GUI_YELLOW);
    }
}

void step_choose(gui_state* gui) {
    gui_wrapped_text(tr(269));
    const ImGuiStyle& style = ImGui::GetStyle();
    // Each card's height is measured before it is drawn: wrapped title plus description at the
    // inner width (available width less 24 for 12 pixels of padding on each side), plus item
    // spacing, plus 24 for top and bottom padding.
    for (uint32_t i = 0; i < GUI_FTS_CHOICES; ++i) {
        spacer(8);
        const gui_fts_choice& c = gui_fts_choices[i];
        float inner = ImGui::GetContentRegionAvail().x - 24;
        float height = ImGui::CalcTextSize(tr(c.title), nullptr, false, inner).y +
                       ImGui::CalcTextSize(tr(c.description), nullptr, false, inner).y + style.ItemSpacing.y + 24;
        char name[64];
        // Each card gets its own child id, so the cards do not share state.
        snprintf(name, sizeof name, "first_time_setup_activation_mode_select_%u", i);
        ImVec2 top = ImGui::GetCursorScreenPos();
        ImVec2 size(ImGui::GetContentRegionAvail().x, height);
        // Hover is tested on the rectangle before the child is drawn, so the background can follow
        // the mouse in the same frame.
        bool hovered = ImGui::IsMouseHoveringRect(top, ImVec2(top.x + size.x, top.y + size.y));
        ImGui::PushStyleColor(ImGuiCol_ChildBg, style.Colors[hovered ? ImGuiCol_ButtonHovered : ImGuiCol_FrameBg]);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
        ImGui::BeginChild(name, size, true, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
        gui_wrapped_text(tr(c.title), GUI_WHITE);
        gui_wrapped_text(tr(c.description));
        ImGui::EndChild();
        ImGui::PopStyleVar();
        ImGui::PopStyleColor();
        // A left click anywhere on a card chooses it and moves to step 2.
        if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) gui_fts_choose(gui, i);
    }
    spacer(8);
    gui_wrapped_text(tr(278));
}

void step_bind(gui_state* gui) {
    const gui_fts_choice& c = chosen(gui);
    gui_wrapped_text(tr(c.pick_title));
    gui_wrapped_text(tr(c.pick_text));
    morvane_profile_settings_t& ps = current_ps(gui);
    // Finds or adds the key of the chosen variant, so the button always has a key to bind.
    morvane_key_t* key = first_time_setup_key(gui, c.variant);
    const morvane_hotkey_t* hotkey = morvane_key_get_hotkey(key);
    char text[256], id[300];
    hotkey_v3_to_string(text, sizeof text, hotkey);
    snprintf(id, sizeof id, "%s##fts_bind", text);
    // The label shows the current binding, and "##fts_bind" gives the button an id that stays the
    // same as the label changes. keybind_begin gets the key's index in ps.keys.
    if (ImGui::Button(id, ImVec2(-1, 30))) keybind_begin(gui, uint64_t(key - ps.keys));
    // The confirm text and button appear only once something is bound.
    if (!gui_fts_bound(hotkey)) return;
    spacer(8);
    gui_wrapped_text(tr(286));
    if (ImGui::Button(tr(287))) gui_fts_key_confirmed(gui);
}

void step_try(gui_state* gui) {
    gui_wrapped_text("Try it out");
    morvane_profile_settings_t& ps = current_ps(gui);
    gui_wrapped_text(gui_fts_try_text(gui->first_time_setup_choice, &ps).c_str());
    // Text ids for the follow-up line, one per choice. 0 (choice 3, automatic) shows the meter and
    // markers instead.
    static const int k_second[GUI_FTS_CHOICES] = {289, 291, 293, 0};
    if (k_second[gui->first_time_setup_choice]) {
        gui_wrapped_text(tr(k_second[gui->first_time_setup_choice]));
        gui_render_current_value_label_and_bar(gui);
    } else {  // the Audio view's meter and markers: green when speaking, red otherwise
        spacer(8);
        gui_level_meter(gui);
        gui_threshold_markers(gui);
    }
    spacer(8);
    if (ImGui::Button(tr(295))) gui_fts_finish(gui);
}

}  // namespace

void gui_first_time_setup(gui_state* gui) {
    char heading[64];
    // Steps count from 0 but are shown from 1: step 2 reads "Step 3 of 4".
    snprintf(heading, sizeof heading, "First Time Setup (Step %u of 4)", gui->first_time_setup_step + 1);
    gui_view_title(gui, heading);
    spacer(8);
    switch (gui->first_time_setup_step) {
        case 0: step_mic(gui); break;
        case 1: step_choose(gui); break;
        case 2: step_bind(gui); break;
        case 3: step_try(gui); break;
        default: w_assert_msg("invalid first time setup step");
    }
    // Steps 1 and 3 end with an extra note.
    if (gui->first_time_setup_step == 1 || gui->first_time_setup_step == 3) {
        spacer(8);
        gui_wrapped_text(tr(gui->first_time_setup_step == 1 ? 279 : 296));
    }
}

morvane_key_t* first_time_setup_key(gui_state* gui, pb_size_t variant) {
    morvane_profile_settings_t* ps = &current_ps(gui);
    // Accepts PUSH_TO_MUTE_GLOBAL through EXTRA_TRIGGER, except the variants strictly between
    // PUSH_TO_MUTE_GLOBAL and TOGGLE_MUTE_GLOBAL.
    if (variant < MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG || variant > MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG ||
        (variant > MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG && variant < MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG)) {
        w_assert_msg("invalid key variant %u", unsigned(variant));
    }
    // A key of this variant that already exists is reused, so coming back to this step adds no
    // second key.
    if (morvane_key_t* found = morvane_keys_find_variant(ps, variant)) return found;
    morvane_key_t key = MORVANE_KEY_INIT_ZERO;
    if (variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) {
        // A push-to-talk key is built by morvane_key_group_new; other variants get only their tag
        // set.
        morvane_key_group_new(&key, ps);
    } else {
        key.which_variant = variant;  // an empty binding
    }
    gui_add_key(gui, ps, &key);
    // Relies on gui_add_key appending to the end of ps->keys; the check below tests that.
    morvane_key_t* latest_key = &ps->keys[ps->keys_count - 1];
    if (latest_key->which_variant != variant) w_assert_msg("latest_key->which_variant == variant");
    return latest_key;
}

bool gui_fts_bound(const morvane_hotkey_t* hotkey) {
    // A keyboard key, a joystick button or a POV is each enough.
    return hotkey->keys_count > 0 || hotkey->joy_buttons_count > 0 || hotkey->joy_povs_count > 0;
}

std::string gui_fts_try_text(uint32_t choice, morvane_profile_settings_t* ps) {
    static const int k_text[GUI_FTS_CHOICES] = {288, 290, 292, 294};
    // Out-of-range choices give an empty string.
    if (choice >= GUI_FTS_CHOICES) return "";
    // Choice 3's text names no key.
    if (choice == 3) return tr(k_text[3]);
    // Kept when the profile has no key of this variant.
    char key_text[256] = "<Not Bound>";
    if (const morvane_key_t* key = morvane_keys_find_variant(ps, gui_fts_choices[choice].variant)) {
        hotkey_v3_to_string(key_text, sizeof key_text, morvane_key_get_hotkey(key));
    }
    char full[512], text[128];
    // The translated text is the format, with the key name as its argument. The result is then
    // fitted into 128 bytes by gui_text_to_box.
    snprintf(full, sizeof full, tr(k_text[choice]), key_text);
    gui_text_to_box(text, sizeof text, full);
    return text;
}

void gui_fts_mic_confirmed(gui_state* gui) {
    gui->first_time_setup_step = 1;
    w_log_printf(W_LOG_POS_FMT "first time setup: step 1 (microphone %d)\n", W_LOG_POS, gui->device_index);
    push_stats(MORVANE_STATS_EVENT_FIRST_TIME_SETUP_MIC_CONFIRMED_TAG);
}

void gui_fts_choose(gui_state* gui, uint32_t choice) {
    if (choice >= GUI_FTS_CHOICES) return;
    gui->first_time_setup_choice = choice;
    gui->first_time_setup_step = 2;
    w_log_printf(W_LOG_POS_FMT "first time setup: step 2 (%s)\n", W_LOG_POS, tr(gui_fts_choices[choice].title));
    push_stats(MORVANE_STATS_EVENT_FIRST_TIME_SETUP_MODE_CHOSEN_TAG);
}

void gui_fts_key_confirmed(gui_state* gui) {
    gui->first_time_setup_step = 3;
    w_log_printf(W_LOG_POS_FMT "first time setup: step 3\n", W_LOG_POS);
    push_stats(MORVANE_STATS_EVENT_FIRST_TIME_SETUP_KEY_CONFIRMED_TAG);
    // The chosen activation mode reaches the profile only here, and is then sent.
    current_ps(gui).activation_mode = chosen(gui).mode;
    gui_send_settings(gui);
}

void gui_fts_finish(gui_state* gui) {
    // Returns to the view saved in first_time_setup_return_view. The step goes back to 0, so a
    // later run starts at the microphone.
    gui->gui_view = gui->first_time_setup_return_view;
    gui->first_time_setup_step = 0;
    w_log_printf(W_LOG_POS_FMT "first time setup: finished\n", W_LOG_POS);
    push_stats(MORVANE_STATS_EVENT_FIRST_TIME_SETUP_FINISHED_TAG);
}

void gui_fts_set_stats(void (*push)(pb_size_t kind)) { push_stats = push ? push : stats_push_event_kind; }
