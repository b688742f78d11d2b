// An encoding as the independent protobuf decoder sees it: `protoc --decode_raw` prints every
// field by its tag number, so tests check our field numbering against it.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/run_command.h"

// The text protoc prints for `bytes`; fails the test (and returns "") when protoc does not run.
inline std::string protoc_decode_raw(const std::string& bytes) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("protoc_raw_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::path bin = dir / "message.bin";
    FILE* f = fopen(bin.c_str(), "wb");
    if (!f) {
        ADD_FAILURE() << "cannot write " << bin;
        return "";
    }
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    int rc = -1;
    std::string text = run_command("protoc --decode_raw < '" + bin.string() + "'", &rc);
    std::filesystem::remove_all(dir);
    if (rc != 0) {
        ADD_FAILURE() << "protoc failed (protobuf-compiler is installed by scripts/install-deps.sh)";
        return "";
    }
    return text;
}
