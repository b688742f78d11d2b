/*
 * Parses version texts into three numbers plus views of the pre-release and build parts, and ranks
 * two parsed versions. semver_parse splits the text at the first '+' and at the first '-' before
 * it, reads the numbers with parse_number and checks both tails with valid_identifiers.
 * semver_compare ranks by the numbers, then walks the pre-release identifiers in pairs through
 * compare_identifier. The views point into the caller's text, so that text must outlive the
 * result.
 */
#include "app/semver.h"

#include <cstring>

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric field or identifier: digits only, no leading zero unless it is "0" alone.
static bool parse_number(const char* s, size_t len, uint64_t* out) {
    // Empty fields and leading zeros are rejected: "0" passes, while "00" and "07" fail.
    if (len == 0 || (len > 1 && s[0] == '0')) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < len; i++) {
        if (!is_digit(s[i])) return false;
        uint64_t d = (uint64_t)(s[i] - '0');
        // This guard runs before the multiply, because v * 10 + d fits only while v <= (UINT64_MAX
        // - d) / 10. So "18446744073709551616" fails on its last digit, while
        // "18446744073709551615" passes.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

static bool all_digits(const char* s, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (!is_digit(s[i])) return false;
    return true;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones (pre-release only)
// without leading zeros.
static bool valid_identifiers(const char* s, size_t len, bool numeric_rule) {
    size_t start = 0;
    // The loop runs one step past the end, so the end acts as a final '.' and closes the last
    // identifier. An empty text, or a leading, trailing or doubled dot, gives n == 0 and fails.
    for (size_t i = 0; i <= len; i++) {
        if (i < len && s[i] != '.') {
            if (!is_ident_char(s[i])) return false;
            continue;
        }
        size_t n = i - start;
        if (n == 0) return false;
        uint64_t ignored;
        // Only all-digit identifiers are held to the leading-zero rule: "01" fails in a
        // pre-release, but build metadata may keep "001".
        if (numeric_rule && all_digits(s + start, n) && !parse_number(s + start, n, &ignored)) return false;
        start = i + 1;
    }
    return true;
}

bool semver_parse(const char* text, semver* out) {
    if (!text || !out) return false;
    *out = semver{};
    const char* end = text + strlen(text);
    const char* plus = strchr(text, '+');
    const char* core_end = plus ? plus : end;
    // The '-' is searched only before the '+', so a hyphen inside build metadata does not start a
    // pre-release.
    const char* dash = static_cast<const char*>(memchr(text, '-', (size_t)(core_end - text)));
    const char* numbers_end = dash ? dash : core_end;

    uint64_t* fields[3] = {&out->major, &out->minor, &out->patch};
    const char* p = text;
    for (int i = 0; i < 3; i++) {
        const char* stop = i < 2 ? static_cast<const char*>(memchr(p, '.', (size_t)(numbers_end - p))) : numbers_end;
        if (!stop || !parse_number(p, (size_t)(stop - p), fields[i])) return false;
        p = stop + 1;
    }
    if (dash) {
        out->prerelease = dash + 1;
        out->prerelease_len = (size_t)(core_end - dash - 1);
        if (!valid_identifiers(out->prerelease, out->prerelease_len, true)) return false;
    }
    if (plus) {
        out->build = plus + 1;
        out->build_len = (size_t)(end - plus - 1);
        if (!valid_identifiers(out->build, out->build_len, false)) return false;
    }
    return true;
}

static int cmp_u64(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// One pre-release identifier against another: numeric ones by value and below alphanumeric
// ones, alphanumeric ones by their ASCII bytes.
static int compare_identifier(const char* a, size_t an, const char* b, size_t bn) {
    // Examples: "9" < "10" by length, "2" < "rc" because numeric ranks lower, and "rc" < "rc1" as
    // a prefix.
    bool a_num = all_digits(a, an), b_num = all_digits(b, bn);
    if (a_num && b_num) {
        if (an != bn) return an < bn ? -1 : 1;  // no leading zeros: longer is larger
        return memcmp(a, b, an);
    }
    if (a_num != b_num) return a_num ? -1 : 1;
    int c = memcmp(a, b, an < bn ? an : bn);
    if (c != 0) return c;
    return cmp_u64(an, bn);
}

int semver_compare(const semver* a, const semver* b) {
    int c = cmp_u64(a->major, b->major);
    if (c == 0) c = cmp_u64(a->minor, b->minor);
    if (c == 0) c = cmp_u64(a->patch, b->patch);
    if (c != 0) return c;
    if (a->prerelease_len == 0 || b->prerelease_len == 0) {
        return cmp_u64(a->prerelease_len == 0, b->prerelease_len == 0);  // a release ranks above its pre-releases
    }
    size_t ai = 0, bi = 0;
    while (ai < a->prerelease_len && bi < b->prerelease_len) {
        size_t ae = ai, be = bi;
        while (ae < a->prerelease_len && a->prerelease[ae] != '.') ae++;
        while (be < b->prerelease_len && b->prerelease[be] != '.') be++;
        c = compare_identifier(a->prerelease + ai, ae - ai, b->prerelease + bi, be - bi);
        if (c != 0) return c < 0 ? -1 : 1;
        // After the last identifier, the index lands one past the length, which the final test
        // reads as no identifiers left. For example, "alpha" against "alpha.1" gives cmp_u64(0, 1)
        // = -1.
        ai = ae + 1;
        bi = be + 1;
    }
    // Equal so far: the one with more identifiers is higher.
    return cmp_u64(ai < a->prerelease_len, bi < b->prerelease_len);
}
