#include "platform/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "platform/file.h"

// One line per value: "<root>\t<key>\t<name>\t<type>\t<data as hex>\n".
namespace {

struct entry {
    uint32_t root;
    std::string key;
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
};

std::mutex g_lock;
std::string g_path = "Morvane.registry";

bool valid_text(const char* s) { return s && !strpbrk(s, "\t\r\n"); }

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_line(const std::string& line, entry* e) {
    std::string f[5];
    size_t start = 0;
    for (int i = 0; i < 5; i++) {
        size_t tab = i < 4 ? line.find('\t', start) : std::string::npos;
        if (i < 4 && tab == std::string::npos) return false;
        f[i] = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        start = tab + 1;
    }
    char* end = nullptr;
    e->root = (uint32_t)strtoul(f[0].c_str(), &end, 10);
    if (f[0].empty() || *end) return false;
    e->type = (uint32_t)strtoul(f[3].c_str(), &end, 10);
    if (f[3].empty() || *end) return false;
    if (f[4].size() % 2) return false;
    e->data.clear();
    for (size_t i = 0; i < f[4].size(); i += 2) {
        int hi = hex_value(f[4][i]), lo = hex_value(f[4][i + 1]);
        if (hi < 0 || lo < 0) return false;
        e->data.push_back((uint8_t)(hi * 16 + lo));
    }
    e->key = f[1];
    e->name = f[2];
    return true;
}

// Reads every value; a missing file is an empty store. Lines that do not parse are skipped.
int load(std::vector<entry>* out) {
    out->clear();
    FILE* f = fopen(g_path.c_str(), "rbe");
    if (!f) return errno == ENOENT ? 0 : errno;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    int rc = ferror(f) ? EIO : 0;
    fclose(f);
    if (rc) return rc;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        entry e;
        if (parse_line(text.substr(start, nl - start), &e)) out->push_back(std::move(e));
        start = nl + 1;
    }
    return 0;
}

int store(const std::vector<entry>& entries) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const entry& e : entries) {
        text += std::to_string(e.root) + '\t' + e.key + '\t' + e.name + '\t' + std::to_string(e.type) + '\t';
        for (uint8_t b : e.data) {
            text += digits[b >> 4];
            text += digits[b & 15];
        }
        text += '\n';
    }
    return platform_file_replace_via_temp(g_path.c_str(), text.data(), text.size());
}

std::vector<entry>::iterator find(std::vector<entry>& entries, uint32_t root, const char* key, const char* name) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->root == root && same(it->key, key) && same(it->name, name)) return it;
    }
    return entries.end();
}

// The validate-lock-load-find preamble of every access: refuses keys and names with a tab or
// line break, then runs op(entries, position of the value or end) with the lock held.
template <typename F>
int with_value(uint32_t root, const char* subkey, const char* name, F op) {
    if (!valid_text(subkey) || !valid_text(name)) return EINVAL;
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<entry> entries;
    int rc = load(&entries);
    if (rc) return rc;
    return op(entries, find(entries, root, subkey, name));
}

}  // namespace

void platform_registry_set_file(const char* path) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_path = path && path[0] ? path : "Morvane.registry";
}

int platform_registry_read(platform_registry_root root, const char* subkey, const char* name, uint32_t* type,
                           std::vector<uint8_t>* data) {
    return with_value(root, subkey, name, [&](std::vector<entry>& entries, std::vector<entry>::iterator it) {
        if (it == entries.end()) return ENOENT;
        if (type) *type = it->type;
        if (data) *data = it->data;
        return 0;
    });
}

int platform_registry_write(platform_registry_root root, const char* subkey, const char* name, uint32_t type,
                            const void* data, size_t size) {
    if (!data && size) return EINVAL;
    return with_value(root, subkey, name, [&](std::vector<entry>& entries, std::vector<entry>::iterator it) {
        if (it == entries.end()) {
            entries.push_back(entry{root, subkey, name, type, {}});
            it = entries.end() - 1;
        }
        it->type = type;
        const uint8_t* p = static_cast<const uint8_t*>(data);
        it->data.assign(p, p + size);
        return store(entries);
    });
}

int platform_registry_delete(platform_registry_root root, const char* subkey, const char* name) {
    return with_value(root, subkey, name, [&](std::vector<entry>& entries, std::vector<entry>::iterator it) {
        if (it == entries.end()) return ENOENT;
        entries.erase(it);
        return store(entries);
    });
}
