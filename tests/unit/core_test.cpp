/*
 * Exercises the allocation wrappers, the array helpers built on them, and the bounded string copy
 * and format functions. Each test makes its own blocks and hands them back through xfree. The
 * array helpers take the old pointer and return the one to keep, which the tests assign back
 * before the next call. Death tests check that overflowing sizes and bad indices end the process
 * with the expected assertion text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/strxcpy.h"
#include "core/sxprintf.h"
#include "core/wcsxcpy.h"
#include "core/xmalloc.h"

// The zero cases differ: xcalloc(0, 0) gives null, but xcalloc(0, 8) gives a real block that must
// still go to xfree.
TEST(CoreAlloc, ZeroSizedRequests) {
    EXPECT_EQ(xmalloc(0), nullptr);
    EXPECT_EQ(xmemdup("abc", 0), nullptr);
    EXPECT_EQ(xmemdup(nullptr, 3), nullptr);
    EXPECT_EQ(xstrndup("abc", 0), nullptr);
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    EXPECT_EQ(xcalloc(0, 0), nullptr);
    void* zero_items = xcalloc(0, 8);
    EXPECT_NE(zero_items, nullptr);
    xfree(zero_items);
    xfree(nullptr);
    void* grown = xrealloc(nullptr, 16);
    ASSERT_NE(grown, nullptr);
    // The block is not freed after this call, so shrinking to zero is expected to release it and
    // return null.
    EXPECT_EQ(xrealloc(grown, 0), nullptr);
}

TEST(CoreAlloc, CallocZeroesAndDuplicatesCopy) {
    auto* z = static_cast<unsigned char*>(xcalloc(5, 3));
    // 5 items of 3 bytes gives 15 bytes, and each of them must read zero.
    for (int i = 0; i < 15; i++) EXPECT_EQ(z[i], 0);
    xfree(z);
    // The embedded NUL shows that xmemdup copies by length, and memcmp checks all 3 bytes, not
    // just up to the NUL.
    char* d = static_cast<char*>(xmemdup("a\0b", 3));
    EXPECT_EQ(memcmp(d, "a\0b", 3), 0);
    xfree(d);
    // Unlike xstrndup with n of 0, the empty string still gives a real, terminated copy.
    char* e = xstrdup("");
    EXPECT_STREQ(e, "");
    xfree(e);
}

TEST(CoreAlloc, Strndup) {
    struct {
        const char* s;
        size_t n;
        const char* want;
    } cases[] = {{"abcdef", 3, "abc"}, {"ab", 10, "ab"}, {"", 5, ""}, {"abc", 3, "abc"}};
    for (auto& c : cases) {
        char* got = xstrndup(c.s, c.n);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.want) << c.s << " " << c.n;
        xfree(got);
    }
}

TEST(CoreAlloc, ImpossibleRequestsEndTheProcess) {
    // out_of_memory writes its message with the NUL byte, then fails the assertion.
    EXPECT_DEATH(xmalloc(SIZE_MAX), "out of memory");
    // (SIZE_MAX / 2) * 4 does not fit in size_t, so the product must not wrap to a small request.
    EXPECT_DEATH(xcalloc(SIZE_MAX / 2, 4), "out of memory");
    int* block = static_cast<int*>(xcalloc(1, sizeof(int)));
    EXPECT_DEATH(xarray_resize(block, 1, SIZE_MAX / 2, 4), "out of memory");
    // The count here is the old count, so the new size is (SIZE_MAX / 4 + 1) * 8, which overflows.
    EXPECT_DEATH(xarray_insert(block, 0, SIZE_MAX / 4, 8), "out of memory");
    // SIZE_MAX + 1 wraps to 0, yet the call must still die rather than return a zero-sized block.
    EXPECT_DEATH(xarray_insert(block, 0, SIZE_MAX, 1), "out of memory");
    xfree(block);
}

TEST(CoreAlloc, ChecksStayOnInEveryBuild) {
    // These are the assertion texts of the array helpers; they must fire in release builds too.
    int* block = static_cast<int*>(xcalloc(2, sizeof(int)));
    EXPECT_DEATH(xarray_insert(nullptr, 0, 0, 4), "ptr");
    // The arguments are pointer, index, old count and item size; index 3 is past a count of 2.
    EXPECT_DEATH(xarray_insert(block, 3, 2, 4), "index <= count");
    EXPECT_DEATH(xarray_resize(block, 2, 3, 0), "size");
    // Removing index 2 from 2 items is one past the last item.
    EXPECT_DEATH(xarray_remove(block, 2, 2, 4), "ptr && index < count");
    EXPECT_DEATH(xarray_remove(block, 0, 2, 0), "item_size");
    char dst[4];
    EXPECT_DEATH(strxcpy(dst, nullptr, 4), "src != NULL");
    EXPECT_DEATH(strxcpy(nullptr, "a", 4), "dst != NULL");
    xfree(block);
}

// Building from a length keeps embedded NULs, so zeroed slots take part in the comparison.
static std::string letters(const char* block, size_t count) { return std::string(block, count); }

TEST(CoreArray, ResizeZeroesNewItemsAndFreesAtZero) {
    // Growing from null with an old count of 0 allocates, and the 3 new bytes come back zeroed.
    char* a = static_cast<char*>(xarray_resize(nullptr, 0, 3, 1));
    EXPECT_EQ(letters(a, 3), std::string(3, '\0'));
    memcpy(a, "abc", 3);
    // The same count returns the same pointer unchanged.
    EXPECT_EQ(xarray_resize(a, 3, 3, 1), a);
    a = static_cast<char*>(xarray_resize(a, 3, 5, 1));
    // Old items keep their bytes, and only the 2 added slots are zeroed.
    EXPECT_EQ(letters(a, 5), std::string("abc\0\0", 5));
    a = static_cast<char*>(xarray_resize(a, 5, 2, 1));
    EXPECT_EQ(letters(a, 2), "ab");
    EXPECT_EQ(xarray_resize(a, 2, 0, 1), nullptr);
}

TEST(CoreArray, InsertAndRemove) {
    char* a = static_cast<char*>(xmalloc(1));
    a[0] = 'B';
    // At index 0 the existing 'B' shifts to slot 1, and the new slot 0 is zeroed.
    a = static_cast<char*>(xarray_insert(a, 0, 1, 1));  // at the front
    EXPECT_EQ(letters(a, 2), std::string("\0B", 2));
    a[0] = 'A';
    // Index 2 equals the count, which appends.
    a = static_cast<char*>(xarray_insert(a, 2, 2, 1));  // at the end
    EXPECT_EQ(letters(a, 3), std::string("AB\0", 3));
    a[2] = 'D';
    // 'D' shifts from slot 2 to slot 3, leaving a zeroed slot 2 for 'C'.
    a = static_cast<char*>(xarray_insert(a, 2, 3, 1));  // in the middle
    a[2] = 'C';
    EXPECT_EQ(letters(a, 4), "ABCD");
    a = static_cast<char*>(xarray_remove(a, 1, 4, 1));
    EXPECT_EQ(letters(a, 3), "ACD");
    a = static_cast<char*>(xarray_remove(a, 2, 3, 1));
    EXPECT_EQ(letters(a, 2), "AC");
    a = static_cast<char*>(xarray_remove(a, 0, 2, 1));
    EXPECT_EQ(letters(a, 1), "C");
    // Removing the last item leaves a count of 0 and returns null.
    EXPECT_EQ(xarray_remove(a, 0, 1, 1), nullptr);
}

TEST(CoreArray, MoveKeepsTheOtherItemsInOrder) {
    struct {
        size_t from, to;
        const char* want;
    } cases[] = {{0, 3, "BCDA"}, {3, 0, "DABC"}, {1, 2, "ACBD"}, {2, 1, "ACBD"}, {2, 2, "ABCD"}};
    for (auto& c : cases) {
        // Items of 4 bytes, so that moves copy whole items.
        uint32_t* a = static_cast<uint32_t*>(xmalloc(4 * sizeof(uint32_t)));
        for (int i = 0; i < 4; i++) a[i] = 'A' + i;
        a = static_cast<uint32_t*>(xarray_move(a, 4, sizeof(uint32_t), c.from, c.to));
        std::string got;
        for (int i = 0; i < 4; i++) got += (char)a[i];
        EXPECT_EQ(got, c.want) << c.from << "->" << c.to;
        xfree(a);
    }
    // An index past the end is a fatal check, found before any item is copied.
    uint32_t* a = static_cast<uint32_t*>(xcalloc(4, sizeof(uint32_t)));
    EXPECT_DEATH(xarray_move(a, 4, sizeof(uint32_t), 4, 0), "from < count && to < count");
    EXPECT_DEATH(xarray_move(a, 4, sizeof(uint32_t), 0, 4), "from < count && to < count");
    xfree(a);
}

TEST(CoreCopy, Strxcpy) {
    struct {
        const char* src;
        int32_t size;
        int32_t want_n;
        const char* want;  // null: buffer untouched
    } cases[] = {{"hello", 3, 2, "he"}, {"hello", 1, 0, ""}, {"hello", 0, 0, nullptr},
                 {"hello", -5, 0, nullptr}, {"hello", 6, 5, "hello"}, {"hello", 100, 5, "hello"}};
    for (auto& c : cases) {
        char buf[8];
        // The 'x' fill shows whether any byte was written.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(strxcpy(buf, c.src, c.size), c.want_n) << c.size;
        if (c.want) EXPECT_STREQ(buf, c.want) << c.size;
        else EXPECT_EQ(buf[0], 'x');
    }
}

TEST(CoreCopy, Strxncpy) {
    char buf[10];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(strxncpy(buf, 10, "hello", 3), 3);
    EXPECT_STREQ(buf, "hel");
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(strxncpy(buf, 10, "hello", 0), 0);
    EXPECT_EQ(buf[0], 'x');  // untouched, not even terminated
    EXPECT_EQ(strxncpy(buf, 0, "hello", 3), 0);
    EXPECT_EQ(buf[0], 'x');
    // A destination of 4 bytes keeps 3 characters and the NUL, even though 10 source bytes are
    // allowed.
    EXPECT_EQ(strxncpy(buf, 4, "hello", 10), 3);
    EXPECT_STREQ(buf, "hel");
    // A field without a terminator stops at src_len; one with a NUL stops there.
    const char field[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(strxncpy(buf, 10, field, 4), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(strxncpy(buf, 10, "ab\0cd", 5), 2);
    EXPECT_STREQ(buf, "ab");
}

TEST(CoreCopy, Wcsxcpy) {
    char16_t buf[4];
    // As with strxcpy, a buffer of 4 char16_t holds 3 characters and the terminator.
    EXPECT_EQ(wcsxcpy(buf, u"hello", 4), 3);
    EXPECT_EQ(std::u16string(buf), u"hel");
    EXPECT_EQ(wcsxcpy(buf, u"", 4), 0);
    EXPECT_EQ(buf[0], 0);
    buf[0] = u'x';
    EXPECT_EQ(wcsxcpy(buf, u"hello", 0), 0);
    EXPECT_EQ(buf[0], u'x');
}

TEST(CoreFormat, Sxprintf) {
    char buf[4];
    // The return is the full formatted length, 6, not the 3 characters that fit.
    EXPECT_EQ(sxprintf(buf, sizeof buf, "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(sxprintf(buf, sizeof buf, "%d", 12), 2);
    EXPECT_STREQ(buf, "12");
    char one[1] = {'x'};
    // A 1-byte buffer gets only the terminator, while the return still reports 3.
    EXPECT_EQ(sxprintf(one, 1, "abc"), 3);
    EXPECT_EQ(one[0], '\0');
}

TEST(CoreFormat, SxprintfAtBuildsPieceByPiece) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    size_t pos = 0;
    // Each return is added to pos, so the next piece starts where the last one ended: 3, then 7.
    pos += sxprintf_at(buf, sizeof buf, pos, "%s", "abc");
    pos += sxprintf_at(buf, sizeof buf, pos, "%d", 1234);
    EXPECT_EQ(pos, 7u);
    EXPECT_STREQ(buf, "abc1234");
    pos += sxprintf_at(buf, sizeof buf, pos, "%s", "zz");  // cut: only the room up to the NUL
    // pos moves on by the full length 2, to 9, although nothing more fit after the 7 bytes and the
    // NUL.
    EXPECT_EQ(pos, 9u);
    EXPECT_STREQ(buf, "abc1234");
    // At or past the buffer's end, nothing is written and 0 is returned, while the NUL at slot 7
    // stays.
    EXPECT_EQ(sxprintf_at(buf, sizeof buf, pos, "more"), 0);
    EXPECT_EQ(sxprintf_at(buf, sizeof buf, 8, "more"), 0);
    EXPECT_EQ(buf[7], '\0');
}
