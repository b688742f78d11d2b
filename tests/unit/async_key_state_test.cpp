// The key state answered from a feed: no server involved, keys by the keycodes the map gives,
// both readings of a key code, the sided keys of the generic modifier codes, mouse buttons.
#include "platform/async_key_state.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(AsyncKeyStateFeed, AnswersFromTheFedTable) {
    async_key_state_map map;
    memset(&map, 0, sizeof map);
    map.keycodes[0x0D][0] = 36;   // Enter
    map.keycodes[0x0D][1] = 104;  // keypad Enter
    map.keycodes[0xA2][0] = 37;   // left Ctrl
    map.keycodes[0xA3][1] = 105;  // right Ctrl
    map.keycodes[0x78][0] = 75;   // F9
    char keys[32] = {};
    keys[104 / 8] |= (char)(1 << (104 % 8));
    async_key_state_feed_begin(keys, 1u << 2, &map);  // keypad Enter and the middle button down
    ASSERT_TRUE(async_key_state_fed());

    EXPECT_TRUE(async_key_state_is_down(0x0D));  // either key of the code
    EXPECT_FALSE(async_key_state_is_down(0x78));
    EXPECT_TRUE(async_key_state_is_down(0x04));  // middle button
    EXPECT_FALSE(async_key_state_is_down(0x01));

    async_key_state_feed_key(105, true);
    EXPECT_TRUE(async_key_state_is_down(0xA3));
    EXPECT_TRUE(async_key_state_is_down(0x11));  // VK_CONTROL: either side
    EXPECT_FALSE(async_key_state_is_down(0xA2));
    async_key_state_feed_key(105, false);
    EXPECT_FALSE(async_key_state_is_down(0x11));

    async_key_state_feed_button(2, false);
    async_key_state_feed_button(9, true);  // forward
    EXPECT_FALSE(async_key_state_is_down(0x04));
    EXPECT_TRUE(async_key_state_is_down(0x06));

    // A new keyboard map moves F9 to another keycode.
    map.keycodes[0x78][0] = 76;
    async_key_state_feed_key(76, true);
    EXPECT_FALSE(async_key_state_is_down(0x78));
    async_key_state_feed_map(&map);
    EXPECT_TRUE(async_key_state_is_down(0x78));
    EXPECT_TRUE(async_key_state_keycode_down(76));

    async_key_state_feed_end();
    EXPECT_FALSE(async_key_state_fed());
    EXPECT_FALSE(async_key_state_keycode_down(76));
}

// What the user holds, published apart from the key state: a key held by synthetic input only is
// not the user's, and a new snapshot that shows a key up drops the user's hold of it (a release
// missed while the feed was away).
TEST(AsyncKeyStateFeed, ThePhysicalHoldIsPublishedApart) {
    async_key_state_map map;
    memset(&map, 0, sizeof map);
    map.keycodes[0x78][0] = 75;  // F9
    map.keycodes[0x77][0] = 74;  // F8
    char keys[32] = {};
    async_key_state_feed_begin(keys, 0, &map);
    async_key_state_feed_key(74, true);  // F8 through synthetic input
    async_key_state_feed_physical_key(75, true);
    async_key_state_feed_physical_button(2, true);
    EXPECT_TRUE(async_key_state_is_physically_down(0x78));
    EXPECT_FALSE(async_key_state_is_physically_down(0x77));
    EXPECT_TRUE(async_key_state_is_down(0x77));
    EXPECT_TRUE(async_key_state_is_physically_down(0x04));

    keys[75 / 8] |= (char)(1 << (75 % 8));
    async_key_state_feed_begin(keys, 0, &map);  // F9 still down, the middle button up
    EXPECT_TRUE(async_key_state_is_physically_down(0x78));
    EXPECT_FALSE(async_key_state_is_physically_down(0x04));
    memset(keys, 0, sizeof keys);
    async_key_state_feed_begin(keys, 0, &map);
    EXPECT_FALSE(async_key_state_is_physically_down(0x78));
    async_key_state_feed_end();
}

}  // namespace
