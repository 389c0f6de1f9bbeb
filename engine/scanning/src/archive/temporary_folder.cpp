#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = 0x858458f6;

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

// A folder this process may write that lives in memory: members written there never
// reach a disk.
bool IsWritableMemoryFolder(const std::string& path) {
    struct statfs fs {};
    if (path.empty() || path.front() != '/' || statfs(path.c_str(), &fs) != 0) return false;
    const long type = static_cast<long>(fs.f_type);
    return (type == kTmpfsMagic || type == kRamfsMagic) && access(path.c_str(), W_OK | X_OK) == 0;
}

// One place new extraction folders go: mkdtemp with this pattern, after making `parents`
// (empty when the pattern's folder is not ours to make).
struct Candidate {
    std::string parents;
    std::string pattern;
};

// In order of preference: a root the process named; the service's run folder and, for
// the real root only, $TMPDIR, when they are in memory; the data folder's Temp. A process
// run under its own VELNOR_ROOT keeps its files under that root.
std::vector<Candidate> Candidates() {
    std::vector<Candidate> out;
    if (const std::string own = platform::OwnScanTemp(); !own.empty()) {
        out.push_back({{}, own + "/XXXXXX"});
        return out;
    }
    const std::string run = platform::UnderRoot(platform::locations::kRunFolder);
    if (IsWritableMemoryFolder(run)) out.push_back({run + "/Temp", run + "/Temp/XXXXXX"});
    if (platform::RootPrefix().empty()) {
        // A shared folder: a fresh name of our own, never a fixed one another user could
        // have made first.
        if (const char* tmp = std::getenv("TMPDIR"); tmp && IsWritableMemoryFolder(tmp)) {
            out.push_back({{}, std::string(tmp) + "/velnor-XXXXXX"});
        }
    }
    const std::string data = platform::UnderRoot(platform::locations::kTempFolder) + "/VELNOR";
    out.push_back({data, data + "/XXXXXX"});
    return out;
}

// mkdtemp on the pattern; its parents are made only when they are missing, so the usual
// case costs one system call.
bool MakeIn(const Candidate& candidate, std::string& path, int& error) {
    path = candidate.pattern;
    if (mkdtemp(path.data()) != nullptr) return true;
    error = errno;
    if (error != ENOENT || candidate.parents.empty()) return false;
    try {
        MakePrivateFolders(candidate.parents);
    } catch (const std::system_error& e) {
        error = e.code().value();
        return false;
    }
    path = candidate.pattern;
    if (mkdtemp(path.data()) != nullptr) return true;
    error = errno;
    return false;
}

}  // namespace

std::shared_ptr<TemporaryFolder> TemporaryFolder::Make() {
    std::string made;
    int error = 0;
    std::string last;
    bool ok = false;
    for (const Candidate& candidate : Candidates()) {
        if ((ok = MakeIn(candidate, made, error))) break;
        last = candidate.pattern;
    }
    if (!ok) throw std::system_error(error, std::generic_category(), "mkdtemp " + last);
    std::u16string path = platform::FromUtf8(made);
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
