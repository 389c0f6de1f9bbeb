#include "fsprotocol/folders.h"

namespace fsprotocol {

bool UnderFolder(std::string_view name, std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (folder.empty()) return true;
    if (name.substr(0, folder.size()) != folder) return false;
    return name.size() == folder.size() || folder == "/" || name[folder.size()] == '/';
}

}  // namespace fsprotocol
