// UI texts of the settings window and the overlay, looked up by numeric key in the current
// locale (English at start). Texts with printf placeholders are format strings for the caller.
#pragma once
#include <cstddef>

constexpr int TR_count = 317;

enum tr_locale : int {
    TR_LOCALE_EN = 0,
    TR_LOCALE_FI = 1,
    TR_LOCALE_count = 2,
};

// The text of a key in the current locale, or its English text when the locale has none. The
// text is static. A key outside 0 to TR_count - 1 fails an assertion.
const char* tr(int key);
// Makes `locale` (a tr_locale) current; a value outside the locales fails an assertion.
void tr_set_locale(unsigned locale);
