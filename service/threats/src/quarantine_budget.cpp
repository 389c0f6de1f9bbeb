// The quarantine's space: an item is packed only where the budget and its user's share leave room.
#include "velnor/threats/quarantine_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>

#include "quarantine_files.h"

namespace Velnor::Threats {

using namespace quarantine_files;

bool QuarantineStore::Reserve(const std::u16string& id, uid_t owner, uint64_t bytes,
                              std::string& why) {
    const Budget budget = options_.budget ? options_.budget() : Budget{};
    std::map<std::u16string, uid_t> owners;
    for (auto& [item, uid] : database_.GetQuarantineOwners()) owners.emplace(std::move(item), uid);
    std::lock_guard hold(spaceLock_);
    uint64_t total = 0;
    uint64_t mine = 0;
    const std::string folder = Native(folder_);
    constexpr std::string_view kSuffix = "kqf.7z";
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (!name.ends_with(kSuffix)) continue;
            const std::u16string item = platform::FromUtf8(name.substr(0, name.size() - kSuffix.size()));
            struct stat st {};
            if (!IsItemId(item) || fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            total += static_cast<uint64_t>(st.st_size);
            auto found = owners.find(item);
            if (owner != 0 && found != owners.end() && found->second == owner) mine += st.st_size;
        }
        closedir(dir);
    }
    for (const auto& [item, space] : reserved_) {
        total += space.bytes;
        if (owner != 0 && space.owner == owner) mine += space.bytes;
    }
    if (bytes > budget.total - std::min(total, budget.total)) {
        why = "the quarantine holds " + InMiB(total) + " of its " + InMiB(budget.total);
        return false;
    }
    if (owner != 0 && bytes > budget.perUser - std::min(mine, budget.perUser)) {
        why = "uid " + std::to_string(owner) + " has " + InMiB(mine) + " of its " +
              InMiB(budget.perUser) + " share of the quarantine";
        return false;
    }
    reserved_[id] = Space{owner, bytes};
    return true;
}

void QuarantineStore::Release(const std::u16string& id) {
    std::lock_guard hold(spaceLock_);
    reserved_.erase(id);
}

}  // namespace Velnor::Threats
