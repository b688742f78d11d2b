// The rules of the Hotkeys and Sound Effects views, without a display: the "Add Action..." list,
// removing keys and key groups, the device-route warnings, new key groups in the window's arrays,
// and the sound rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "tests/support/hotkeys.h"
#include "tests/support/settings_records.h"
#include "ui/view_hotkeys.h"
#include "ui/view_sounds.h"

namespace {

// Windows virtual-key codes for F13 and F24, the two ends of the extended function-key range that
// the route-warning table probes.
constexpr uint32_t VK_F13 = 0x7C, VK_F24 = 0x87;

// Builds a Key of the given variant tied to a key group: push-to-talk keeps the group in id, and
// the group's other keys keep it in key_group_id. The raw tag 1, used in this file as the global
// push-to-mute, and any other tag get no group.
morvane_key_t group_key(pb_size_t variant, uint64_t group) {
    morvane_key_t k{};
    k.which_variant = variant;
    switch (variant) {
        case MORVANE_KEY_KEY_PUSH_TO_TALK_TAG: k.variant.key_push_to_talk.id = group; break;
        case MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG: k.variant.key_push_to_mute.key_group_id = group; break;
        case MORVANE_KEY_KEY_TOGGLE_MUTE_TAG: k.variant.key_toggle_mute.key_group_id = group; break;
        case MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG: k.variant.key_extra_trigger.key_group_id = group; break;
        default: break;
    }
    return k;
}

// Starts from fresh default settings and appends the keys to the first profile in the order given,
// so indices in the tests match the vector.
settings_ptr with_keys(const std::vector<morvane_key_t>& keys) {
    settings_ptr s(settings_v3_new_defaults_v11());
    for (const morvane_key_t& k : keys) morvane_keys_append(&s->profiles[0].settings, &k);
    return s;
}

// Reduces an action list to its labels, so a whole list can be compared in one expectation.
std::vector<std::string> labels(const std::vector<gui_add_action>& actions) {
    std::vector<std::string> out;
    for (const gui_add_action& a : actions) out.push_back(a.label);
    return out;
}

// The single keys that close every "Add Action..." list, in this order, after any key-group
// entries.
const std::vector<std::string> k_single_keys = {
    "Push-to-Mute (Global)", "Toggle Mute (Global)", "Mode: Voice Activity", "Mode: Tap",
    "Mode: Push-to-Talk", "Mode: Open Mic to Tap", "Mode: Open Mic to PTT", "Swap Mode: PTT / Voice Activity",
    "Swap Mode: PTT / Tap", "Swap Mode: PTT / Open Mic to PTT",
};

// With no key group, the list offers only "Push-to-Talk 1", for group id 0, followed by the single
// keys.
TEST(GuiHotkeysView, AddActionListWithoutKeyGroups) {
    settings_ptr s = with_keys({});
    std::vector<gui_add_action> actions = gui_add_action_list(&s->profiles[0].settings);
    std::vector<std::string> expected = {"Push-to-Talk 1"};
    expected.insert(expected.end(), k_single_keys.begin(), k_single_keys.end());
    EXPECT_EQ(labels(actions), expected);
    EXPECT_EQ(actions[0].key.which_variant, MORVANE_KEY_KEY_PUSH_TO_TALK_TAG);
    EXPECT_EQ(actions[0].key.variant.key_push_to_talk.id, 0u);
    // The tags of the single keys, which are not in tag order: tag 10 comes second, after the
    // global push-to-mute. Every offered Key starts with an empty hotkey.
    const pb_size_t variants[] = {1, 10, 2, 3, 4, 5, 6, 7, 8, 9};
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(actions[1 + i].key.which_variant, variants[i]);
        EXPECT_TRUE(hotkey_v3_is_empty(morvane_key_get_hotkey(&actions[1 + i].key)));
    }
}

// Groups 0 and 5 each get three entries, numbered by their position (1, 2) and not by id. The
// global push-to-mute key already present is still offered among the single keys.
TEST(GuiHotkeysView, AddActionListWithTwoKeyGroups) {
    settings_ptr s = with_keys({group_key(MORVANE_KEY_KEY_PUSH_TO_TALK_TAG, 0), group_key(1, 0),
                                group_key(MORVANE_KEY_KEY_PUSH_TO_TALK_TAG, 5)});
    std::vector<gui_add_action> actions = gui_add_action_list(&s->profiles[0].settings);
    std::vector<std::string> expected = {
        "Push-to-Mute (Push-to-Talk 1)", "Toggle Mute (Push-to-Talk 1)", "Secondary PTT (Push-to-Talk 1)",
        "Push-to-Mute (Push-to-Talk 2)", "Toggle Mute (Push-to-Talk 2)", "Secondary PTT (Push-to-Talk 2)",
        "Push-to-Talk 3",
    };
    expected.insert(expected.end(), k_single_keys.begin(), k_single_keys.end());
    EXPECT_EQ(labels(actions), expected);
    EXPECT_EQ(*morvane_key_get_key_group_id(&actions[0].key), 0u);
    EXPECT_EQ(actions[1].key.which_variant, MORVANE_KEY_KEY_TOGGLE_MUTE_TAG);
    EXPECT_EQ(actions[5].key.which_variant, MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG);
    EXPECT_EQ(*morvane_key_get_key_group_id(&actions[5].key), 5u);
    // The offered new group takes id 5 + 1 = 6, and its order is 6 as well.
    EXPECT_EQ(actions[6].key.variant.key_push_to_talk.id, 6u);  // largest id + 1
    EXPECT_EQ(actions[6].key.variant.key_push_to_talk.order, 6);
}

// With one group, actions[0..2] are that group's three keys and actions[3] offers a new group.
// Only the new push-to-talk key grows the window's per-group arrays, and the existing entries are
// kept.
TEST(GuiHotkeysView, ANewKeyGroupGetsItsStateBeforeTheEngineReports) {
    settings_ptr s = with_keys({group_key(MORVANE_KEY_KEY_PUSH_TO_TALK_TAG, 0)});
    gui_state gui{};  // no socket: nothing is sent
    gui.key_group_states = {MORVANE_KEY_GROUP_STATE_ACTIVE};
    gui.toggle_mute_states = {1};
    gui.key_group_state_change_ticks = {7};
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    std::vector<gui_add_action> actions = gui_add_action_list(ps);
    gui_add_key(&gui, ps, &actions[3].key);  // "Push-to-Talk 2"
    gui_add_key(&gui, ps, &actions[0].key);  // a push-to-mute key: no new group
    // Two groups (0 and the new one) and three Keys: the original push-to-talk, the new one, and
    // group 0's push-to-mute.
    EXPECT_EQ(morvane_key_group_count(ps), 2u);
    EXPECT_EQ(ps->keys_count, 3u);
    // The new group starts inactive, with toggle state 0 and tick 0, while group 0 keeps its
    // ACTIVE, 1 and 7.
    EXPECT_EQ(gui.key_group_states, (std::vector<uint32_t>{MORVANE_KEY_GROUP_STATE_ACTIVE, MORVANE_KEY_GROUP_STATE_INACTIVE}));
    EXPECT_EQ(gui.toggle_mute_states, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(gui.key_group_state_change_ticks, (std::vector<uint64_t>{7, 0}));
}

// Keys: PTT g0, PTM g0, global, PTT g1, TOGGLE g0, EXTRA g1, EXTRA g0. Removing group 0's
// push-to-talk removes all four group-0 keys and keeps the other three in their order.
TEST(GuiHotkeysView, RemovingAPushToTalkKeyRemovesItsGroupOnly) {
    const pb_size_t PTT = MORVANE_KEY_KEY_PUSH_TO_TALK_TAG, PTM = MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG,
                    TOGGLE = MORVANE_KEY_KEY_TOGGLE_MUTE_TAG, EXTRA = MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG;
    settings_ptr s = with_keys({group_key(PTT, 0), group_key(PTM, 0), group_key(1, 0), group_key(PTT, 1),
                                group_key(TOGGLE, 0), group_key(EXTRA, 1), group_key(EXTRA, 0)});
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    ps->keys[0].variant.key_push_to_talk.name = xstrdup("first");  // released with the key

    // 0 means a whole group went; -1 is returned both for a single key and for an index outside
    // the list.
    EXPECT_EQ(gui_hotkeys_remove_key(ps, 0), 0);
    ASSERT_EQ(ps->keys_count, 3u);
    EXPECT_EQ(ps->keys[0].which_variant, 1u);
    EXPECT_EQ(ps->keys[1].which_variant, PTT);
    EXPECT_EQ(ps->keys[2].which_variant, EXTRA);
    // Group ids are not renumbered after a removal: the surviving secondary key still names group
    // 1.
    EXPECT_EQ(ps->keys[2].variant.key_extra_trigger.key_group_id, 1u);

    EXPECT_EQ(gui_hotkeys_remove_key(ps, 2), -1);  // any other key goes alone
    EXPECT_EQ(ps->keys_count, 2u);
    EXPECT_EQ(gui_hotkeys_remove_key(ps, 5), -1);  // outside the list: nothing
    EXPECT_EQ(gui_hotkeys_remove_key(ps, 1), 0);   // now the first (only) group
    EXPECT_EQ(gui_hotkeys_remove_key(ps, 0), -1);
    EXPECT_EQ(ps->keys_count, 0u);
}

// The warning depends on the input method and on what the hotkey holds. Only bound push-to-talk
// keys holding F13 or F24, mouse side buttons, joystick buttons or pad keys warn, under FakerInput
// or Dorvik.
TEST(GuiHotkeysView, DeviceRouteWarnings) {
    const uint32_t VIRTUAL = MORVANE_INPUT_METHOD_VIRTUAL, FAKER = MORVANE_INPUT_METHOD_FAKER,
                   DORVIK = MORVANE_INPUT_METHOD_DORVIK;
    struct row {
        const char* what;
        std::vector<uint32_t> keys;
        bool joystick;
        bool bound;
        uint32_t method;
        int warning;
    };
    // 0 means no warning, and each nonzero code in these rows goes with one input method.
    const row rows[] = {
        {"F13 under FakerInput", {VK_F13}, false, true, FAKER, 92},
        {"F24 under Dorvik", {VK_F24}, false, true, DORVIK, 91},
        {"F13 by synthetic input", {VK_F13}, false, true, VIRTUAL, 0},
        {"an unbound key", {VK_F13}, false, false, FAKER, 0},
        {"letters and modifiers", {VK_LCTRL, VK_RALT, VK_LWIN, VK_A}, false, true, FAKER, 0},
        {"F12 and Enter", {VK_F12, VK_RETURN}, false, true, DORVIK, 0},
        {"a joystick button", {}, true, true, FAKER, 92},
        {"a mouse button", {VK_XBUTTON1}, false, true, FAKER, 92},
        {"a pad key", {PAD_A}, false, true, DORVIK, 91},
    };
    for (const row& r : rows) {
        morvane_key_t k = group_key(MORVANE_KEY_KEY_PUSH_TO_TALK_TAG, 0);
        morvane_hotkey_t& h = k.variant.key_push_to_talk.key;
        for (uint32_t vk : r.keys) hotkey_v3_add(&h, vk);
        // A joystick row has no keyboard keys: one button entry with a joystick id is enough.
        if (r.joystick) {
            h.joy_buttons_count = 1;
            h.joy_buttons[0].has_joy_id = true;
        }
        // has_key false stands for an unbound key, even though the hotkey still holds F13.
        k.variant.key_push_to_talk.has_key = r.bound;
        EXPECT_EQ(gui_hotkey_route_warning(&k, r.method), r.warning) << r.what;
    }
    // Only push-to-talk keys are warned about.
    morvane_key_t global = group_key(1, 0);
    // The global push-to-mute variant is itself the hotkey, with no has_key flag around it.
    hotkey_v3_add(&global.variant.key_push_to_mute_global, VK_F13);
    EXPECT_EQ(gui_hotkey_route_warning(&global, FAKER), 0);
}

TEST(GuiSoundsView, RowRules) {
    // An absent record comes into being with volume 0.5; off and on again keeps the volume.
    bool present = false;
    // Zero-initialized: disabled, no file, volume 0, and the presence flag starts false.
    morvane_sound_t sound{};
    gui_sound_set_enabled(&present, &sound, true);
    EXPECT_TRUE(present);
    EXPECT_TRUE(sound.enabled);
    EXPECT_DOUBLE_EQ(sound.volume, 0.5);
    // Once the record exists, switching it off and on leaves a changed volume alone.
    sound.volume = 0.8;
    gui_sound_set_enabled(&present, &sound, false);
    gui_sound_set_enabled(&present, &sound, true);
    EXPECT_DOUBLE_EQ(sound.volume, 0.8);
    morvane_sound_t always{};  // a sound without a presence flag keeps its volume
    gui_sound_set_enabled(nullptr, &always, true);
    // Without a presence flag, enabling never sets the default: the zero volume stays.
    EXPECT_DOUBLE_EQ(always.volume, 0);

    struct row {
        bool enabled;
        const char* file;
        bool builtin;
        gui_sound_play_column column;
    };
    // A disabled row shows an empty column whatever the file. An enabled row can play when it has
    // a built-in sound or a non-empty file, and shows nothing otherwise.
    const row rows[] = {
        {false, "/x.mp3", true, GUI_SOUND_COLUMN_EMPTY},
        {true, nullptr, true, GUI_SOUND_COLUMN_PLAY},
        {true, nullptr, false, GUI_SOUND_COLUMN_NONE},
        {true, "", false, GUI_SOUND_COLUMN_NONE},
        {true, "/x.mp3", false, GUI_SOUND_COLUMN_PLAY},
    };
    for (const row& r : rows) {
        // Fields in declaration order: enabled, file, volume. The cast is needed because the
        // record's file field is a non-const char*.
        morvane_sound_t s{r.enabled, const_cast<char*>(r.file), 0.5};
        EXPECT_EQ(gui_sound_play_column_for(&s, r.builtin), r.column) << r.enabled << " " << (r.file ? r.file : "-");
    }
}

}  // namespace
