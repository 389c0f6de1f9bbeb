#include "volume_directory.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "velnor/volumes/path.h"
#include "velnor/volumes/volume.h"
#include "platform/mount_table.h"
#include "platform/text.h"

namespace Velnor::Judging {

namespace {

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The device number N of "\Device\HarddiskVolume<N>".
bool DeviceOf(const std::u16string& devicePath, uint64_t& device) {
    const std::u16string_view prefix = Kestrin::IO::PathPrefix::kDevice;
    if (devicePath.size() <= prefix.size() || devicePath.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    device = 0;
    for (size_t i = prefix.size(); i < devicePath.size(); ++i) {
        const char16_t c = devicePath[i];
        if (c < u'0' || c > u'9' || device > (~uint64_t{0} - 9) / 10) return false;
        device = device * 10 + (c - u'0');
    }
    return true;
}

}  // namespace

KeyKind KeyKindOf(const std::string& fsType) {
    // Case-insensitive name lookups.
    static constexpr std::array<std::string_view, 4> kFolded = {"vfat", "msdos", "exfat",
                                                                "umsdos"};
    // No stable inode numbers: inodes made up per mount or per lookup, or served by a peer.
    static constexpr std::array<std::string_view, 16> kPath = {
        "iso9660", "nfs",   "nfs4", "cifs", "smb3", "smbfs", "ncpfs",    "9p",
        "ceph",    "afs",   "glusterfs", "lustre", "fuse", "fuseblk", "virtiofs", "davfs"};
    // Pseudo file systems: contents change without any change of size or times.
    static constexpr std::array<std::string_view, 20> kNever = {
        "proc",     "sysfs",   "devtmpfs", "devpts",  "debugfs",   "tracefs", "securityfs",
        "cgroup",   "cgroup2", "configfs", "pstore",  "bpf",       "efivarfs", "mqueue",
        "fusectl",  "binfmt_misc", "autofs", "rpc_pipefs", "nsfs", "selinuxfs"};
    if (std::find(kFolded.begin(), kFolded.end(), fsType) != kFolded.end()) {
        return KeyKind::FoldedPath;
    }
    if (std::find(kPath.begin(), kPath.end(), fsType) != kPath.end() ||
        StartsWith(fsType, "fuse.")) {
        return KeyKind::Path;
    }
    if (fsType.empty() || std::find(kNever.begin(), kNever.end(), fsType) != kNever.end()) {
        return KeyKind::None;
    }
    return KeyKind::Inode;
}

std::string VolumeIdentity::InsidePath(const std::string& native) const {
    const Mount* best = nullptr;
    for (const Mount& mount : mounts) {
        const std::string& point = mount.mountPoint;
        const bool under = point == "/" ? StartsWith(native, "/")
                                        : StartsWith(native, point) &&
                                              (native.size() == point.size() ||
                                               native[point.size()] == '/');
        if (under && (!best || point.size() > best->mountPoint.size())) best = &mount;
    }
    if (!best) return {};
    std::string rest = best->mountPoint == "/" ? native : native.substr(best->mountPoint.size());
    if (best->root == "/") return rest.empty() ? "/" : rest;
    return best->root + rest;
}

std::shared_ptr<const VolumeIdentity> VolumeDirectory::Find(uint64_t device) {
    const uint64_t changes = table_->Changes();
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        if (builtAt_ == changes) {
            auto it = volumes_.find(device);
            if (it != volumes_.end()) return it->second;
            if (missRebuiltAt_ == changes) return nullptr;
        }
    }
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const uint64_t now = table_->Changes();
    if (builtAt_ != now || (!volumes_.count(device) && missRebuiltAt_ != now)) {
        if (builtAt_ == now) missRebuiltAt_ = now;
        builtAt_ = now;
        Rebuild();
    }
    auto it = volumes_.find(device);
    return it == volumes_.end() ? nullptr : it->second;
}

void VolumeDirectory::Rebuild() {
    rebuilds_.fetch_add(1);
    volumes_.clear();
    std::string text;
    int error = 0;
    if (!Velnor::Volumes::CurrentVolumeSource()->ReadMountInfo(text, error)) return;
    const std::vector<platform::MountEntry> mounts = platform::ParseMountInfo(text);

    std::unordered_map<uint64_t, GUID> blockVolumes;
    for (Kestrin::IO::VolumeEnumerator e(false); e.Current(); e.MoveNext()) {
        uint64_t device = 0;
        if (DeviceOf(e.Current()->devicePath, device)) blockVolumes[device] = e.Current()->guid;
    }

    std::unordered_map<uint64_t, std::shared_ptr<VolumeIdentity>> made;
    for (const platform::MountEntry& mount : mounts) {
        auto& volume = made[mount.device];
        if (!volume) {
            volume = std::make_shared<VolumeIdentity>();
            volume->device = mount.device;
            volume->fsType = mount.type;
            volume->kind = KeyKindOf(mount.type);
            auto block = blockVolumes.find(mount.device);
            // Without a UUID of its own, a file system is named by its type, source and
            // device number: distinct while mounted, and stable for a network share or a
            // disk that comes back under the same number.
            volume->guid = block != blockVolumes.end()
                               ? block->second
                               : Kestrin::IO::NameBasedVolumeGuid(mount.type + "\n" + mount.source + "\n" +
                                               std::to_string(major(mount.device)) + ":" +
                                               std::to_string(minor(mount.device)));
        }
        volume->mounts.push_back({mount.point, mount.root});
    }
    for (auto& [device, volume] : made) volumes_.emplace(device, std::move(volume));
}

}  // namespace Velnor::Judging
