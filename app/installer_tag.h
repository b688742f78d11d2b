// The installer tag: which installer put the program on the machine, counted in the usage
// statistics. An installer leaves it either in the file "Morvane.init.bin" beside the program or
// as its own file name in the per-user value "InstallerName" (the registry stand-in); both are
// read once and deleted.
#pragma once
#include <string>

// The tag within an installer's file name: "Morvane.setup.<tag>.exe", the tag itself possibly
// holding dots. False for a name of another shape.
bool installer_tag_from_installer_name(const char* name, std::string* tag);

// The start-up step: the file first, then the value (whose tag, when it has one, wins); the
// tag found goes to the statistics. The file and the value are deleted.
void installer_tag_apply(const char* program_dir);
