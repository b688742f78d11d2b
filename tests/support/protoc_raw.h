// An encoding as the independent protobuf decoder sees it: `protoc --decode_raw` prints every
// field by its tag number, so tests check our field numbering against it.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_command.h"
#include "tests/support/temp_files.h"

// The text protoc prints for `bytes`; fails the test (and returns "") when protoc does not run.
inline std::string protoc_decode_raw(const std::string& bytes) {
    temp_dir dir("protoc_raw_");
    if (dir.path.empty()) return "";  // the failure is reported
    std::filesystem::path bin = dir.path / "message.bin";
    FILE* f = fopen(bin.c_str(), "wb");
    if (!f) {
        ADD_FAILURE() << "cannot write " << bin;
        return "";
    }
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    int rc = -1;
    std::string text = run_command("protoc --decode_raw < '" + bin.string() + "'", &rc);
    if (rc != 0) {
        ADD_FAILURE() << "protoc failed (protobuf-compiler is installed by scripts/install-deps.sh)";
        return "";
    }
    return text;
}
