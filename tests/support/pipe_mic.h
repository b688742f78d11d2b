// A pipe source of the test's own on the current sound server (16 kHz mono s16, as the
// harness's), so that removing it and loading it again troubles no other test.
#pragma once
#include <string>

#include "tests/support/run_command.h"
#include "tests/support/temp_files.h"

struct pipe_mic {
    temp_dir dir{"morvane-mic-"};
    std::string name, fifo, module;
    explicit pipe_mic(const std::string& source_name) : name(source_name), fifo((dir.path / "mic.fifo").string()) {
        load();
    }
    void load() {
        module = run_command("pactl load-module module-pipe-source source_name=" + name + " file=" + fifo +
                             " format=s16le rate=16000 channels=1 2>&1");
        while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
    }
    bool loaded() const { return !module.empty() && module.find_first_not_of("0123456789") == std::string::npos; }
    void unload() {
        if (loaded()) run_command("pactl unload-module " + module + " 2>&1");
        module.clear();
    }
    ~pipe_mic() { unload(); }
};
