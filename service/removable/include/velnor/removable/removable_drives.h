// Removable drives: which mounted volumes count as removable, who their disk is, and the
// control that watches them come and go.
//
// A volume's kind comes from the whole disk that holds it, read from sysfs: removable when
// its "removable" attribute is 1, when a USB device is among its parents (an external USB
// hard disk counts), or when the override file names it; CD-ROM for SCSI optical disks, RAM
// disk for zram and brd disks, fixed otherwise. The override file
// ($VELNOR_ROOT/etc/VELNOR/removable-devices, one kernel device name such as "loop3" or
// "/dev/loop3" per line) is honoured only when root owns it and nobody else may write it.
//
// Arrival is a new mount of a removable disk's volume: the watcher thread waits on a udev
// monitor of block devices, on the process's watch of its mount table and on its stop
// event, lets a burst of changes settle, then compares the removable drives with those it
// knows.
//
// Threads: DriveInventory and the functions are safe from any thread; the control's own
// thread does the arrival and removal work under its lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/messages.h"
#include "velnor/seams/removable_drives.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Volumes {
class MountTableWatch;
}

namespace Velnor::Removable {

// Win32 drive kinds, as request and settings speak of them.
enum DriveKind : int32_t {
    kDriveUnknown = 0,
    kDriveRemovable = 2,
    kDriveFixed = 3,
    kDriveCdRom = 5,
    kDriveRamDisk = 6,
};

// The identity of the disk that holds a volume; empty texts for what the device lacks.
struct DiskProperties {
    std::u16string ProductId;
    std::u16string VendorId;
    std::u16string SerialNumber;     // the SCSI unit serial (page 0x80), cleaned
    std::u16string InterfaceSerial;  // the serial of the USB device above the disk
    bool operator==(const DiskProperties&) const = default;
};

// What sysfs tells of the whole disk under a block device.
struct DiskFacts {
    std::string deviceName;  // kernel name of the device itself ("sdb1")
    std::string name;        // kernel name of the whole disk ("sdb", "loop3")
    DriveKind kind = kDriveFixed;  // the disk's own drive type
    bool usb = false;              // a USB device is among its parents
    DiskProperties properties;
};

// The disk facts of block device `device` (its major:minor) in the sysfs tree at
// sysfsRoot; nothing when the tree does not know the device. Texts read are bounded.
std::optional<DiskFacts> ReadDiskFacts(dev_t device, const std::string& sysfsRoot = "/sys");

// The descriptor serial's cleaning: the text is read as pairs of hexadecimal digits when it
// is one (blanks count as 0), else taken as it is when wholly printable; then neighbouring
// characters change places, blanks are trimmed and the result is cut at 999 characters.
// Reads only the view, up to its first NUL.
std::string CleanString(std::string_view text);

// The drive inventory over the machine's volumes.
struct DriveInventoryOptions {
    std::string sysfsRoot = "/sys";
    // The override file; the one under $VELNOR_ROOT when empty.
    std::string overrideFile;
};

class DriveInventory {
  public:
    explicit DriveInventory(DriveInventoryOptions options = {});
    // The mounted volumes in volume order: all of them with `all`, else those of `kind`.
    // State 1 for a volume that answered, 3 for one that did not.
    std::vector<LogicalDriveInfo> EnumerateDrives(int32_t kind, bool all) const;
    // The identity of the disk under a volume root, and its whitelist key: the disk serial,
    // else the volume serial in decimal.
    struct Identity {
        DiskProperties properties;
        std::u16string key;
    };
    Identity IdentityOf(const std::u16string& rootPath) const;

  private:
    DriveInventoryOptions options_;
};

// True when no whitelist row matches the drive (its key, or its non-empty interface
// serial).
bool CheckRemovableDiskWhiteList(const DriveInventory::Identity& identity,
                    const std::vector<RemovableDiskWhiteListData>& rows);

struct RemovableControlOptions {
    DriveInventoryOptions inventory;
    // How long changes must rest before the drives are compared.
    std::chrono::milliseconds settle{std::chrono::milliseconds(250)};
    // The process's watch of its mount table; null: the control makes a watch of its own
    // when it starts.
    std::shared_ptr<const Velnor::Volumes::MountTableWatch> mountTable;
};

std::unique_ptr<Seams::RemovableDriveControl> MakeRemovableDriveControl(
    const Seams::ServiceSite& site, Seams::RemovableDriveHost& host,
    RemovableControlOptions options = {});

}  // namespace Velnor::Removable
