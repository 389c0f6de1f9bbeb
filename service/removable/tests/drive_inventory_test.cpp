// The drive inventory over a mount table of our own, a fake sysfs tree, and the override
// file; the stick's FAT serial comes from libblkid reading an unmounted image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "velnor/volumes/volume.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "support/fake_sysfs.h"
#include "velnor/removable/removable_drives.h"

namespace {

using namespace Velnor::Removable;
using namespace fake_sysfs;
using Velnor::Volumes::ProbeFacts;
using Velnor::Volumes::SpaceFacts;

// Volumes from a fixed mount table; the stick's superblock is probed in its image file.
class MachineVolumes : public Velnor::Volumes::VolumeSource {
  public:
    bool ReadMountInfo(std::string& text, int&) override {
        text = mountInfo;
        return true;
    }
    std::optional<ProbeFacts> Probe(const std::string& device) override {
        if (device == "/dev/sdb1" && !fatImage.empty()) {
            return Velnor::Volumes::SystemVolumeSource()->Probe(fatImage);
        }
        auto it = probes.find(device);
        return it == probes.end() ? std::nullopt : std::optional<ProbeFacts>(it->second);
    }
    std::optional<SpaceFacts> StatFs(const std::string& mountPoint) override {
        if (mountPoint == "/media/reader") return std::nullopt;  // no card in it
        return SpaceFacts{mountPoint.size(), 100000, 255};
    }

    std::string mountInfo;
    std::string fatImage;
    std::map<std::string, ProbeFacts> probes;
};

class DriveInventoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // sda: the system disk; sdb: a USB stick; sdc: a USB hard disk that calls itself
        // fixed; sdd: a USB card reader without a card; sr0: an optical drive; loop3: an
        // image the override file names.
        UsbDisk(sys_, "1", "4C530001231115109392");
        UsbDisk(sys_, "0", "WD1234", "1-3", "sdc", 32);
        UsbDisk(sys_, "1", "", "1-4", "sdd", 48);
        AtaDisk(sys_, "sda", 0);
        AtaDisk(sys_, "sr0", 1, "1");
        fs::path loop = sys_.Device("virtual/block/loop3", "block", "disk");
        sys_.Put(loop / "removable", "0\n");
        sys_.Number(loop, 7, 3);

        source_->mountInfo =
            "21 1 8:0 / / rw - ext4 /dev/sda rw\n"
            "22 21 0:5 / /proc rw - proc proc rw\n"
            "23 21 8:17 / /media/stick rw - vfat /dev/sdb1 rw\n"
            "24 21 8:33 / /media/usbdisk rw - ext4 /dev/sdc1 rw\n"
            "25 21 8:49 / /media/reader rw - vfat /dev/sdd1 rw\n"
            "26 21 11:1 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
            "27 21 7:3 / /mnt/image rw - ext4 /dev/loop3 rw\n"
            "28 21 8:33 /sub /mnt/bound rw - ext4 /dev/sdc1 rw\n";
        source_->probes["/dev/sda"] = {"ext4", "1.0", "5f3c2a10-0000-4000-8000-000000000001", "", "root"};
        source_->probes["/dev/sdc1"] = {"ext4", "1.0", "6a7b8c9d-0000-4000-8000-000000000002", "", "backup"};
        source_->probes["/dev/sr0"] = {"iso9660", "", "2026-01-01-00-00-00-00", "", "DISC"};
        source_->probes["/dev/loop3"] = {"ext4", "1.0", "7b8c9d0e-0000-4000-8000-000000000003", "", "image"};
        // The stick: a FAT image made with a volume id of our choice.
        source_->fatImage = folder_.Join("stick.img");
        if (std::system(("mkfs.vfat -C -i 1234ABCD -n STICK '" + source_->fatImage +
                         "' 1440 >/dev/null 2>&1").c_str()) != 0) {
            source_->fatImage.clear();
        }
        options_.sysfsRoot = sys_.Root();
        options_.overrideFile = folder_.Join("removable-devices");
    }

    std::vector<std::string> Roots(int32_t kind, bool all) const {
        std::vector<std::string> roots;
        for (const LogicalDriveInfo& drive : DriveInventory(options_).EnumerateDrives(kind, all)) {
            roots.push_back(platform::ToUtf8(drive.RootPath) + "=" + std::to_string(drive.State));
        }
        return roots;
    }
    void WriteOverride(const std::string& text, mode_t mode) {
        std::ofstream(options_.overrideFile) << text;
        ::chmod(options_.overrideFile.c_str(), mode);
    }

    testing_support::TempFolder folder_;
    FakeSysfs sys_{folder_.Join("sys")};
    std::shared_ptr<MachineVolumes> source_ = std::make_shared<MachineVolumes>();
    Velnor::Volumes::ScopedVolumeSource scope_{source_};
    DriveInventoryOptions options_;
};

TEST_F(DriveInventoryTest, KindsSelectTheVolumes) {
    using List = std::vector<std::string>;
    // Removable: the stick, the USB hard disk, the empty reader (state 3); pseudo file
    // systems and mounts of a sub-folder are no volumes.
    EXPECT_EQ(Roots(kDriveRemovable, false),
              (List{"/media/stick/=1", "/media/usbdisk/=1", "/media/reader/=3"}));
    // The USB hard disk is a fixed drive by its own type as well.
    EXPECT_EQ(Roots(kDriveFixed, false), (List{"/=1", "/media/usbdisk/=1", "/mnt/image/=1"}));
    EXPECT_EQ(Roots(kDriveCdRom, false), (List{"/media/cdrom/=1"}));
    EXPECT_EQ(Roots(kDriveRamDisk, false), List{});
    EXPECT_EQ(Roots(4, false), List{});
    EXPECT_EQ(Roots(0, true).size(), 6u);

    if (::geteuid() == 0) {
        // Named by a file only root may change: the image counts as removable.
        WriteOverride("# test drives\n/dev/loop3\n", 0644);
        EXPECT_EQ(Roots(kDriveRemovable, false),
                  (List{"/media/stick/=1", "/media/usbdisk/=1", "/media/reader/=3",
                         "/mnt/image/=1"}));
        EXPECT_EQ(Roots(kDriveFixed, false), (List{"/=1", "/media/usbdisk/=1"}));
        // A file others may write decides nothing.
        WriteOverride("loop3\n", 0666);
        EXPECT_EQ(Roots(kDriveFixed, false),
                  (List{"/=1", "/media/usbdisk/=1", "/mnt/image/=1"}));
    }
}

TEST_F(DriveInventoryTest, EntriesCarryTheVolumeFacts) {
    const std::vector<LogicalDriveInfo> drives =
        DriveInventory(options_).EnumerateDrives(kDriveRemovable, false);
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[1].VolumeName, u"\\\\?\\Volume{6a7b8c9d-0000-4000-8000-000000000002}\\");
    EXPECT_EQ(drives[1].RootPath, u"/media/usbdisk/");
    EXPECT_EQ(drives[1].Label, u"backup");
    EXPECT_EQ(drives[1].Reserved, 0);
    EXPECT_EQ(drives[1].State, 1);
}

TEST_F(DriveInventoryTest, IdentityAndWhitelistKey) {
    const DriveInventory inventory(options_);
    // The USB hard disk has no unit serial: its volume serial (the UUID's first 32 bits)
    // stands in, in unsigned decimal.
    const DriveInventory::Identity usbDisk = inventory.IdentityOf(u"/media/usbdisk/");
    EXPECT_EQ(usbDisk.key, platform::FromUtf8(std::to_string(0x6a7b8c9du)));
    EXPECT_EQ(usbDisk.properties.InterfaceSerial, u"WD1234");
    EXPECT_EQ(usbDisk.properties.VendorId, u"SanDisk ");

    if (source_->fatImage.empty()) GTEST_SKIP() << "mkfs.vfat is not available";
    // The FAT volume id that mkfs wrote, as libblkid reads it.
    const DriveInventory::Identity stick = inventory.IdentityOf(u"/media/stick/");
    EXPECT_EQ(stick.key, platform::FromUtf8(std::to_string(0x1234ABCDu)));
    EXPECT_EQ(stick.properties.InterfaceSerial, u"4C530001231115109392");
    RemovableDiskWhiteListData byVolume, byInterface;
    byVolume.SerialNumber = u"305441741";
    byInterface.SerialNumber = u"4C530001231115109392";
    EXPECT_FALSE(CheckRemovableDiskWhiteList(stick, {byVolume}));
    EXPECT_FALSE(CheckRemovableDiskWhiteList(stick, {byInterface}));
    EXPECT_TRUE(CheckRemovableDiskWhiteList(usbDisk, {byVolume, byInterface}));
}

}  // namespace
