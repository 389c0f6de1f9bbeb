// The mount table and the volume facts behind velnor/volumes/volume.h and the path conversions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velnor/volumes/volume.h"
#include "platform/mount_table.h"

namespace Kestrin::IO::detail {

struct MountTable {
    std::vector<platform::MountEntry> mounts;  // mount-table order
};

// A mounted block-backed file system: one volume.
struct VolumeCandidate {
    uint64_t device = 0;
    std::string source;
    std::string fsType;
    std::vector<std::string> wholeMounts;  // mount points with root "/", in order
};

// What the volume query finds out about one volume.
struct VolumeFacts {
    GUID guid{};
    bool informationRead = false;
    std::u16string label;
    std::u16string fileSystem;
    uint32_t serialNumber = 0;
    uint32_t maxComponentLength = 0;
};

// False with the errno value in error when the table cannot be read.
bool LoadMountTable(Velnor::Volumes::VolumeSource& source, MountTable& table, int* error = nullptr);
// The volumes of the table, in order of their first mount.
std::vector<VolumeCandidate> VolumesOf(const MountTable& table);
VolumeFacts Describe(Velnor::Volumes::VolumeSource& source, const VolumeCandidate& volume);

// The mount that holds a native path: the longest mount point that prefixes it (the last
// such line when a point is mounted over); null when there is none.
const platform::MountEntry* MountOf(const MountTable& table, const std::string& native);
// The path inside the mounted file system ("/" first) of a native path under mount.
std::string InsideFileSystem(const platform::MountEntry& mount, const std::string& native);
// A native path for the path inside the file system with that device; false when no mount
// shows it.
bool NativeOf(const MountTable& table, uint64_t device, const std::string& inside,
              std::string& native);

std::u16string DevicePathOf(uint64_t device);   // \Device\HarddiskVolume<N>
std::u16string VolumeNameOf(const GUID& guid);  // \\?\Volume{g}\ (lower case)
// Parses exactly 36 characters in the 8-4-4-4-12 layout, either case.
bool ParseGuidText(std::u16string_view text, GUID& guid);

}  // namespace Kestrin::IO::detail
