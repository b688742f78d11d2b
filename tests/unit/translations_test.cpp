#include <gtest/gtest.h>

#include "foundation/translations.h"

TEST(Translations, EveryKeyHasAText) {
    for (int key = 0; key < TR_count; key++) ASSERT_NE(tr(key), nullptr) << key;
    EXPECT_STREQ(tr(0), "Starting up...");
    EXPECT_STREQ(tr(5), "Activation Mode: %s");
    EXPECT_STREQ(tr(28),
                 "When checked, Morvane will run on startup with the microphone muted as if the \"Toggle Mute "
                 "(Global)\" hotkey had been pressed. (Note that this setting does not apply when manually "
                 "starting the app.)");
    EXPECT_STREQ(tr(132), "Push-to-Talk");
    EXPECT_STREQ(tr(164), "Restarting in %0.f seconds...");
    EXPECT_STREQ(tr(247), "Morvane %s, released on %s");
    EXPECT_STREQ(tr(314), "Hotkey");
    EXPECT_STRNE(tr(251), "");
}

TEST(Translations, FinnishFallsBackToEnglish) {
    tr_set_locale(TR_LOCALE_FI);
    EXPECT_STREQ(tr(0), "Käynnistys...");
    EXPECT_STREQ(tr(1), "Overview");
    EXPECT_STREQ(tr(314), "Hotkey");
    tr_set_locale(TR_LOCALE_EN);
    EXPECT_STREQ(tr(0), "Starting up...");
}

TEST(TranslationsDeathTest, KeyOutOfRangeFails) {
    EXPECT_EXIT(tr(TR_count), testing::ExitedWithCode(1), "ASSERTION FAILED: \\(size_t\\) key < TR_count");
    EXPECT_EXIT(tr(-1), testing::ExitedWithCode(1), "ASSERTION FAILED");
    EXPECT_EXIT(tr_set_locale(TR_LOCALE_count), testing::ExitedWithCode(1), "ASSERTION FAILED");
}
