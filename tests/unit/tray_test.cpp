// The tray menu's item ids and the tooltip rule.
#include <gtest/gtest.h>

#include <string>

#include "ui/tray.h"

namespace {

// Numbers the menu from TRAY_MENU_FIRST_ID and pairs each assigned id with its entry's text, in
// the order the ids were given; when asked, `next` receives the first id left unused.
std::vector<std::pair<uint32_t, std::string>> ids_of(tray_menu_entry* menu, uint32_t* next = nullptr) {
    std::vector<tray_menu_id> ids;
    uint32_t n = tray_menu_assign_ids(menu, TRAY_MENU_FIRST_ID, &ids);
    if (next) *next = n;
    std::vector<std::pair<uint32_t, std::string>> out;
    for (const tray_menu_id& m : ids) out.emplace_back(m.id, m.entry->text);
    return out;
}

}  // namespace

TEST(Tray, TheWindowsMenuTakesIds1000To1002) {
    // The entry with null text ends each array, so this menu holds three entries.
    tray_menu_entry menu[] = {{"Morvane", 1, 0, nullptr, nullptr},
                              {"Show", 0, 0, nullptr, nullptr},
                              {"Exit", 0, 0, nullptr, nullptr},
                              {nullptr, 0, 0, nullptr, nullptr}};
    uint32_t next = 0;
    auto ids = ids_of(menu, &next);
    // The ids start at 1000 and rise by one per entry, so the next free id is 1003.
    EXPECT_EQ(ids, (std::vector<std::pair<uint32_t, std::string>>{{1000, "Morvane"}, {1001, "Show"}, {1002, "Exit"}}));
    EXPECT_EQ(next, 1003u);
}

TEST(Tray, SubmenuEntriesTakeTheirIdsBeforeTheEntryHoldingThemAndSeparatorsCount) {
    tray_menu_entry inner[] = {{"In 1", 0, 0, nullptr, nullptr}, {"In 2", 0, 0, nullptr, nullptr}, {nullptr}};
    tray_menu_entry deep[] = {{"Deep", 0, 0, nullptr, nullptr}, {nullptr}};
    tray_menu_entry middle[] = {{"Mid", 0, 0, nullptr, deep}, {nullptr}};
    tray_menu_entry menu[] = {{"First", 0, 0, nullptr, nullptr},
                              {"Holder", 0, 0, nullptr, inner},
                              {"-", 0, 0, nullptr, nullptr},
                              {"Nest", 0, 0, nullptr, middle},
                              {"Last", 0, 1, nullptr, nullptr},
                              {nullptr}};
    // Ids are given depth first, with a submenu numbered before the entry that holds it: Nest
    // holds Mid, which holds Deep, so Deep takes 1005, Mid 1006 and Nest 1007. The separator "-"
    // takes 1004 like any other entry.
    EXPECT_EQ(ids_of(menu), (std::vector<std::pair<uint32_t, std::string>>{{1000, "First"},
                                                                            {1001, "In 1"},
                                                                            {1002, "In 2"},
                                                                            {1003, "Holder"},
                                                                            {1004, "-"},
                                                                            {1005, "Deep"},
                                                                            {1006, "Mid"},
                                                                            {1007, "Nest"},
                                                                            {1008, "Last"}}));
    // A null menu assigns nothing.
    EXPECT_TRUE(ids_of(nullptr).empty());
}

TEST(Tray, TooltipIsCutTo127BytesAndEmptyKeepsThePreviousOne) {
    char tip[TRAY_TOOLTIP_SIZE] = {};
    EXPECT_TRUE(tray_tooltip_apply(tip, "Morvane"));
    EXPECT_STREQ(tip, "Morvane");
    // Empty or null text returns false and leaves the buffer holding the previous tooltip.
    EXPECT_FALSE(tray_tooltip_apply(tip, ""));
    EXPECT_FALSE(tray_tooltip_apply(tip, nullptr));
    EXPECT_STREQ(tip, "Morvane");

    std::string long_text(300, 'x');
    tray_tooltip_apply(tip, long_text.c_str());
    // Of the 300 bytes, only the first 127 are kept.
    EXPECT_EQ(std::string(tip), std::string(127, 'x'));

    std::string accented = std::string(126, 'a') + "\xC3\xA9";  // the 2-byte character would be split
    tray_tooltip_apply(tip, accented.c_str());
    // The cut backs off to a whole UTF-8 character: 126 'a' plus the 2-byte é make 128 bytes, and
    // keeping 127 would leave only é's first byte, so only the 126 'a' remain.
    EXPECT_EQ(std::string(tip), std::string(126, 'a'));
}
