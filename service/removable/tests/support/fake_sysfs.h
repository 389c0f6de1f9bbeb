// Fake sysfs trees for the tests of the drive inventory and the disk identity: devices
// with their attribute files and subsystem links, and /dev/block/M:m links to them, all
// relative as in the real tree.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace fake_sysfs {

namespace fs = std::filesystem;

class FakeSysfs {
  public:
    explicit FakeSysfs(std::string root) : root_(std::move(root)) {}

    // A device folder (path under devices/) with its subsystem and uevent.
    fs::path Device(const std::string& path, const std::string& subsystem,
                    const std::string& devtype = {}) {
        const fs::path folder = fs::path(root_) / "devices" / path;
        fs::create_directories(folder);
        fs::create_symlink(fs::relative(fs::path(root_) / "bus" / subsystem, folder),
                           folder / "subsystem");
        Put(folder / "uevent", devtype.empty() ? "" : "DEVTYPE=" + devtype + "\n");
        return folder;
    }
    void Put(const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // The block device `folder` answers to major:minor.
    void Number(const fs::path& folder, unsigned major, unsigned minor) {
        const fs::path links = fs::path(root_) / "dev" / "block";
        fs::create_directories(links);
        fs::create_symlink(fs::relative(folder, links),
                           links / (std::to_string(major) + ":" + std::to_string(minor)));
    }
    const std::string& Root() const { return root_; }

  private:
    std::string root_;
};

// VPD page 0x80 with the serial and the length it declares.
inline std::string UnitSerialPage(const std::string& serial, size_t declared) {
    std::string page{'\0', '\x80', static_cast<char>(declared >> 8), static_cast<char>(declared)};
    return page + serial;
}

// A USB mass-storage disk (by default sdb at 8:16 with partition sdb1 at 8:17 on port 1-2)
// whose SCSI unit sits below the USB interface and device; returns the unit.
inline fs::path UsbDisk(FakeSysfs& sys, const std::string& removable, const std::string& usbSerial,
                        const std::string& port = "1-2", const std::string& name = "sdb",
                        unsigned minor = 16) {
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/" + port;
    fs::path device = sys.Device(usb, "usb", "usb_device");
    if (!usbSerial.empty()) sys.Put(device / "serial", usbSerial + "\n");
    sys.Device(usb + "/" + port + ":1.0", "usb", "usb_interface");
    const std::string unit = usb + "/" + port + ":1.0/host6/target6:0:0/6:0:0:0";
    fs::path scsi = sys.Device(unit, "scsi", "scsi_device");
    sys.Put(scsi / "vendor", "SanDisk \n");
    sys.Put(scsi / "model", "Cruzer Blade    \n");
    fs::path disk = sys.Device(unit + "/block/" + name, "block", "disk");
    fs::create_directory_symlink("../../../6:0:0:0", disk / "device");
    sys.Put(disk / "removable", removable + "\n");
    fs::path part = sys.Device(unit + "/block/" + name + "/" + name + "1", "block", "partition");
    sys.Put(part / "partition", "1\n");
    sys.Number(disk, 8, minor);
    sys.Number(part, 8, minor + 1);
    return scsi;
}

// A disk on a SATA port: no USB above it.
inline fs::path AtaDisk(FakeSysfs& sys, const std::string& name, unsigned minor,
                 const std::string& removable = "0") {
    const std::string unit = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:" + std::to_string(minor);
    fs::path scsi = sys.Device(unit, "scsi", "scsi_device");
    sys.Put(scsi / "vendor", "ATA     \n");
    sys.Put(scsi / "model", "Samsung SSD 860 \n");
    fs::path disk = sys.Device(unit + "/block/" + name, "block", "disk");
    fs::create_directory_symlink("../../../0:0:0:" + std::to_string(minor), disk / "device");
    sys.Put(disk / "removable", removable + "\n");
    sys.Number(disk, name.starts_with("sr") ? 11 : 8, minor);
    return scsi;
}

}  // namespace fake_sysfs
