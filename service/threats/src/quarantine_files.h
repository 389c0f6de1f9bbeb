// What the quarantine store's files share: the paths and syncs of the Quarantine folder, the
// give-back of the archive library's memory, and the lock of one item's Id.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/threats/quarantine_store.h"

namespace Velnor::Threats {

namespace quarantine_files {

using platform::UniqueFd;

inline std::string Native(std::u16string_view text) { return platform::ToUtf8(text); }

inline int64_t Nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

inline bool SyncPath(const std::string& path, int flags) {
    UniqueFd fd(open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
    return fd && fsync(fd.Get()) == 0;
}

inline bool SyncFolder(const std::string& path) { return SyncPath(path, O_DIRECTORY); }

// The archive library packs and unpacks on threads of its own, and the memory each takes
// (some megabytes of buffers) stays with the allocator's arena of that thread once freed:
// after every packing or unpacking it goes back to the system, so that the service's own
// memory returns to what it was before and does not add up over the arenas of many threads.
struct GiveBackArchiveMemory {
    GiveBackArchiveMemory() = default;
    GiveBackArchiveMemory(const GiveBackArchiveMemory&) = delete;
    GiveBackArchiveMemory& operator=(const GiveBackArchiveMemory&) = delete;
    ~GiveBackArchiveMemory() { malloc_trim(0); }
};

inline bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

inline std::string Errno() { return std::strerror(errno); }

// The last path component and the folder before it ("/" for a file at the root).
inline std::pair<std::u16string, std::u16string> SplitName(const std::u16string& path) {
    size_t slash = path.find_last_of(u'/');
    if (slash == std::u16string::npos) return {u"", path};
    return {slash == 0 ? u"/" : path.substr(0, slash), path.substr(slash + 1)};
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

inline std::string InMiB(uint64_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB) + " MB"; }

}  // namespace quarantine_files

// Holds one Id for the life of the object: a second operation on the same Id waits.
class QuarantineStore::ItemLock {
  public:
    ItemLock(QuarantineStore& store, std::u16string id) : store_(store), id_(std::move(id)) {
        std::unique_lock hold(store_.busyLock_);
        store_.busyChanged_.wait(hold, [&] { return !store_.busy_.contains(id_); });
        store_.busy_.insert(id_);
    }
    ~ItemLock() {
        {
            std::lock_guard hold(store_.busyLock_);
            store_.busy_.erase(id_);
        }
        store_.busyChanged_.notify_all();
    }
    ItemLock(const ItemLock&) = delete;
    ItemLock& operator=(const ItemLock&) = delete;

  private:
    QuarantineStore& store_;
    std::u16string id_;
};

}  // namespace Velnor::Threats
