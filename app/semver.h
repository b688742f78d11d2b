// Semantic versions (SemVer 2.0.0): strict parsing and precedence.
#pragma once
#include <cstddef>
#include <cstdint>

// A parsed version. The pre-release and build texts point into the parsed text (they live
// as long as it does) and are not terminated: use their lengths. Empty when absent.
struct semver {
    uint64_t major;
    uint64_t minor;
    uint64_t patch;
    const char* prerelease;
    size_t prerelease_len;
    const char* build;
    size_t build_len;
};

// Parses "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" exactly as SemVer 2.0.0 writes it: no
// blanks, no leading zeros in numbers, no empty identifiers. Numbers above 2^64 - 1 fail.
bool semver_parse(const char* text, semver* out);

// Precedence: <0, 0 or >0 as a is lower than, equal to or higher than b. Build metadata
// does not count; a pre-release is lower than its release.
int semver_compare(const semver* a, const semver* b);
