#include "platform/locations.h"

#include <cstdlib>

namespace platform {

std::string RootPrefix() {
    const char* root = std::getenv("VELNOR_ROOT");
    std::string prefix = root ? root : "";
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return prefix;
}

std::string OwnScanTemp() {
    const char* own = std::getenv(locations::kScanTempVariable);
    return own != nullptr && own[0] == '/' ? std::string(own) : std::string();
}

std::string UnderRoot(std::string_view absolute) {
    std::string path = RootPrefix();
    if (!absolute.empty() && absolute.front() != '/') path.push_back('/');
    path.append(absolute);
    return path;
}

}  // namespace platform
