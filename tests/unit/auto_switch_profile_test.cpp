// Which profile the desktop selects: a table of profile lists, foreground windows and running
// processes.
#include "app/auto_switch_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Short names for the three trigger types. In the table, NAME is matched against a program's
// binary name, PATH against its binary path and TITLE against its window title.
constexpr auto NAME = MORVANE_ACTIVATION_TRIGGER_TYPE_BINARY_NAME;
constexpr auto PATH = MORVANE_ACTIVATION_TRIGGER_TYPE_BINARY_PATH;
constexpr auto TITLE = MORVANE_ACTIVATION_TRIGGER_TYPE_WINDOW_TITLE;

// One trigger as a table row writes it. target() copies its three fields, in this order, into a
// morvane_activation_trigger_t.
struct trigger {
    morvane_activation_trigger_type_t type;
    const char* text;
    bool active_window_only;
};

// One running program: binary name, path and (foreground only) window title; null for none.
struct program {
    const char* name;
    const char* path;
    const char* title;
};

// One row of the table. current is the index of the profile selected now, and expected is the
// index auto_switch_profile_target must return. For example, "nothing matches" has two profiles,
// current 0 and expected 1, which is the last one.
struct scenario {
    const char* what;
    std::vector<std::vector<trigger>> profiles;  // the last is the fallback (Default)
    size_t current;
    program foreground;  // all null: no foreground entry
    std::vector<program> background;
    size_t expected;
};

// The entry borrows the program's strings without copying them. The const_cast is there only
// because the entry's fields are non-const char*.
process_monitor_entry entry_of(const program& p, uint32_t pid) {
    return {pid, const_cast<char*>(p.name), const_cast<char*>(p.path), const_cast<char*>(p.title)};
}

// A settings record pointing into the scenario's own storage (nothing to release).
size_t target(const scenario& s) {
    // Every trigger vector is pushed before any profile takes a data() pointer into it. So no
    // later reallocation can leave a profile pointing at moved storage, and all of it lives until
    // the call returns.
    std::vector<std::vector<morvane_activation_trigger_t>> triggers;
    for (const auto& list : s.profiles) {
        std::vector<morvane_activation_trigger_t> t;
        for (const trigger& tr : list) t.push_back({tr.type, const_cast<char*>(tr.text), tr.active_window_only});
        triggers.push_back(t);
    }
    // Value-initialised, so every profile field other than the two set below stays zero.
    std::vector<morvane_profile_t> profiles(s.profiles.size());
    for (size_t i = 0; i < profiles.size(); i++) {
        profiles[i].activation_triggers_count = (pb_size_t)triggers[i].size();
        profiles[i].activation_triggers = triggers[i].data();
    }
    morvane_settings_t settings{};
    settings.profile = s.current;
    settings.profiles_count = (pb_size_t)profiles.size();
    settings.profiles = profiles.data();

    std::vector<process_monitor_entry> processes;
    // Background pids count up from 100 (100, 101, ...), so none of them equals the foreground
    // entry's pid 1.
    for (size_t i = 0; i < s.background.size(); i++) processes.push_back(entry_of(s.background[i], 100 + (uint32_t)i));
    process_monitor_entry fg = entry_of(s.foreground, 1);
    // The foreground counts as absent only when all three fields are null. The {"", "", ""} row
    // therefore passes an entry whose strings are empty.
    bool has_fg = s.foreground.name || s.foreground.path || s.foreground.title;
    return auto_switch_profile_target(&settings, has_fg ? &fg : nullptr, processes.data(), processes.size());
}

const program kGame = {"game.exe", "C:\\Games\\game.exe", "Game"};
const program kVoice = {"voice", "/usr/bin/voice", nullptr};
const program kShell = {"explorer.exe", "C:\\windows\\explorer.exe", "Task Switching"};

}  // namespace

// Each row is traced through target(). In "the last profile's match keeps the current one", only
// the last profile (index 2) matches explorer.exe in the foreground, and the expected result is
// the current profile 1, not 2.
TEST(AutoSwitchProfile, TargetTable) {
    const scenario table[] = {
        {"first matching profile wins", {{{NAME, "game.exe", false}}, {{NAME, "game.exe", false}}, {}}, 2, kGame, {}, 0},
        {"profile order decides, not trigger position",
         {{{NAME, "other", false}, {NAME, "game.exe", false}}, {{NAME, "game.exe", false}}, {}}, 2, kGame, {}, 0},
        {"nothing matches: the last profile", {{{NAME, "game.exe", false}}, {}}, 0, kVoice, {}, 1},
        {"no foreground and no processes: the last profile", {{{NAME, "game.exe", false}}, {}}, 0, {}, {}, 1},
        {"the last profile's match keeps the current one",
         {{{NAME, "game.exe", false}}, {}, {{NAME, "explorer.exe", true}}}, 1, kShell, {}, 1},
        {"the last profile's match keeps the current one even if it is the last",
         {{{NAME, "game.exe", false}}, {{NAME, "explorer.exe", true}}}, 1, kShell, {}, 1},
        {"comparison is case-sensitive", {{{NAME, "Game.exe", false}}, {}}, 0, kGame, {}, 1},
        {"comparison is whole-text", {{{NAME, "game", false}}, {}}, 0, kGame, {}, 1},
        {"binary path", {{{PATH, "C:\\Games\\game.exe", false}}, {}}, 1, kGame, {}, 0},
        {"window title of the foreground window", {{{TITLE, "Game", true}}, {}}, 1, kGame, {}, 0},
        {"a background process matches without active-window-only", {{{NAME, "voice", false}}, {}}, 1, kGame, {kVoice}, 0},
        {"a background process does not match with active-window-only", {{{NAME, "voice", true}}, {}}, 1, kGame, {kVoice}, 1},
        {"active-window-only matches in the foreground", {{{NAME, "voice", true}}, {}}, 1, kVoice, {}, 0},
        {"background processes match with no foreground entry", {{{PATH, "/usr/bin/voice", false}}, {}}, 1, {}, {kVoice}, 0},
        {"triggers without text are skipped", {{{NAME, nullptr, false}, {NAME, "", false}}, {}}, 0, {"", "", ""}, {}, 1},
        {"an unknown trigger type never matches", {{{(morvane_activation_trigger_type_t)3, "game.exe", false}}, {}}, 0, kGame, {}, 1},
        {"one profile only: stays", {{{NAME, "game.exe", false}}}, 0, kGame, {}, 0},
    };
    // On a failure, the row's description is printed, so the failing scenario can be told apart
    // from the others.
    for (const scenario& s : table) EXPECT_EQ(target(s), s.expected) << s.what;
}
