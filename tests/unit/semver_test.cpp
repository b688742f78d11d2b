/*
 * Tests semver_parse and semver_compare. Parsing fills numeric major, minor and patch, and exposes
 * the pre-release and build parts as pointer-and-length slices. Malformed text is refused: leading
 * zeros, empty identifiers, surrounding whitespace, a missing part, and values past UINT64_MAX.
 * Comparison follows pre-release and numeric precedence, and ignores build metadata.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/semver.h"

TEST(Semver, ParsesVersionsWithPreReleaseAndBuild) {
    semver v;
    ASSERT_TRUE(semver_parse("6.0.1-rc.1+6a1135d94", &v));
    EXPECT_EQ(v.major, 6u);
    EXPECT_EQ(v.minor, 0u);
    EXPECT_EQ(v.patch, 1u);
    EXPECT_EQ(std::string(v.prerelease, v.prerelease_len), "rc.1");
    EXPECT_EQ(std::string(v.build, v.build_len), "6a1135d94");
    // UINT64_MAX itself parses, while one more (in the refused list below) overflows. Hyphens may
    // sit inside a pre-release identifier, and "0a" is alphanumeric, so its leading zero is
    // allowed.
    ASSERT_TRUE(semver_parse("18446744073709551615.0.0-x-y.0a+b.-", &v));
    EXPECT_EQ(v.major, UINT64_MAX);
    EXPECT_EQ(std::string(v.prerelease, v.prerelease_len), "x-y.0a");
}

TEST(Semver, RefusesWhatIsNotASemanticVersion) {
    for (const char* text : {"", " 6.0.2", "6.0.2 ", "hello", "6.0", "6.0.2.1", "06.0.2", "6.00.2", "v6.0.2",
                             "6.0.2-", "6.0.2+", "6.0.2-rc..1", "6.0.2-01", "6.0.2+a_b", "6.0.2-rc\n", "6..2",
                             "-6.0.2", "18446744073709551616.0.0", "6.0.-2"}) {
        semver v;
        EXPECT_FALSE(semver_parse(text, &v)) << '"' << text << '"';
    }
    semver v;
    // A null text is refused like any malformed one.
    EXPECT_FALSE(semver_parse(nullptr, &v));
}

TEST(Semver, PrecedenceFollowsTheStandard) {
    // Each is lower than the next.
    const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "1.10.0", "2.0.0", "10.0.0"};
    const size_t n = sizeof order / sizeof order[0];
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < n; j++) {
            semver a, b;
            ASSERT_TRUE(semver_parse(order[i], &a) && semver_parse(order[j], &b));
            int c = semver_compare(&a, &b);
            // Reducing c to -1, 0 or 1 lets every ordered pair, including each entry with itself,
            // be checked against the index order: 13 entries give 169 comparisons.
            EXPECT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), i < j ? -1 : (i > j ? 1 : 0)) << order[i] << " vs " << order[j];
        }
    }
    semver a, b;
    ASSERT_TRUE(semver_parse("6.0.1+6a1135d94", &a) && semver_parse("6.0.1+abc", &b));
    EXPECT_EQ(semver_compare(&a, &b), 0);  // build metadata does not count
}
