// The views' text boxes over stored values, drawn headless against a fake main: an edit given up
// with Escape stores and sends nothing and the box shows the stored value again; an edit that
// loses the focus is committed. And the Mic Inactivity Alert's sound row, which is the Sound
// Effects view's own (its "Play" plays slot 15).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/xmalloc.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "tests/support/gui_headless.h"
#include "tests/support/settings_records.h"
#include "ui/render/imgui_impl.h"
#include "ui/view_afk.h"
#include "ui/view_overlay.h"
#include "ui/views.h"

namespace {

constexpr uint32_t VK_ESCAPE = 0x1B;

class TextBoxes : public gui_headless {
protected:
    void SetUp() override {
        gui_headless::SetUp();
        imgui_impl_init_io();  // the window's key map
    }
    void TearDown() override {
        imgui_impl_free_events();
        gui_headless::TearDown();
    }
    // Typed characters reach the focused box in the next frame.
    void type(const std::function<void(gui_state*)>& view, const char* text, ImVec2 at) {
        for (const char* c = text; *c; ++c) ImGui::GetIO().AddInputCharacter(uint32_t(*c));
        frame(view, at.x, at.y);
    }
    // A key pressed and let go, as the window takes it: queued, replayed before each frame.
    void key(const std::function<void(gui_state*)>& view, uint32_t vk, ImVec2 at) {
        imgui_impl_handle_key(vk, true, false);
        imgui_impl_replay_events();
        frame(view, at.x, at.y);
        imgui_impl_handle_key(vk, false, false);
        imgui_impl_replay_events();
        frame(view, at.x, at.y);
    }
    // Fresh settings in use and the box of a case clicked into for an edit; `before` is its
    // stored text. The settings live as long as the fixture's `held`.
    bool start_edit(const struct box_case& c, std::string* before, ImVec2* at);
    settings_ptr held;
    // Escape as the window takes it: queued, replayed before the next frame.
    void escape(const std::function<void(gui_state*)>& view, ImVec2 at) {
        imgui_impl_handle_key(VK_ESCAPE, true, false);
        imgui_impl_handle_key(VK_ESCAPE, false, false);
        imgui_impl_replay_events();
        frame(view, at.x, at.y);
        frame(view, at.x, at.y);
    }
};

struct box_case {
    const char* name;
    std::function<void(gui_state*)> view;
    const char* box;  // the box's ImGui label
    int row;          // inside PushID(row), or -1
    std::function<std::string(gui_state*)> stored;
    std::function<std::string(gui_state*)> shown;  // the box's buffer; empty function: none kept
};

morvane_profile_settings_t& current(gui_state* g) { return settings_v3_get_current_profile(g->settings)->settings; }

std::vector<box_case> cases() {
    return {
        {"ipc address", gui_render_general_view, "##ipc_addr", -1,
         [](gui_state* g) { return std::string(settings_v3_get_ipc_addr(g->settings)); },
         [](gui_state* g) { return std::string(g->ipc_addr_text); }},
        {"profile name", gui_render_profile_settings_view, "##profile_name", -1,
         [](gui_state* g) { return std::string(g->settings->profiles[0].name); },
         [](gui_state* g) { return std::string(g->profile_views.profile_name_text); }},
        {"overlay display name", gui_render_overlay_view, "##name", 0,
         [](gui_state* g) {
             const morvane_key_t& k = current(g).keys[0];
             return std::string(k.variant.key_push_to_talk.name ? k.variant.key_push_to_talk.name : "");
         },
         {}},
    };
}

// Profile "Alpha" (current, one key group named "Team", the overlay on) before the Default one.
settings_ptr box_settings() {
    settings_ptr s(settings_v3_new_defaults_v11());
    add_profiles_before_last(s.get(), {"Alpha"});
    s->profile = 0;
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    morvane_key_t k;
    morvane_key_group_new(&k, ps);
    morvane_keys_append(ps, &k);
    ps->overlay_enabled = true;
    ps->keys[0].variant.key_push_to_talk.name = xstrdup("Team");
    settings_v3_set_ipc_addr(s.get(), "tcp://127.0.0.1:5555");
    return s;
}

bool TextBoxes::start_edit(const box_case& c, std::string* before, ImVec2* at) {
    held = box_settings();
    use(held.get());
    gui_open_profile_settings(&gui, 0);
    *before = c.stored(&gui);
    if (!find(c.view, c.box, at, c.row)) return false;
    sent_settings();
    click(c.view, at->x, at->y);
    return true;
}

}  // namespace

TEST_F(TextBoxes, EscapeGivesUpTheEditAndTheBoxShowsTheStoredValue) {
    for (const box_case& c : cases()) {
        std::string before;
        ImVec2 at;
        ASSERT_TRUE(start_edit(c, &before, &at)) << c.name;
        type(c.view, "99", at);
        escape(c.view, at);
        click(c.view, 600, 5);  // anywhere else: no edit is left to commit
        EXPECT_TRUE(sent_settings().empty()) << c.name;
        EXPECT_EQ(c.stored(&gui), before) << c.name;
        if (c.shown) {
            EXPECT_EQ(c.shown(&gui), before) << c.name;
        }
    }
}

TEST_F(TextBoxes, LosingTheFocusCommitsWhatWasTyped) {
    for (const box_case& c : cases()) {
        std::string before;
        ImVec2 at;
        ASSERT_TRUE(start_edit(c, &before, &at)) << c.name;
        key(c.view, 0x23, at);  // End
        key(c.view, 0x08, at);  // Backspace: the last character goes
        type(c.view, "6", at);
        click(c.view, 600, 5);
        std::string want = before.substr(0, before.size() - 1) + "6";
        EXPECT_EQ(c.stored(&gui), want) << c.name;
        EXPECT_EQ(sent_settings().size(), 1u) << c.name;
        if (c.shown) {
            EXPECT_EQ(c.shown(&gui), want) << c.name;
        }
    }
}

TEST_F(TextBoxes, TheInactivityAlertSoundRowPlaysItsSound) {
    settings_ptr s(settings_v3_new_defaults_v11());
    morvane_profile_settings_t& p = s->profiles[0].settings;
    morvane_pb_enum_set(&p.mic_inactivity_detection, MORVANE_MIC_INACTIVITY_DETECTION_ACTIVITY);
    p.has_mic_inactivity_sound = true;
    p.mic_inactivity_sound.enabled = true;
    use(s.get());
    ImVec2 at;
    ASSERT_TRUE(find(gui_render_mic_inactivity_view, tr(183), &at, 15));
    click(gui_render_mic_inactivity_view, at.x, at.y);
    std::vector<morvane_ipc_internal_message_t> msgs = sent();
    bool played = false;
    for (const morvane_ipc_internal_message_t& m : msgs) {
        const morvane_ipc_message_t& e = m.message.external_message;
        played = played || (e.which_message == MORVANE_IPC_MESSAGE_REQUEST_PLAY_SOUND_TAG &&
                            e.message.request_play_sound.sound_index == 15);
    }
    release(msgs);
    EXPECT_TRUE(played);
}
