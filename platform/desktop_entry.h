// Desktop entries (the freedesktop.org format) as a session's autostart reads them: the
// folders, the Exec value built from and read back into an argument vector, and whole entry
// files written, read and deleted. Nothing here logs; failures are error numbers.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// The user's autostart folder: $XDG_CONFIG_HOME/autostart, or ~/.config/autostart ($HOME, else
// the password database) when XDG_CONFIG_HOME is unset or not absolute. "" when none is known.
std::string desktop_entry_user_autostart_dir(void);
// The folder of autostart entries of every user, root's to change.
inline constexpr const char* DESKTOP_ENTRY_SYSTEM_AUTOSTART_DIR = "/etc/xdg/autostart";

// The Exec value of an argument vector as it stands in the file: arguments with a reserved
// character (or empty) in double quotes with \ before " ` $ and \, every % doubled, then the
// file's own escapes (\\, \n, \t, \r).
std::string desktop_entry_exec_value(const std::vector<std::string>& argv);
// The inverse: the value as it stands in the file. %% gives %; other field codes are kept as
// they stand. False (and *argv empty) on an unterminated quote.
bool desktop_entry_parse_exec_value(const std::string& value, std::vector<std::string>* argv);
// Splits a text quoted by the rules of an Exec value without the file's escapes and without
// field codes (% is an ordinary character): the form of the program's own rebuilt command
// lines. Blanks, tabs and line feeds separate; "..." groups, with \ escaping " ` $ and \ inside;
// a \ outside quotes escapes the next character. False on an unterminated quote.
bool desktop_entry_split_quoted(const std::string& text, std::vector<std::string>* argv);

// The whole file of an application entry named `name` that runs argv.
std::string desktop_entry_text(const std::string& name, const std::vector<std::string>& argv);
// Writes that file durably (through a temporary file and a rename) with the given mode,
// creating its folder (mode dir_mode) when missing. Returns 0 or an error number.
int desktop_entry_write(const std::string& path, const std::string& name, const std::vector<std::string>& argv,
                        mode_t mode, mode_t dir_mode);
// Reads the Exec value of the "[Desktop Entry]" group. 0, ENOENT when the file is missing,
// ENODATA when it has no Exec key, EINVAL when the value does not parse, or an error number.
int desktop_entry_read_exec(const std::string& path, std::vector<std::string>* argv);
// Deletes the file. 0, ENOENT when there was none, or an error number.
int desktop_entry_delete(const std::string& path);
