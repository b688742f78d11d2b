/*
 * Builds, writes, reads and deletes desktop entry files whose Exec line carries an argument
 * vector. Writing quotes each argument, joins them with spaces and then escapes the whole line for
 * the file format. Reading undoes those steps in reverse order: file escapes first, then quote
 * splitting, then doubled percent signs. desktop_entry_write also creates missing folders and sets
 * the file mode, and desktop_entry_read_exec takes the first Exec key of the [Desktop Entry]
 * group.
 */
#include "platform/desktop_entry.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <sstream>

#include "platform/file.h"

namespace {

// Characters that the format reserves: an argument holding one is quoted.
bool is_reserved(char c) { return strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr && c != '\0'; }

bool escaped_in_quotes(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

std::string quote_argument(const std::string& arg) {
    bool quote = arg.empty();
    for (char c : arg) quote = quote || is_reserved(c);
    std::string out;
    if (quote) out += '"';
    for (char c : arg) {
        if (quote && escaped_in_quotes(c)) out += '\\';
        out += c;
        if (c == '%') out += '%';
    }
    if (quote) out += '"';
    return out;
}

// Only backslash, newline, tab and carriage return are escaped; spaces stay as they are.
std::string escape_for_file(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// A lone trailing backslash, or one before a letter outside the format, is copied unchanged. \s
// also gives a space, although escape_for_file never writes it.
std::string unescape_from_file(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default:  // not an escape of the format: kept as it stands
            out += '\\';
            out += text[i];
        }
    }
    return out;
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Each %% becomes %, and a lone % stays: 50%%% gives 50%%.
std::string undouble_percent(const std::string& arg) {
    std::string out;
    for (size_t i = 0; i < arg.size(); i++) {
        out += arg[i];
        if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') i++;
    }
    return out;
}

}  // namespace

// XDG_CONFIG_HOME counts only when it is absolute. Otherwise HOME is used, then the passwd entry,
// and the result is empty when no absolute home is found.
std::string desktop_entry_user_autostart_dir(void) {
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config) + "/autostart";
    const char* home = getenv("HOME");
    if (!home || home[0] != '/') {
        struct passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/') return "";
    return std::string(home) + "/.config/autostart";
}

std::string desktop_entry_exec_value(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        line += quote_argument(arg);
    }
    return escape_for_file(line);
}

// Outside quotes, space, tab and newline separate arguments and a backslash takes the next
// character literally. Inside quotes, a backslash escapes only ", `, $ and \. Quotes may sit
// mid-argument: a"b c"d gives one argument, ab cd. An unclosed quote clears argv and returns
// false.
bool desktop_entry_split_quoted(const std::string& text, std::vector<std::string>* argv) {
    argv->clear();
    size_t i = 0;
    const size_t n = text.size();
    for (;;) {
        while (i < n && is_separator(text[i])) i++;
        if (i == n) return true;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || !is_separator(text[i]))) {
            const char c = text[i++];
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && i < n && (!quoted || escaped_in_quotes(text[i]))) {
                arg += text[i++];
            } else {
                arg += c;
            }
        }
        if (quoted) {
            argv->clear();
            return false;
        }
        argv->push_back(std::move(arg));
    }
}

bool desktop_entry_parse_exec_value(const std::string& value, std::vector<std::string>* argv) {
    if (!desktop_entry_split_quoted(unescape_from_file(value), argv)) return false;
    for (std::string& arg : *argv) arg = undouble_percent(arg);
    return true;
}

std::string desktop_entry_text(const std::string& name, const std::vector<std::string>& argv) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + escape_for_file(name) + "\n"
           "Exec=" + desktop_entry_exec_value(argv) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// The loop starts at index 1 so that a leading slash names no folder, and it creates each prefix
// up to the last slash, accepting EEXIST. chmod runs after the replacement, so when it fails the
// new file stays and the errno is returned.
int desktop_entry_write(const std::string& path, const std::string& name, const std::vector<std::string>& argv,
                        mode_t mode, mode_t dir_mode) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // Each missing folder on the way, like mkdir -p.
        for (size_t at = path.find('/', 1); at != std::string::npos && at <= slash; at = path.find('/', at + 1)) {
            if (mkdir(path.substr(0, at).c_str(), dir_mode) != 0 && errno != EEXIST) return errno;
        }
    }
    const std::string text = desktop_entry_text(name, argv);
    int rc = platform_file_replace_via_temp(path.c_str(), text.data(), text.size());
    if (rc != 0) return rc;
    return chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

// Returns errno when the open fails, EIO on a read error, EINVAL for an unclosed quote and ENODATA
// when no Exec key is found.
int desktop_entry_read_exec(const std::string& path, std::vector<std::string>* argv) {
    argv->clear();
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) return errno;
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) return EIO;
    std::istringstream in(text);
    std::string line;
    bool in_group = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            // Only the exact header [Desktop Entry] turns reading on; any other header turns it
            // off.
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        size_t key_end = eq;
        while (key_end > 0 && line[key_end - 1] == ' ') key_end--;
        // Spaces before = are allowed, but keys such as Exec[de] or ExecX are skipped.
        if (line.compare(0, key_end, "Exec") != 0 || key_end != 4) continue;
        size_t value_start = eq + 1;
        while (value_start < line.size() && line[value_start] == ' ') value_start++;
        return desktop_entry_parse_exec_value(line.substr(value_start), argv) ? 0 : EINVAL;
    }
    return ENODATA;
}

// A missing file gives ENOENT.
int desktop_entry_delete(const std::string& path) {
    return unlink(path.c_str()) == 0 ? 0 : errno;
}
