// The process-wide command line (foundation/cli_args.h) for a test.
#pragma once
#include <string>
#include <vector>

#include "foundation/cli_args.h"

// "morvane" and args as an argument vector; the strings stay owned by args.
inline std::vector<const char*> argv_of(std::vector<std::string>& args) {
    args.insert(args.begin(), "morvane");
    std::vector<const char*> argv;
    for (const std::string& s : args) argv.push_back(s.c_str());
    return argv;
}

// The global record for the getters, filled from args with `program` as the program's file;
// released at the end of the scope.
struct global_args {
    explicit global_args(std::vector<std::string> args, const char* program = "/opt/morvane/morvane") {
        std::vector<const char*> argv = argv_of(args);
        cli_args_init_at((int)argv.size(), argv.data(), program);
    }
    ~global_args() { cli_args_deinit(); }
    global_args(const global_args&) = delete;
    global_args& operator=(const global_args&) = delete;
};
