// The targets that the quick and full scans gather themselves: process images and local
// volumes.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "velnor/volumes/volume.h"
#include "platform/mount_table.h"
#include "platform/text.h"
#include "velnor/scans/scan_task_worker.h"

namespace Velnor::Scans {

namespace {

// The file systems whose files a full scan walks: those that hold a machine's own files,
// on a disk of the machine. Disk file systems (the ext family, xfs, btrfs with each of its
// subvolumes, zfs, bcachefs, f2fs, jfs, reiserfs), those of removable media and other
// systems (FAT, exFAT, NTFS through the kernel or FUSE, optical media), and overlays: a
// container's root is an overlay, and files put into it lie in its upper layer, often a
// memory file system that is no volume itself. Left out: pseudo file systems (proc, sysfs,
// cgroups...), network file systems (their files are the server's to scan, and a walk of a
// share waits on the network) and memory file systems (tmpfs, ramfs: the file filter judges
// their files as they are opened, and they hold nothing that outlives a boot). A type not
// named here (a FUSE file system of another kind) is not walked.
constexpr std::array<std::string_view, 19> kVolumeKinds{
    "ext2",    "ext3",    "ext4",  "xfs",    "btrfs", "zfs",      "bcachefs", "f2fs",    "jfs",    "reiserfs",
    "vfat",    "exfat",   "msdos", "ntfs",   "ntfs3", "fuseblk",  "iso9660",  "udf",     "overlay"};

bool UnderPseudoTree(const std::string& mountPoint) {
    for (std::string_view tree : {"/proc", "/sys", "/dev", "/run"}) {
        if (mountPoint.compare(0, tree.size(), tree) == 0 &&
            (mountPoint.size() == tree.size() || mountPoint[tree.size()] == '/')) {
            return true;
        }
    }
    return false;
}

bool IsNumber(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name) {
        if (!std::isdigit(static_cast<unsigned char>(*name))) return false;
    }
    return true;
}

void AddOnce(std::vector<std::u16string>& list, std::u16string path) {
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

}  // namespace

std::vector<LogicalDriveInfo> EnumerateLocalVolumes() {
    std::vector<LogicalDriveInfo> volumes;
    std::string table;
    int error = 0;
    if (!Velnor::Volumes::CurrentVolumeSource()->ReadMountInfo(table, error)) return volumes;
    std::vector<dev_t> seen;
    for (const platform::MountEntry& mount : platform::ParseMountInfo(table)) {
        if (std::find(kVolumeKinds.begin(), kVolumeKinds.end(), mount.type) == kVolumeKinds.end() ||
            UnderPseudoTree(mount.point)) {
            continue;
        }
        struct stat info {};
        if (::stat(mount.point.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        // A volume mounted at several places (bind mounts) is walked once, from its first.
        if (std::find(seen.begin(), seen.end(), info.st_dev) != seen.end()) continue;
        seen.push_back(info.st_dev);
        struct statvfs space {};
        LogicalDriveInfo volume;
        volume.VolumeName = platform::FromUtf8(mount.source);
        volume.RootPath = platform::FromUtf8(mount.point);
        volume.State = ::statvfs(mount.point.c_str(), &space) == 0 ? 1 : 3;
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

std::vector<std::u16string> CollectProcessImages(std::optional<uid_t> owner) {
    std::vector<std::u16string> images;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return images;
    std::vector<std::string> pids;
    while (dirent* entry = ::readdir(proc)) {
        if (IsNumber(entry->d_name)) pids.emplace_back(entry->d_name);
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end(),
              [](const std::string& a, const std::string& b) { return std::stol(a) < std::stol(b); });
    for (const std::string& pid : pids) {
        const std::string base = "/proc/" + pid;
        // The kernel gives a process's entry its effective user, or root while the process
        // may not be looked into (a set-user-ID program): only the user's own count.
        struct stat entry {};
        if (owner && (::stat(base.c_str(), &entry) != 0 || entry.st_uid != *owner)) continue;
        // Processes and mappings that cannot be read are skipped.
        std::string exe(4096, '\0');
        ssize_t n = ::readlink((base + "/exe").c_str(), exe.data(), exe.size());
        if (n > 0) {
            exe.resize(static_cast<size_t>(n));
            constexpr std::string_view kDeleted = " (deleted)";
            if (!exe.ends_with(kDeleted)) AddOnce(images, platform::FromUtf8(exe));
        }
        std::ifstream maps(base + "/maps");
        std::string mapping;
        while (std::getline(maps, mapping)) {
            // range perms offset device inode path
            std::istringstream fields(mapping);
            std::string range, perms, offset, device, inode;
            fields >> range >> perms >> offset >> device >> inode;
            if (perms.size() < 3 || perms[2] != 'x') continue;
            std::string path;
            std::getline(fields >> std::ws, path);
            if (path.empty() || path[0] != '/') continue;
            constexpr std::string_view kDeleted = " (deleted)";
            if (path.ends_with(kDeleted)) {
                // The unlinked image stays reachable through the mapping itself.
                AddOnce(images, platform::FromUtf8(base + "/map_files/" + range));
            } else {
                AddOnce(images, platform::FromUtf8(path));
            }
        }
    }
    return images;
}

}  // namespace Velnor::Scans
