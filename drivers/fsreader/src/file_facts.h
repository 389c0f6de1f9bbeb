// What the readers of the filter's events know of a file: its identity, whether it changed
// (its stamp), who may write it, and whether a verdict for it as it is now may be kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "fsprotocol/group.h"

namespace fsreader {

// What tells whether a file changed: its change and modification times and its size.
struct Stamp {
    int64_t ctimeSec = 0, ctimeNsec = 0, mtimeSec = 0, mtimeNsec = 0;
    uint64_t size = 0;
    bool operator==(const Stamp&) const = default;
};

using FileKey = std::pair<uint64_t, uint64_t>;  // device, inode
struct FileKeyHash {
    size_t operator()(const FileKey& key) const {
        return std::hash<uint64_t>()(key.first * 0x9E3779B97F4A7C15ull ^ key.second);
    }
};

struct FileFacts {
    bool regular = false;
    FileKey key;
    Stamp stamp;
    // Who may write it: its owner and mode (platform::OnlyRootCanWrite).
    uint32_t owner = 0;
    uint32_t mode = 0;
    // No later change of the file can carry this stamp's change time
    // (platform/change_time.h): a verdict for the file as it is now can be kept.
    bool settled = false;
};

}  // namespace fsreader
