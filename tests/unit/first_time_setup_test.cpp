// The first-time setup without a display: the four ways, the Key each binds (reused when the
// profile has one), the mode set at the end of step 2, step 3's texts, the statistics events and
// the return to the remembered view; and the steps' frames drawn headless against a fake main.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "tests/support/gui_headless.h"
#include "tests/support/settings_records.h"
#include "ui/first_time_setup.h"

namespace {

// Stats event kinds in the order they were reported, shared through this function-local list.
std::vector<pb_size_t>& events() {
    static std::vector<pb_size_t> e;
    return e;
}
void record_event(pb_size_t kind) { events().push_back(kind); }

class FirstTimeSetup : public gui_headless {
protected:
    // Each test starts on the first-time setup with fresh default settings, remembering Audio as
    // the view to return to.
    void SetUp() override {
        gui_headless::SetUp();
        gui_fts_set_stats(record_event);
        events().clear();
        settings_ptr s(settings_v3_new_defaults_v11());
        use(s.get());
        gui.gui_view = GUI_VIEW_first_time_setup;
        gui.first_time_setup_return_view = GUI_VIEW_audio;
    }
    void TearDown() override {
        gui_fts_set_stats(nullptr);
        gui_headless::TearDown();
    }
    // Makes the hotkey a single key code and sets the Key's has-key flag when its variant has one,
    // which is when the getter gives non-null.
    void bind(morvane_key_t* key, uint32_t vk) {
        morvane_hotkey_t* h = morvane_key_get_hotkey(key);
        h->keys[0] = vk;
        h->keys_count = 1;
        if (bool* has = morvane_key_get_has_key(key)) *has = true;
    }
};

}  // namespace

// Each row names a choice index into gui_fts_choices, its translated titles, the mode and Key
// variant expected after step 2, and the try-out text with F12 bound.
TEST_F(FirstTimeSetup, EachWayBindsItsKeySetsItsModeAndNamesTheKey) {
    struct row {
        uint32_t choice;
        const char* title;
        morvane_activation_mode_t mode;
        pb_size_t variant;
        const char* pick;
        const char* try_text;
    } rows[] = {
        {0, "Open Mic to Push-to-Talk", MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT, MORVANE_KEY_KEY_PUSH_TO_TALK_TAG,
         "Pick your Push-to-Talk key",
         "Your mic should now be muted system-wide. Try pressing the Push-to-Talk key (F12) to unmute it."},
        {1, "Open Mic with Push-to-Mute", MORVANE_ACTIVATION_MODE_MANUAL, MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG,
         "Pick your Push-to-Mute key",
         "Your mic should now be unmuted. Try holding down the Push-to-Mute key (F12) to mute it."},
        {2, "Open Mic with Toggle Mute", MORVANE_ACTIVATION_MODE_MANUAL, MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG,
         "Pick your Toggle Mute key",
         "Your mic should now be unmuted. Try pressing the Toggle Mute key (F12) to mute it, and press it again to "
         "unmute."},
        {3, "Voice Activation", MORVANE_ACTIVATION_MODE_AUTOMATIC, MORVANE_KEY_KEY_PUSH_TO_TALK_TAG,
         "Pick your Push-to-Talk key",
         "Adjust the Activation Threshold so that the bar goes into the green when you speak, and stays in the red "
         "when you're not speaking."},
    };
    for (const row& r : rows) {
        // Fresh settings for each row, so a Key added by an earlier row is not found and reused.
        settings_ptr fresh(settings_v3_new_defaults_v11());
        use(fresh.get());
        events().clear();
        gui.gui_view = GUI_VIEW_first_time_setup;
        gui.first_time_setup_step = 0;
        const gui_fts_choice& c = gui_fts_choices[r.choice];
        EXPECT_STREQ(tr(c.title), r.title);
        EXPECT_STREQ(tr(c.pick_title), r.pick);

        // Confirming the microphone and then choosing a way lands on step 2 with that choice kept.
        gui_fts_mic_confirmed(&gui);
        gui_fts_choose(&gui, r.choice);
        EXPECT_EQ(gui.first_time_setup_step, 2u);
        EXPECT_EQ(gui.first_time_setup_choice, r.choice);
        // Looking up the Key adds one of that variant when the profile has none and sends the
        // settings to main once.
        morvane_key_t* key = first_time_setup_key(&gui, c.variant);
        ASSERT_EQ(key->which_variant, r.variant);
        ASSERT_EQ(sent_settings().size(), 1u);  // the new Key went to main
        EXPECT_FALSE(gui_fts_bound(morvane_key_get_hotkey(key)));
        // 0x7B is the key code that appears as F12 in the try-out texts.
        bind(key, 0x7B);  // F12
        EXPECT_TRUE(gui_fts_bound(morvane_key_get_hotkey(key)));
        EXPECT_EQ(first_time_setup_key(&gui, c.variant), key);  // found again, not added twice

        // Confirming the Key moves to step 3 and sends settings with the way's mode and exactly
        // one Key.
        gui_fts_key_confirmed(&gui);
        EXPECT_EQ(gui.first_time_setup_step, 3u);
        std::vector<settings_ptr> sent = sent_settings();
        ASSERT_EQ(sent.size(), 1u);
        const morvane_profile_settings_t& got = sent[0]->profiles[0].settings;
        EXPECT_EQ(got.activation_mode, r.mode);
        ASSERT_EQ(got.keys_count, 1u);
        EXPECT_EQ(got.keys[0].which_variant, r.variant);
        // The first three texts name the bound key; the voice activation text speaks of the
        // threshold instead.
        EXPECT_EQ(gui_fts_try_text(r.choice, &ps()), r.try_text);

        gui_fts_finish(&gui);
        EXPECT_EQ(gui.gui_view, GUI_VIEW_audio);
        EXPECT_EQ(gui.first_time_setup_step, 0u);
        // Four calls, four events: 11 for the microphone, 12 for the choice, 13 for the Key and 14
        // for the finish.
        EXPECT_EQ(events(), (std::vector<pb_size_t>{11, 12, 13, 14}));
    }
}

TEST_F(FirstTimeSetup, AnExistingKeyIsReusedAndAnUnboundOneKeepsTheUserOnStepTwo) {
    // Jumps straight to step 2 with voice activation chosen and no Key yet.
    gui.first_time_setup_step = 2;
    gui.first_time_setup_choice = 3;
    // No Key yet: step 2 adds one and offers no "Continue" until it is bound.
    frame(gui_first_time_setup);
    ASSERT_EQ(ps().keys_count, 1u);
    EXPECT_EQ(sent_settings().size(), 1u);
    ImVec2 at;
    EXPECT_FALSE(find(gui_first_time_setup, "Continue", &at));
    // find draws more frames, and the profile still has one Key, so no second one was added.
    EXPECT_EQ(ps().keys_count, 1u);

    // A bound push-to-talk Key is shown on the button and may be confirmed at once.
    bind(&ps().keys[0], 'V');
    ASSERT_TRUE(find(gui_first_time_setup, "V##fts_bind", &at));
    ASSERT_TRUE(find(gui_first_time_setup, "Continue", &at));
    click(gui_first_time_setup, at.x, at.y);
    EXPECT_EQ(gui.first_time_setup_step, 3u);
    std::vector<settings_ptr> sent = sent_settings();
    ASSERT_EQ(sent.size(), 1u);
    // Continue gives choice 3 the automatic mode and keeps the one Key.
    EXPECT_EQ(sent[0]->profiles[0].settings.activation_mode, MORVANE_ACTIVATION_MODE_AUTOMATIC);
    EXPECT_EQ(sent[0]->profiles[0].settings.keys_count, 1u);
}

TEST_F(FirstTimeSetup, StepZeroWithoutAMicrophoneStillLetsTheUserGoOn) {
    // A list whose selected entry is "NONE" replaces the confirm button with Continue Anyway,
    // which still moves on and reports event 11.
    gui.devices = {{"NONE", "NONE", 0}};
    gui.device_index = 0;
    ImVec2 at;
    EXPECT_FALSE(find(gui_first_time_setup, "Yes, I see it move", &at));
    ASSERT_TRUE(find(gui_first_time_setup, "Continue Anyway", &at));
    click(gui_first_time_setup, at.x, at.y);
    EXPECT_EQ(gui.first_time_setup_step, 1u);
    EXPECT_EQ(events(), (std::vector<pb_size_t>{11}));

    gui.first_time_setup_step = 0;
    // Selecting a real device brings the confirm button back.
    gui.devices = {{"NONE", "NONE", 0}, {"USB Mic", "usb-1", 1}};
    gui.device_index = 1;
    EXPECT_FALSE(find(gui_first_time_setup, "Continue Anyway", &at));
    ASSERT_TRUE(find(gui_first_time_setup, "Yes, I see it move", &at));
}

TEST_F(FirstTimeSetup, TheTryOutShowsTheLevelInItsStateColourAndVoiceGetsTheThresholdMarkers) {
    gui.devices = {{"NONE", "NONE", 0}, {"USB Mic", "usb-1", 1}};
    gui.device_index = 1;
    // A level of 0.5 in the active state draws the bar in IM_COL32(50, 200, 50, 255).
    gui.current_value = 0.5;
    gui.aggregate_state = MORVANE_KEY_GROUP_STATE_ACTIVE;
    frame(gui_first_time_setup);  // step 0: the bar in the active state's green
    EXPECT_TRUE(drawn_in(IM_COL32(50, 200, 50, 255)));

    // Voice activation's try-out: the Audio view's meter (green above the threshold) and its
    // markers, which drag the threshold.
    gui.first_time_setup_choice = 3;
    gui.first_time_setup_step = 3;
    ps().activation_mode = MORVANE_ACTIVATION_MODE_AUTOMATIC;
    // A threshold of 0.1 puts the 0.5 level above it, so the meter draws its above-threshold
    // colour.
    ps().threshold = 0.1;
    ImVec2 at;
    ASSERT_TRUE(find(gui_first_time_setup, "##threshold", &at, -1, 8));  // the marker is 17 pixels wide
    frame(gui_first_time_setup);
    EXPECT_TRUE(drawn_in(IM_COL32(66, 133, 66, 255)));  // the level above the threshold
    // Press on the marker, drag 100 pixels left and release: the threshold falls below 0.1, and
    // the last settings sent to main carry the lower value.
    frame(gui_first_time_setup, at.x, at.y, true);
    frame(gui_first_time_setup, at.x - 100, at.y, true);
    frame(gui_first_time_setup, at.x - 100, at.y, false);
    EXPECT_LT(ps().threshold, 0.1);
    std::vector<settings_ptr> sent = sent_settings();
    ASSERT_FALSE(sent.empty());
    EXPECT_LT(settings_v3_get_current_profile(sent.back().get())->settings.threshold, 0.1);
}
