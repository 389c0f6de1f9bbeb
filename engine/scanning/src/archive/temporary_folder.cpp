#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/locations.h"
#include "platform/text.h"
#include "umbrane/archive_scan.h"

namespace Umbrane {

namespace {

// The folders that exist now. Shared by every scan of the process.
struct Registry {
    std::mutex lock;
    std::vector<std::u16string> folders;
};

Registry& Folders() {
    static Registry registry;
    return registry;
}

// Makes the missing levels of path, 0700 each (the data folder's Temp and below are the
// engine's own and private).
void MakePrivateFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "mkdir " + prefix);
        }
        if (slash == std::string::npos) return;
    }
}

}  // namespace

std::shared_ptr<TemporaryFolder> TemporaryFolder::Make() {
    std::string parent = platform::UnderRoot(platform::locations::kTempFolder) + "/VELNOR";
    MakePrivateFolders(parent);
    std::string pattern = parent + "/XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    std::u16string path = platform::FromUtf8(pattern);
    auto folder = std::shared_ptr<TemporaryFolder>(new TemporaryFolder(path));
    Registry& registry = Folders();
    std::lock_guard guard(registry.lock);
    registry.folders.push_back(std::move(path));
    return folder;
}

TemporaryFolder::~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ignored;  // a folder that cannot be deleted is still unregistered
    std::filesystem::remove_all(platform::ToUtf8(path_), ignored);
    Registry& registry = Folders();
    std::lock_guard guard(registry.lock);
    for (auto it = registry.folders.begin(); it != registry.folders.end(); ++it) {
        if (*it == path_) {
            registry.folders.erase(it);
            break;
        }
    }
}

bool IsTemporaryPath(const std::u16string& path) {
    Registry& registry = Folders();
    std::lock_guard guard(registry.lock);
    for (const std::u16string& folder : registry.folders) {
        if (folder.empty()) continue;
        std::u16string_view inside = folder;
        size_t extra = folder.back() == u'/' ? 0 : 1;
        if (path.size() >= folder.size() + extra && path.compare(0, folder.size(), inside) == 0 &&
            (extra == 0 || path[folder.size()] == u'/')) {
            return true;
        }
    }
    return false;
}

}  // namespace Umbrane
