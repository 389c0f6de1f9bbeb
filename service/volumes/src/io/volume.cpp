#include "velnor/volumes/volume.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "io/volume_table.h"
#include "kestrin/guid.h"
#include "velnor/volumes/path.h"
#include "platform/mount_table.h"
#include "platform/text.h"

namespace Velnor::Volumes {

// ---- sources ----

namespace {

class SystemSource final : public VolumeSource {
  public:
    bool ReadMountInfo(std::string& text, int& error) override {
        const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return false;
        }
        text.clear();
        char block[16384];
        for (;;) {
            const ssize_t n = ::read(fd, block, sizeof block);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                ::close(fd);
                return false;
            }
            if (n == 0) break;
            text.append(block, static_cast<size_t>(n));
        }
        ::close(fd);
        return true;
    }

    std::optional<ProbeFacts> Probe(const std::string& devicePath) override {
        blkid_probe probe = blkid_new_probe_from_filename(devicePath.c_str());
        if (!probe) return std::nullopt;
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID |
                                                     BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION);
        blkid_probe_enable_partitions(probe, 1);
        blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
        std::optional<ProbeFacts> facts;
        if (blkid_do_safeprobe(probe) == 0) {
            facts.emplace();
            auto value = [&](const char* name) {
                const char* data = nullptr;
                size_t length = 0;
                if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || !data) {
                    return std::string();
                }
                return std::string(data, strnlen(data, length));
            };
            facts->type = value("TYPE");
            facts->version = value("VERSION");
            facts->uuid = value("UUID");
            facts->partUuid = value("PART_ENTRY_UUID");
            facts->label = value("LABEL");
        }
        blkid_free_probe(probe);
        return facts;
    }

    std::optional<SpaceFacts> StatFs(const std::string& mountPoint) override {
        struct statvfs st {};
        if (::statvfs(mountPoint.c_str(), &st) != 0) return std::nullopt;
        SpaceFacts facts;
        facts.fsid = st.f_fsid;
        facts.totalBlocks = st.f_blocks;
        facts.nameMax = static_cast<uint32_t>(st.f_namemax);
        return facts;
    }
};

std::mutex gSourceLock;
std::shared_ptr<VolumeSource> gSource;

}  // namespace

std::shared_ptr<VolumeSource> SystemVolumeSource() {
    static const std::shared_ptr<VolumeSource> system = std::make_shared<SystemSource>();
    return system;
}

std::shared_ptr<VolumeSource> CurrentVolumeSource() {
    std::lock_guard<std::mutex> lock(gSourceLock);
    return gSource ? gSource : SystemVolumeSource();
}

ScopedVolumeSource::ScopedVolumeSource(std::shared_ptr<VolumeSource> source) {
    std::lock_guard<std::mutex> lock(gSourceLock);
    previous_ = std::exchange(gSource, std::move(source));
}

ScopedVolumeSource::~ScopedVolumeSource() {
    std::lock_guard<std::mutex> lock(gSourceLock);
    gSource = std::move(previous_);
}

}  // namespace Velnor::Volumes

namespace Kestrin::IO {

using Velnor::Volumes::CurrentVolumeSource;
using Velnor::Volumes::ProbeFacts;
using Velnor::Volumes::SpaceFacts;
using Velnor::Volumes::VolumeSource;

GUID NameBasedVolumeGuid(std::string_view name) {
    static constexpr uint8_t kNamespace[16] = {0x3d, 0xdf, 0xd8, 0x00, 0xeb, 0x9f, 0x49, 0x44,
                                               0x87, 0x16, 0x17, 0x62, 0x08, 0x4c, 0x68, 0x8f};
    std::string input(reinterpret_cast<const char*>(kNamespace), sizeof kNamespace);
    input += name;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
    GUID guid{};
    guid.Data1 = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                 (uint32_t{digest[2]} << 8) | digest[3];
    guid.Data2 = static_cast<uint16_t>((digest[4] << 8) | digest[5]);
    guid.Data3 = static_cast<uint16_t>((digest[6] << 8) | digest[7]);
    std::copy_n(digest + 8, 8, guid.Data4);
    return guid;
}

// ---- mount table ----

namespace {

bool IsUnder(const std::string& path, const std::string& prefix) {
    if (prefix == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, prefix.size(), prefix) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

namespace detail {

bool LoadMountTable(VolumeSource& source, MountTable& table, int* error) {
    std::string text;
    int code = 0;
    if (!source.ReadMountInfo(text, code)) {
        if (error) *error = code;
        return false;
    }
    table.mounts = platform::ParseMountInfo(text);
    return true;
}

std::vector<VolumeCandidate> VolumesOf(const MountTable& table) {
    std::vector<VolumeCandidate> volumes;
    for (const platform::MountEntry& mount : table.mounts) {
        // Block-backed file systems (btrfs shows an anonymous device but a /dev source), and
        // the root file system whatever it is (an overlay in a container).
        const bool rootFileSystem = mount.point == "/" && mount.root == "/";
        if (major(mount.device) == 0 && mount.source.rfind("/dev/", 0) != 0 && !rootFileSystem) {
            continue;
        }
        auto it = std::find_if(volumes.begin(), volumes.end(),
                               [&](const VolumeCandidate& v) { return v.device == mount.device; });
        if (it == volumes.end()) {
            volumes.push_back({mount.device, mount.source, mount.type, {}});
            it = volumes.end() - 1;
        }
        if (mount.root == "/") it->wholeMounts.push_back(mount.point);
    }
    return volumes;
}

namespace {

std::string HexDigitsOf(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    return digits;
}

bool ParseUuid(const std::string& text, GUID& guid) {
    return text.size() == 36 && ParseGuidText(platform::FromUtf8(text), guid);
}

// FAT12 and FAT16 are told apart by their cluster count; the FAT32 limit is 65525.
std::u16string FatName(const ProbeFacts* probe, const std::optional<SpaceFacts>& space) {
    if (probe && probe->version == "FAT32") return u"FAT32";
    if (!space) return u"FAT";
    if (space->totalBlocks <= 4080) return u"FAT12";
    if (!probe && space->totalBlocks >= 65525) return u"FAT32";
    return u"FAT16";
}

}  // namespace

VolumeFacts Describe(VolumeSource& source, const VolumeCandidate& volume) {
    VolumeFacts facts;
    std::optional<ProbeFacts> probe;
    if (volume.source.rfind("/dev/", 0) == 0) probe = source.Probe(volume.source);
    std::optional<SpaceFacts> space;
    if (!volume.wholeMounts.empty()) space = source.StatFs(volume.wholeMounts.front());
    facts.informationRead = probe.has_value() || space.has_value();

    const std::string type = probe && !probe->type.empty() ? probe->type : volume.fsType;
    std::string serial = probe ? probe->uuid : std::string();
    if (!ParseUuid(serial, facts.guid) && !(probe && ParseUuid(probe->partUuid, facts.guid))) {
        if (serial.empty()) {
            char text[32];
            if (space) {
                snprintf(text, sizeof text, "%016llx",
                         static_cast<unsigned long long>(space->fsid));
            } else {
                snprintf(text, sizeof text, "dev%llu",
                         static_cast<unsigned long long>(volume.device));
            }
            serial = text;
        }
        facts.guid = NameBasedVolumeGuid(type + ":" + serial);
    }

    if (facts.informationRead) {
        if (probe) facts.label = platform::FromUtf8(probe->label);
        facts.fileSystem =
            type == "vfat" ? FatName(probe ? &*probe : nullptr, space) : platform::FromUtf8(type);
        // The serial of FAT (8 digits) and NTFS (16, low half last) volumes is their UUID
        // text; a 128-bit UUID gives its first 32 bits.
        const std::string digits = HexDigitsOf(probe ? probe->uuid : std::string());
        if (digits.size() == 8 || digits.size() == 16) {
            facts.serialNumber =
                static_cast<uint32_t>(std::stoul(digits.substr(digits.size() - 8), nullptr, 16));
        } else if (digits.size() == 32) {
            facts.serialNumber = facts.guid.Data1;
        } else if (space) {
            facts.serialNumber = static_cast<uint32_t>(space->fsid);
        }
        if (space) facts.maxComponentLength = space->nameMax;
    }
    return facts;
}

const platform::MountEntry* MountOf(const MountTable& table, const std::string& native) {
    const platform::MountEntry* best = nullptr;
    for (const platform::MountEntry& mount : table.mounts) {
        if (!IsUnder(native, mount.point)) continue;
        if (!best || mount.point.size() >= best->point.size()) best = &mount;
    }
    return best;
}

std::string InsideFileSystem(const platform::MountEntry& mount, const std::string& native) {
    std::string rest = mount.point == "/" ? native : native.substr(mount.point.size());
    if (mount.root == "/") return rest.empty() ? "/" : rest;
    return rest.empty() ? mount.root : mount.root + rest;
}

bool NativeOf(const MountTable& table, uint64_t device, const std::string& inside,
              std::string& native) {
    const std::string path = inside.empty() ? "/" : inside;
    const platform::MountEntry* chosen = nullptr;
    for (const platform::MountEntry& mount : table.mounts) {
        if (mount.device != device || !IsUnder(path, mount.root)) continue;
        // A mount of the whole file system is preferred over a mount of a part of it.
        if (!chosen || (mount.root == "/" && chosen->root != "/")) chosen = &mount;
    }
    if (!chosen) return false;
    const std::string rest = chosen->root == "/" ? path : path.substr(chosen->root.size());
    if (chosen->point == "/") {
        native = rest.empty() ? "/" : rest;
    } else {
        native = chosen->point + (rest == "/" ? "" : rest);
    }
    return true;
}

std::u16string DevicePathOf(uint64_t device) {
    return std::u16string(PathPrefix::kDevice) + platform::FromUtf8(std::to_string(device));
}

std::u16string VolumeNameOf(const GUID& guid) {
    return std::u16string(PathPrefix::kVolume) + Guid::ToString(guid) +
           std::u16string(PathPrefix::kVolumeSuffix);
}

bool ParseGuidText(std::u16string_view text, GUID& guid) {
    std::u16string copy(text);
    size_t position = 0;
    return copy.size() == 36 && Path::MatchGuid(copy, position) && Guid::TryParse(copy, guid);
}

}  // namespace detail

// ---- VolumeInfo ----

namespace {

// The volume of a table whose GUID is guid, with its facts; false when there is none.
bool FindVolume(VolumeSource& source, const GUID& guid, detail::VolumeCandidate& found,
                detail::VolumeFacts& facts) {
    detail::MountTable table;
    if (!detail::LoadMountTable(source, table)) return false;
    for (detail::VolumeCandidate& volume : detail::VolumesOf(table)) {
        detail::VolumeFacts candidate = detail::Describe(source, volume);
        if (candidate.guid == guid) {
            found = std::move(volume);
            facts = std::move(candidate);
            return true;
        }
    }
    return false;
}

// The GUID of a "Volume{g}" text at offset in name, when its shape is right.
bool GuidOfName(const std::u16string& name, size_t offset, GUID& guid) {
    return Guid::TryParse(std::u16string_view(name).substr(offset, 36), guid);
}

bool IsVolumeName(const std::u16string& name) {
    return name.size() == PathPrefix::kVolumeRootLength &&
           name.compare(0, PathPrefix::kVolume.size(), PathPrefix::kVolume) == 0 &&
           name.compare(name.size() - 2, 2, PathPrefix::kVolumeSuffix) == 0;
}

std::vector<std::u16string> MountPaths(const detail::VolumeCandidate& volume) {
    std::vector<std::u16string> paths;
    for (const std::string& mount : volume.wholeMounts) {
        paths.push_back(platform::FromUtf8(mount == "/" ? mount : mount + "/"));
    }
    return paths;
}

void Fill(VolumeInfo& info, const detail::VolumeCandidate& volume,
          const detail::VolumeFacts& facts) {
    info.valid = true;
    info.informationRead = facts.informationRead;
    info.guid = facts.guid;
    info.devicePath = detail::DevicePathOf(volume.device);
    info.label = facts.label;
    info.fileSystem = facts.fileSystem;
    info.serialNumber = facts.serialNumber;
    info.maxComponentLength = facts.maxComponentLength;
    info.pathNames = MountPaths(volume);
}

}  // namespace

VolumeInfo::VolumeInfo(std::u16string volumeName) : name(std::move(volumeName)) {
    valid = Refresh();
}

std::shared_ptr<const VolumeInfo> VolumeInfo::FromPath(const std::u16string& name) {
    return std::make_shared<const VolumeInfo>(name);
}

bool VolumeInfo::Refresh() {
    GUID parsed{};
    if (!IsVolumeName(name) || !GuidOfName(name, PathPrefix::kVolume.size(), parsed)) {
        return false;
    }
    detail::VolumeCandidate volume;
    detail::VolumeFacts facts;
    if (!FindVolume(*CurrentVolumeSource(), parsed, volume, facts)) return false;
    Fill(*this, volume, facts);
    return true;
}

std::vector<std::u16string> VolumeInfo::GetPathNames(const std::u16string& name) {
    GUID guid{};
    if (!IsVolumeName(name) || !GuidOfName(name, PathPrefix::kVolume.size(), guid)) return {};
    detail::VolumeCandidate volume;
    detail::VolumeFacts facts;
    if (!FindVolume(*CurrentVolumeSource(), guid, volume, facts)) return {};
    return MountPaths(volume);
}

// ---- VolumeEnumerator ----

struct VolumeEnumerator::Table {
    std::shared_ptr<VolumeSource> source;
    std::vector<detail::VolumeCandidate> volumes;
};

VolumeEnumerator::VolumeEnumerator(bool deferred) {
    if (!deferred) MoveFirst();
}

VolumeEnumerator::~VolumeEnumerator() { Close(); }

bool VolumeEnumerator::MoveFirst() {
    Close();
    error_ = 0;
    auto table = std::make_unique<Table>();
    table->source = CurrentVolumeSource();
    detail::MountTable mounts;
    if (!detail::LoadMountTable(*table->source, mounts, &error_)) return false;
    table->volumes = detail::VolumesOf(mounts);
    if (table->volumes.empty()) return false;
    table_ = std::move(table);
    open_ = true;
    index_ = 0;
    auto info = std::shared_ptr<VolumeInfo>(new VolumeInfo());
    Fill(*info, table_->volumes[0], detail::Describe(*table_->source, table_->volumes[0]));
    info->name = detail::VolumeNameOf(info->guid);
    current_ = std::move(info);
    return true;
}

void VolumeEnumerator::MoveNext() {
    if (!open_) return;
    if (++index_ >= table_->volumes.size()) {
        Close();
        return;
    }
    const detail::VolumeCandidate& volume = table_->volumes[index_];
    auto info = std::shared_ptr<VolumeInfo>(new VolumeInfo());
    Fill(*info, volume, detail::Describe(*table_->source, volume));
    info->name = detail::VolumeNameOf(info->guid);
    current_ = std::move(info);
}

void VolumeEnumerator::Close() {
    open_ = false;
    table_.reset();
    current_.reset();
}

// ---- Volume ----

namespace Volume {

bool QueryDosDevice(const std::u16string& name, std::u16string& target) {
    static constexpr std::u16string_view kVolumeWord = u"Volume{";
    GUID guid{};
    if (name.size() != 44 || name.compare(0, kVolumeWord.size(), kVolumeWord) != 0 ||
        name.back() != u'}' || !GuidOfName(name, kVolumeWord.size(), guid)) {
        return false;  // drive letters and other device names do not exist here
    }
    detail::VolumeCandidate volume;
    detail::VolumeFacts facts;
    if (!FindVolume(*CurrentVolumeSource(), guid, volume, facts)) return false;
    target = detail::DevicePathOf(volume.device);
    return true;
}

std::u16string GetFirstPathName(const std::u16string& volumeName) {
    std::vector<std::u16string> paths = VolumeInfo::GetPathNames(volumeName);
    return paths.empty() ? std::u16string() : paths.front();
}

std::u16string DevicePathToDosPath(const std::u16string& devicePath) {
    detail::MountTable table;
    int error = 0;
    if (!detail::LoadMountTable(*CurrentVolumeSource(), table, &error)) {
        return u"FindFirstVolumeW failed with error code " +
               platform::FromUtf8(std::to_string(error));
    }
    for (const detail::VolumeCandidate& volume : detail::VolumesOf(table)) {
        const std::u16string target = detail::DevicePathOf(volume.device);
        if (devicePath.compare(0, target.size(), target) != 0) continue;
        if (devicePath.size() != target.size() && devicePath[target.size()] != u'\\') continue;
        if (volume.wholeMounts.empty()) return {};
        std::u16string rest = devicePath.substr(target.size());
        std::replace(rest.begin(), rest.end(), u'\\', u'/');
        const std::u16string mount = platform::FromUtf8(volume.wholeMounts.front());
        if (mount == u"/") return rest.empty() ? mount : rest;
        return mount + rest;
    }
    return u"Not Found";
}

}  // namespace Volume
}  // namespace Kestrin::IO
