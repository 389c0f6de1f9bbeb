// The kinds of file systems the mount watch meets: those it watches, overlays, and the rest.
#include "mount_watch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "fsprotocol/folders.h"

namespace fsfilter {
namespace {

// Lookups there may wait on a server or an automounter.
constexpr std::string_view kRemote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "9p",
                                        "afs", "glusterfs", "virtiofs", "autofs", "coda",
                                        "lustre", "ncpfs", "davfs"};
// No device behind them, yet they hold files.
constexpr std::string_view kMemoryTypes[] = {"tmpfs", "ramfs", "zfs"};

}  // namespace

void FileSystemTypes::Read(std::string_view table) {
    blockTypes_.clear();
    otherTypes_.clear();
    std::istringstream lines{std::string(table)};
    std::string line;
    while (std::getline(lines, line)) {
        // "nodev\ttmpfs" or "\text4": a type without "nodev" lives on a block device.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string type = line.substr(tab + 1);
        if (type.empty()) continue;
        (line.compare(0, tab, "nodev") == 0 ? otherTypes_ : blockTypes_).insert(type);
    }
}

bool FileSystemTypes::Knows(std::string_view type) const {
    return blockTypes_.count(type) != 0 || otherTypes_.count(type) != 0;
}

FileSystemTypes::Kind FileSystemTypes::KindOf(std::string_view type) const {
    if (type == "overlay") return Kind::Overlay;
    if (IsFuse(type)) return Kind::NotWatched;
    for (std::string_view memory : kMemoryTypes) {
        if (type == memory) return Kind::Watched;
    }
    return blockTypes_.count(type) != 0 ? Kind::Watched : Kind::NotWatched;
}

bool FileSystemTypes::Walkable(std::string_view type) {
    if (IsFuse(type)) return false;
    for (std::string_view remote : kRemote) {
        if (type == remote) return false;
    }
    return true;
}

bool FileSystemTypes::IsFuse(std::string_view type) {
    return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
}

}  // namespace fsfilter
