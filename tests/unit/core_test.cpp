#include <gtest/gtest.h>

#include <cstring>

#include "core/strxcpy.h"
#include "core/sxprintf.h"
#include "core/xmalloc.h"

TEST(Core, StrxcpyBounds) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(strxcpy(buf, "hello", 3), 2);
    EXPECT_STREQ(buf, "he");
}

TEST(Core, SxprintfCuts) {
    char buf[4];
    EXPECT_EQ(sxprintf(buf, sizeof buf, "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
}
