// The drive inventory: the machine's mounted volumes with the kind of the disk under each.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "velnor/volumes/volume.h"
#include "platform/locations.h"
#include "platform/text.h"
#include "velnor/removable/removable_drives.h"

namespace Velnor::Removable {

namespace {

constexpr std::u16string_view kDevicePrefix = u"\\Device\\HarddiskVolume";
constexpr size_t kOverrideLimit = 64 * 1024;

// The st_dev a volume's device path names.
std::optional<dev_t> DeviceOf(const Kestrin::IO::VolumeInfo& volume) {
    const std::u16string& path = volume.devicePath;
    if (path.size() <= kDevicePrefix.size() || !path.starts_with(kDevicePrefix)) return std::nullopt;
    uint64_t number = 0;
    for (char16_t c : std::u16string_view(path).substr(kDevicePrefix.size())) {
        if (c < u'0' || c > u'9' || number > (UINT64_MAX - 9) / 10) return std::nullopt;
        number = number * 10 + static_cast<uint64_t>(c - u'0');
    }
    return static_cast<dev_t>(number);
}

// The device names of the override file; none unless root owns it and only root writes it:
// the file decides what the service scans on its own.
std::vector<std::string> OverrideNames(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & 022) != 0 || info.st_size > static_cast<off_t>(kOverrideLimit)) {
        return {};
    }
    std::ifstream in(file);
    std::vector<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        line.erase(0, line.find_first_not_of(" \t"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (line.starts_with("/dev/")) line.erase(0, 5);
        if (!line.empty() && line[0] != '#') names.push_back(line);
    }
    return names;
}

std::u16string FirstRoot(const Kestrin::IO::VolumeInfo& volume) {
    for (const std::u16string& path : volume.pathNames) {
        if (!path.empty()) return path;
    }
    return {};
}

}  // namespace

DriveInventory::DriveInventory(DriveInventoryOptions options) : options_(std::move(options)) {
    if (options_.overrideFile.empty()) {
        options_.overrideFile = platform::UnderRoot("/etc/VELNOR/removable-devices");
    }
}

std::vector<LogicalDriveInfo> DriveInventory::EnumerateDrives(int32_t kind, bool all) const {
    const std::vector<std::string> overrides = OverrideNames(options_.overrideFile);
    std::vector<LogicalDriveInfo> drives;
    for (Kestrin::IO::VolumeEnumerator volumes(false); volumes.Current(); volumes.MoveNext()) {
        const Kestrin::IO::VolumeInfo& volume = *volumes.Current();
        LogicalDriveInfo entry;
        entry.RootPath = FirstRoot(volume);
        if (!volume.valid || entry.RootPath.empty()) continue;
        // A volume whose disk sysfs does not show (a file system on an anonymous device)
        // is a fixed one.
        std::optional<DiskFacts> disk;
        if (std::optional<dev_t> device = DeviceOf(volume)) {
            disk = ReadDiskFacts(*device, options_.sysfsRoot);
        }
        const DriveKind type = disk ? disk->kind : kDriveFixed;
        const bool named =
            disk && std::any_of(overrides.begin(), overrides.end(), [&](const std::string& name) {
                return name == disk->name || name == disk->deviceName;
            });
        bool keep = all;
        if (!all) {
            keep = kind == kDriveRemovable
                       ? type == kDriveRemovable || (disk && disk->usb) || named
                       : (kind == kDriveFixed || kind == kDriveCdRom || kind == kDriveRamDisk) &&
                             type == kind && !named;
        }
        if (!keep) continue;
        entry.VolumeName = volume.name;
        entry.Label = volume.label;
        entry.State = volume.informationRead ? 1 : 3;
        drives.push_back(std::move(entry));
    }
    return drives;
}

DriveInventory::Identity DriveInventory::IdentityOf(const std::u16string& rootPath) const {
    Identity identity;
    for (Kestrin::IO::VolumeEnumerator volumes(false); volumes.Current(); volumes.MoveNext()) {
        const Kestrin::IO::VolumeInfo& volume = *volumes.Current();
        if (!volume.valid || FirstRoot(volume) != rootPath) continue;
        if (std::optional<dev_t> device = DeviceOf(volume)) {
            if (std::optional<DiskFacts> disk = ReadDiskFacts(*device, options_.sysfsRoot)) {
                identity.properties = disk->properties;
            }
        }
        // Without a disk serial the volume's serial stands in, as the whitelist stores it.
        identity.key = !identity.properties.SerialNumber.empty()
                           ? identity.properties.SerialNumber
                           : platform::FromUtf8(std::to_string(volume.serialNumber));
        break;
    }
    return identity;
}

bool CheckRemovableDiskWhiteList(const DriveInventory::Identity& identity,
                    const std::vector<RemovableDiskWhiteListData>& rows) {
    const std::u16string& interfaceSerial = identity.properties.InterfaceSerial;
    return std::none_of(rows.begin(), rows.end(), [&](const RemovableDiskWhiteListData& row) {
        return (!identity.key.empty() && row.SerialNumber == identity.key) ||
               (!interfaceSerial.empty() && row.SerialNumber == interfaceSerial);
    });
}

}  // namespace Velnor::Removable
