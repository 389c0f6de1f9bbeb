// The volumes of this machine: what the service keys its per-volume scan cache by, and what
// turns device paths into volume-GUID or native paths (velnor/volumes/path.h).
//
// A volume is a mounted file system backed by a block device. It is named
// "\\?\Volume{g}\" (49 characters) where g is the file system's UUID, else the partition's
// UUID, else a name-based UUID made from the file-system type and serial, and its device
// path is "\Device\HarddiskVolume<N>" with N its st_dev. The facts come from three sources
// behind VolumeSource: the mount table (/proc/self/mountinfo), the superblock probe
// (libblkid) and statvfs; tests replace them with fixtures through ScopedVolumeSource.
//
// Threading: VolumeInfo is immutable once made and may be shared between threads; an
// enumerator is used by one thread at a time; the current source is swapped only by tests
// before they start threads. Failures: nothing throws except for memory exhaustion; a
// volume that cannot be queried is still handed out with valid or informationRead false.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/guid.h"

namespace Velnor::Volumes {

// Superblock and partition facts of a block device; empty texts for what it lacks.
struct ProbeFacts {
    std::string type;      // "ext4", "vfat", ...
    std::string version;   // "FAT32", "FAT16", "FAT12" for vfat
    std::string uuid;      // file-system UUID or serial as text
    std::string partUuid;  // partition UUID
    std::string label;
};

// What statvfs tells of a mounted file system.
struct SpaceFacts {
    uint64_t fsid = 0;
    uint64_t totalBlocks = 0;  // clusters on FAT
    uint32_t nameMax = 0;
};

// The sources of volume facts.
class VolumeSource {
  public:
    virtual ~VolumeSource() = default;
    // The text of the mount table (read with platform/mount_table.h); false with an errno
    // value when it cannot be read.
    virtual bool ReadMountInfo(std::string& text, int& error) = 0;
    // Probes the block device at devicePath; nothing when it cannot be read.
    virtual std::optional<ProbeFacts> Probe(const std::string& devicePath) = 0;
    // statvfs of a mount point; nothing when it fails.
    virtual std::optional<SpaceFacts> StatFs(const std::string& mountPoint) = 0;
};

// The real sources: /proc/self/mountinfo, libblkid, statvfs.
std::shared_ptr<VolumeSource> SystemVolumeSource();
// The sources in use (the system's unless a test replaced them).
std::shared_ptr<VolumeSource> CurrentVolumeSource();

// Replaces the sources for its lifetime (tests; not while other threads query volumes).
class ScopedVolumeSource {
  public:
    explicit ScopedVolumeSource(std::shared_ptr<VolumeSource> source);
    ~ScopedVolumeSource();
    ScopedVolumeSource(const ScopedVolumeSource&) = delete;
    ScopedVolumeSource& operator=(const ScopedVolumeSource&) = delete;

  private:
    std::shared_ptr<VolumeSource> previous_;
};

}  // namespace Velnor::Volumes

namespace Kestrin::IO {

// The name-based (SHA-1, version 5) identity of a volume without a UUID of its own, made
// from a text that names it (file-system type, serial or source). Pure.
GUID NameBasedVolumeGuid(std::string_view name);

// One volume, queried once when made.
class VolumeInfo {
  public:
    // Queries the volume of the given name (as the enumeration hands it out).
    explicit VolumeInfo(std::u16string name);
    // The same, shared; a text that is not a 49-character volume name gives valid false.
    static std::shared_ptr<const VolumeInfo> FromPath(const std::u16string& name);
    // The mount points of the volume with the whole file system mounted, each ending in
    // "/", in mount-table order; empty when it has none or is unknown.
    static std::vector<std::u16string> GetPathNames(const std::u16string& name);

    bool valid = false;            // the volume was found; else only name is meaningful
    bool informationRead = false;  // label, file system, serial and name length are known
    GUID guid{};
    std::u16string devicePath;  // \Device\HarddiskVolume<N>
    std::u16string name;        // \\?\Volume{g}\ as made
    std::u16string label;
    std::u16string fileSystem;  // "ext4", "FAT32", "FAT16", "FAT12", ...
    uint32_t serialNumber = 0;
    uint32_t maxComponentLength = 0;
    std::vector<std::u16string> pathNames;

  private:
    friend class VolumeEnumerator;
    VolumeInfo() = default;
    bool Refresh();
};

// Walks the volumes in mount-table order, one shared VolumeInfo per volume:
//   for (VolumeEnumerator e(false); e.Current(); e.MoveNext()) { ... *e.Current() ... }
class VolumeEnumerator {
  public:
    // deferred false starts at once (MoveFirst); true starts ended.
    explicit VolumeEnumerator(bool deferred = false);
    ~VolumeEnumerator();
    VolumeEnumerator(const VolumeEnumerator&) = delete;
    VolumeEnumerator& operator=(const VolumeEnumerator&) = delete;

    // Reads the volume table and stands on the first volume; false when there is none or
    // the table cannot be read (the enumerator has then ended).
    bool MoveFirst();
    // Moves to the next volume; at the end the enumerator closes.
    void MoveNext();
    void Close();
    bool Ended() const { return !open_ && !current_; }
    // The volume the enumerator stands on; empty once ended. Callers may keep it.
    const std::shared_ptr<const VolumeInfo>& Current() const { return current_; }
    // The errno value of a failed MoveFirst (0 otherwise).
    int Error() const { return error_; }

  private:
    struct Table;
    std::unique_ptr<Table> table_;
    size_t index_ = 0;
    bool open_ = false;
    int error_ = 0;
    std::shared_ptr<const VolumeInfo> current_;
};

namespace Volume {

// The target of a device name: "Volume{g}" (no prefix, no trailing "\") gives the volume's
// device path. Drive names ("C:") have none here. False when there is no such name.
bool QueryDosDevice(const std::u16string& name, std::u16string& target);
// The first mount path of a volume named "\\?\Volume{g}\" ("/" or "/mnt/data/"); empty when
// it has none.
std::u16string GetFirstPathName(const std::u16string& volumeName);
// A device path ("\Device\HarddiskVolume<N>\dir\file", plain text) as a native path under
// the volume's first mount path ("/mnt/data/dir/file"); "" when the volume has no mount
// path; "Not Found" when no volume matches; "FindFirstVolumeW failed with error code <errno>"
// when the volume table cannot be read.
std::u16string DevicePathToDosPath(const std::u16string& devicePath);

}  // namespace Volume
}  // namespace Kestrin::IO
