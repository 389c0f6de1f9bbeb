// Which volume a file lies on, by the st_dev of its stat: the volume identity the
// foundation gives block-backed file systems (file-system UUID, velnor/volumes/volume.h) and a
// name-based identity for the others (tmpfs, network and FUSE mounts), together with how
// files on it are told apart.
//
// The map is built from the mount table once and again only after the kernel reports a
// change of /proc/self/mountinfo (a watcher thread polls it for POLLPRI); lookups never read
// the mount table per file. A device that is not in the map causes at most one rebuild per
// mount-table change. Any thread may call Find.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velnor/volumes/mount_table_watch.h"
#include "platform/com/guid.h"

namespace Velnor::Judging {

// How the files of a file system are told apart.
enum class KeyKind : uint8_t {
    None = 0,        // never cached: pseudo file systems whose contents change unseen
    Inode = 1,       // the inode
    Path = 2,        // the path inside the file system (no stable inodes)
    FoldedPath = 3,  // the same, upper-cased: a case-insensitive file system
};

// The key kind of a file system by its kernel type name (mount table "ext4", "vfat", ...).
KeyKind KeyKindOf(const std::string& fsType);

struct VolumeIdentity {
    uint64_t device = 0;
    GUID guid{};
    KeyKind kind = KeyKind::None;
    std::string fsType;
    struct Mount {
        std::string mountPoint;  // where it is mounted
        std::string root;        // the folder of the file system mounted there
    };
    std::vector<Mount> mounts;  // mount-table order

    // The path inside the file system of a canonical native path on this volume; empty
    // when no mount of the volume holds it.
    std::string InsidePath(const std::string& native) const;
};

class VolumeDirectory {
  public:
    // `table`: the process's watch of its mount table (not null), kept while the map lives.
    explicit VolumeDirectory(std::shared_ptr<const Velnor::Volumes::MountTableWatch> table)
        : table_(std::move(table)) {}
    VolumeDirectory(const VolumeDirectory&) = delete;
    VolumeDirectory& operator=(const VolumeDirectory&) = delete;

    // The volume of a device number; null when no mounted file system has it.
    std::shared_ptr<const VolumeIdentity> Find(uint64_t device);
    // How many times the map was built (tests).
    uint64_t Rebuilds() const { return rebuilds_.load(); }

  private:
    void Rebuild();  // with mutex_ held exclusively

    std::shared_mutex mutex_;
    std::unordered_map<uint64_t, std::shared_ptr<const VolumeIdentity>> volumes_;
    uint64_t builtAt_ = ~uint64_t{0};       // the change count the map was built at
    uint64_t missRebuiltAt_ = ~uint64_t{0};  // the change count of the last rebuild for a miss
    std::atomic<uint64_t> rebuilds_{0};
    const std::shared_ptr<const Velnor::Volumes::MountTableWatch> table_;
};

}  // namespace Velnor::Judging
