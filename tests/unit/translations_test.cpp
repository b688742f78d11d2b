/*
 * Checks the key-to-text table: every key in range gives a string, a sample of English texts
 * matches, exactly the listed keys are empty, Finnish falls back to English where it has no text,
 * and out-of-range keys and locales end the process through an assertion. The locale is
 * process-wide state set by tr_set_locale, so the Finnish test sets English again before it ends.
 */
#include <gtest/gtest.h>

#include <set>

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

TEST(Translations, OnlyTheUnusedKeysAreEmpty) {
    // Keys that no view shows hold an empty text; every other key has its own.
    const std::set<int> unused = {17, 18, 19, 20, 165, 166, 167, 168, 169, 170, 171,
                                  172, 173, 198, 199, 200, 246, 248, 249, 315, 316};
    // The check runs both ways: a non-empty text for a listed key fails, and so does an empty text
    // for a key outside the set.
    for (int key = 0; key < TR_count; key++) EXPECT_EQ(tr(key)[0] == '\0', unused.count(key) == 1) << key;
}

TEST(Translations, FinnishFallsBackToEnglish) {
    tr_set_locale(TR_LOCALE_FI);
    EXPECT_STREQ(tr(0), "Käynnistys...");
    EXPECT_STREQ(tr(1), "Overview");
    EXPECT_STREQ(tr(314), "Hotkey");
    // Without this reset, later tests in the same run would read Finnish texts.
    tr_set_locale(TR_LOCALE_EN);
    EXPECT_STREQ(tr(0), "Starting up...");
}

TEST(TranslationsDeathTest, KeyOutOfRangeFails) {
    EXPECT_EXIT(tr(TR_count), testing::ExitedWithCode(1), "ASSERTION FAILED: \\(size_t\\) key < TR_count");
    // The first message shows the key cast to size_t, so -1 wraps to a huge value and fails the
    // same bound; the (unsigned) -1 locale below fails its bound the same way.
    EXPECT_EXIT(tr(-1), testing::ExitedWithCode(1), "ASSERTION FAILED");
    EXPECT_EXIT(tr_set_locale(TR_LOCALE_count), testing::ExitedWithCode(1),
                "ASSERTION FAILED: locale < TR_LOCALE_count");
    EXPECT_EXIT(tr_set_locale((unsigned) -1), testing::ExitedWithCode(1), "ASSERTION FAILED: locale < TR_LOCALE_count");
}
