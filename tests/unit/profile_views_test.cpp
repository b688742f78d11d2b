// The views' edits without a display: New Profile's proposal and Create, the edited profile found
// again by its id after a new settings copy, and the General view's IPC address box. The
// window's socket talks to a fake main's end of "inproc://internal-ipc".
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/xmalloc.h"
#include "engine/devices.h"
#include "foundation/settings_v3.h"
#include "tests/support/gui_socket.h"
#include "ui/gui.h"
#include "ui/view_rules.h"
#include "ui/views.h"

namespace {

std::vector<devices_list_entry>* no_devices() { return nullptr; }
void free_devices(std::vector<devices_list_entry>*) {}

// A settings record with the profiles named, the Default last, and the current one.
settings_ptr record(const std::vector<const char*>& names, uint32_t current) {
    settings_ptr s(settings_v3_new_defaults_v11());
    add_profiles_before_last(s.get(), names);
    for (size_t i = 0; i < names.size(); ++i) {
        morvane_profile_t& p = s->profiles[i];
        p.activation_triggers = static_cast<morvane_activation_trigger_t*>(xcalloc(1, sizeof *p.activation_triggers));
        p.activation_triggers[0].text = xstrdup("game.exe");
        p.activation_triggers_count = 1;
    }
    s->profile = current;
    return s;
}

class ProfileViews : public gui_socket_test {
protected:
    void SetUp() override {
        gui_world w = gui_get_world();
        w.list_devices = no_devices;
        w.free_devices = free_devices;
        gui_set_world(&w);
        gui_socket_test::SetUp();
    }
};

TEST_F(ProfileViews, CreateFromTheDefaultGoesBeforeItWithoutTriggersAndKeepsTheCurrentProfile) {
    settings_ptr s = record({"A", "New Profile 1"}, 2);  // the Default is current
    set_settings(&gui, s.get());
    sent_settings();

    gui_open_new_profile(&gui);
    EXPECT_EQ(gui.gui_view, GUI_VIEW_new_profile);
    EXPECT_STREQ(gui.profile_views.new_profile_name_text, "New Profile 2");
    EXPECT_EQ(gui.profile_views.profile_is_adding_base_index, 2);  // the last profile
    gui.settings->profiles[2].activation_triggers =
        static_cast<morvane_activation_trigger_t*>(xcalloc(1, sizeof(morvane_activation_trigger_t)));
    gui.settings->profiles[2].activation_triggers[0].text = xstrdup("openbox");
    gui.settings->profiles[2].activation_triggers_count = 1;  // an exclude trigger of the Default

    ASSERT_TRUE(gui_create_profile(&gui));
    EXPECT_EQ(gui.gui_view, GUI_VIEW_profiles);
    std::vector<settings_ptr> sent = sent_settings();
    ASSERT_EQ(sent.size(), 1u);
    const morvane_settings_t* r = sent[0].get();
    ASSERT_EQ(r->profiles_count, 4u);
    EXPECT_STREQ(r->profiles[2].name, "New Profile 2");
    EXPECT_EQ(r->profiles[2].activation_triggers_count, 0u);
    EXPECT_FALSE(gui_is_default_profile(&r->profiles[2]));
    EXPECT_TRUE(gui_is_default_profile(&r->profiles[3]));
    EXPECT_EQ(r->profile, 3u);  // still the Default
    EXPECT_EQ(r->profiles[3].activation_triggers_count, 1u);
}

TEST_F(ProfileViews, CreateFromAnotherProfileKeepsItsTriggers) {
    settings_ptr s = record({"A", "B"}, 0);
    set_settings(&gui, s.get());
    sent_settings();
    gui_open_new_profile(&gui);
    gui.profile_views.profile_is_adding_base_index = 1;
    ASSERT_TRUE(gui_create_profile(&gui));
    std::vector<settings_ptr> sent = sent_settings();
    ASSERT_EQ(sent.size(), 1u);
    const morvane_settings_t* r = sent[0].get();
    ASSERT_EQ(r->profiles_count, 4u);
    ASSERT_EQ(r->profiles[2].activation_triggers_count, 1u);
    EXPECT_STREQ(r->profiles[2].activation_triggers[0].text, "game.exe");
    EXPECT_NE(memcmp(r->profiles[2].id, r->profiles[1].id, 16), 0);  // an id of its own
    EXPECT_EQ(r->profile, 0u);
}

TEST_F(ProfileViews, ABaseThatLeftTheListCreatesNothing) {
    settings_ptr s = record({"A", "B"}, 0);
    set_settings(&gui, s.get());
    gui_open_new_profile(&gui);  // base 2, the Default
    settings_ptr shorter = record({"A"}, 0);
    set_settings(&gui, shorter.get());
    sent_settings();
    EXPECT_FALSE(gui_create_profile(&gui));
    EXPECT_TRUE(sent_settings().empty());
    EXPECT_EQ(gui.settings->profiles_count, 2u);
}

TEST_F(ProfileViews, TheEditedProfileIsFoundByItsIdInANewCopy) {
    settings_ptr s = record({"A", "B"}, 0);
    set_settings(&gui, s.get());
    gui_open_profile_settings(&gui, 1);  // B
    EXPECT_EQ(gui.gui_view, GUI_VIEW_profile_settings);
    EXPECT_STREQ(gui.profile_views.profile_name_text, "B");
    ASSERT_EQ(gui.profile_views.trigger_texts.size(), 1u);
    EXPECT_STREQ(gui.profile_views.trigger_texts[0].data(), "game.exe");

    // Another client moved B to the front.
    std::swap(s->profiles[0], s->profiles[1]);
    set_settings(&gui, s.get());
    EXPECT_EQ(gui_profile_edit_index(&gui), 0);
    EXPECT_STREQ(gui.settings->profiles[gui.profile_views.profile_edit_index].name, "B");

    // And then deleted it.
    settings_ptr without = record({"A"}, 0);
    set_settings(&gui, without.get());
    EXPECT_EQ(gui_profile_edit_index(&gui), -1);
}

TEST_F(ProfileViews, TheIpcAddressBoxStoresOnlyLoopbackAddresses) {
    settings_ptr s = record({"A"}, 0);
    settings_v3_set_ipc_addr(s.get(), "tcp://127.0.0.1:5000");
    set_settings(&gui, s.get());
    sent_settings();
    struct row {
        const char* typed;
        const char* shown;  // what the box shows after the commit
        bool sent;
        bool error;
    };
    const row rows[] = {
        {"  tcp://127.0.0.1:6000 ", "tcp://127.0.0.1:6000", true, false},
        {"tcp://0.0.0.0:6000", "tcp://127.0.0.1:6000", false, true},  // refused: the stored one stays
        {"tcp://127.0.0.1:6000", "tcp://127.0.0.1:6000", false, false},  // unchanged: nothing to send
        {"   ", "tcp://127.1.2.3:4000", true, false},                    // cleared: the default
    };
    for (const row& r : rows) {
        snprintf(gui.ipc_addr_text, sizeof gui.ipc_addr_text, "%s", r.typed);
        gui_commit_ipc_addr(&gui);
        EXPECT_STREQ(gui.ipc_addr_text, r.shown) << r.typed;
        EXPECT_EQ(gui.profile_views.ipc_addr_error.empty(), !r.error) << r.typed;
        std::vector<settings_ptr> sent = sent_settings();
        ASSERT_EQ(sent.size(), r.sent ? 1u : 0u) << r.typed;
        if (r.sent) {
            EXPECT_STREQ(settings_v3_get_ipc_addr(sent[0].get()), r.shown) << r.typed;
        }
    }
}

}  // namespace
