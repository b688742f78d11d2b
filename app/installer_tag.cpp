/*
 * Records where the installation came from as the stats' installer tag. It reads two one-time
 * sources and removes each after reading: a tag file beside the program, and a stored
 * InstallerName value that installer_tag_from_installer_name parses.
 */
#include "app/installer_tag.h"

#include <unistd.h>

#include <vector>

#include "core/xmalloc.h"
#include "foundation/stats.h"
#include "foundation/util.h"
#include "foundation/w_log.h"

bool installer_tag_from_installer_name(const char* name, std::string* tag) {
    if (!name) return false;
    std::vector<std::string> parts(1);
    for (const char* p = name; *p; p++) {
        if (*p == '.') parts.emplace_back();
        else parts.back() += *p;
    }
    // Example: "Morvane.setup.beta.2.exe" splits into five parts and gives "beta.2", while
    // "Morvane.setup.exe" has only three parts and is rejected.
    if (parts.size() <= 3 || parts[0] != "Morvane" || parts[1] != "setup" || parts.back() != "exe") return false;
    tag->clear();
    for (size_t i = 2; i + 1 < parts.size(); i++) {
        if (i > 2) *tag += '.';
        *tag += parts[i];
    }
    return true;
}

void installer_tag_apply(const char* program_dir) {
    std::string path = std::string(program_dir ? program_dir : ".") + "/Morvane.init.bin";
    byte_span data = file_read_all(path.c_str());
    // A file that exists but reads as empty still sets an empty tag.
    if (data.data || access(path.c_str(), F_OK) == 0) {
        std::string text(reinterpret_cast<const char*>(data.data ? data.data : (const uint8_t*)""), (size_t)data.size);
        xfree(data.data);
        char* trimmed = str_trim_dup(text.c_str());
        // The file is deleted so the tag is applied only once.
        if (unlink(path.c_str()) != 0) w_log_printf(W_LOG_POS_FMT "WARN: cannot delete %s\n", W_LOG_POS, path.c_str());
        w_log_printf(W_LOG_POS_FMT "installer tag from file: %s\n", W_LOG_POS, trimmed);
        stats_set_installer_tag(trimmed);
        xfree(trimmed);
    }

    char* name = registry_read_string_w(PLATFORM_REGISTRY_CURRENT_USER, "Software\\Morvane", "InstallerName");
    if (name) {
        std::string tag;
        if (installer_tag_from_installer_name(name, &tag)) {
            w_log_printf(W_LOG_POS_FMT "installer tag from InstallerName: %s\n", W_LOG_POS, tag.c_str());
            stats_set_installer_tag(tag.c_str());
        }
        xfree(name);
    }
    // Removed whether or not it parsed.
    registry_delete_value_w(PLATFORM_REGISTRY_CURRENT_USER, "Software\\Morvane", "InstallerName");
}
