// Temporary directories and whole-file reads for tests.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Makes a new, empty directory "/tmp/<prefix>XXXXXX" and returns its path; fails the test and
// returns "" when it cannot.
inline std::string make_temp_dir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        ADD_FAILURE() << "cannot make " << tmpl << ": " << strerror(errno);
        return "";
    }
    return tmpl;
}

// A temporary directory (make_temp_dir) removed with everything in it at the end of its scope.
struct temp_dir {
    std::filesystem::path path;
    explicit temp_dir(const std::string& prefix) : path(make_temp_dir(prefix)) {}
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
};

// The bytes of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<uint8_t> read_file_bytes(const std::filesystem::path& p) {
    std::string bytes = read_file(p);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}
