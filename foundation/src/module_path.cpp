#include "kestrin/module_path.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <string>

#include "platform/text.h"

namespace {

// The main program's link-map entry has an empty name, and the name the loader keeps for a
// library may be relative; the kernel's link gives the program's absolute path.
std::string ProgramPath() {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) return buffer.substr(0, n);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::u16string GetCurrentModulePath() {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&GetCurrentModulePath), &info,
                reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
        throw std::runtime_error(std::to_string(errno != 0 ? errno : ENOENT));
    }
    std::string path;
    if (map != nullptr && map->l_name != nullptr && map->l_name[0] == '/') {
        path = map->l_name;
    } else if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
        char resolved[PATH_MAX];
        if (realpath(map->l_name, resolved) != nullptr) path = resolved;
    } else {
        path = ProgramPath();
    }
    if (path.empty()) throw std::runtime_error(std::to_string(errno != 0 ? errno : ENOENT));
    std::u16string out = platform::FromUtf8(path);
    out.push_back(u'\0');
    return out;
}
