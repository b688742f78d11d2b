// TEMPORARY until the resource table lands: reads resources/sounds/<id>_*.mp3 from the source tree.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "core/xmalloc.h"
#include "foundation/util.h"
byte_span load_resource_data(int id, const char* type);
// Finds the first entry the directory iterator yields whose name starts with the id and '_' (id 7
// matches "7_click.mp3" but not "17_x" or "70_x"), and only for type "MP3". Returns a copy from
// xmalloc that the caller owns, or {nullptr, 0} when nothing matches.
byte_span load_resource_data(int id, const char* type) {
    namespace fs = std::filesystem;
    for (auto& e : fs::directory_iterator(fs::path(__FILE__).parent_path().parent_path() / "resources/sounds")) {
        std::string n = e.path().filename().string();
        if (n.rfind(std::to_string(id) + "_", 0) == 0 && std::string(type) == "MP3") {
            std::ifstream in(e.path(), std::ios::binary);
            std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            void* p = xmalloc(d.size());
            memcpy(p, d.data(), d.size());
            return {(uint8_t*)p, d.size()};
        }
    }
    return {nullptr, 0};
}
