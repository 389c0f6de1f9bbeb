// Disk identities over fake sysfs trees, the serial cleaning, and the whitelist match.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "support/fake_sysfs.h"
#include "velnor/removable/removable_drives.h"

namespace {

namespace fs = std::filesystem;
using namespace Velnor::Removable;
using namespace fake_sysfs;

TEST(DiskIdentity, FakeSysfsTreesGiveTheDiskFacts) {
    struct Case {
        const char* name;
        std::function<void(FakeSysfs&)> build;
        dev_t device;
        std::optional<DiskFacts> expected;
    };
    const std::vector<Case> cases = {
        {"USB stick: removable, partition's whole disk, USB serial as interface serial",
         [](FakeSysfs& s) { UsbDisk(s, "1", "4C530001231115109392"); }, makedev(8, 17),
         DiskFacts{"sdb1", "sdb", kDriveRemovable, true,
                   {u"Cruzer Blade    ", u"SanDisk ", u"", u"4C530001231115109392"}}},
        {"USB hard disk: fixed by itself, USB by its parents; hex unit serial decoded",
         [](FakeSysfs& s) {
             fs::path scsi = UsbDisk(s, "0", "");
             s.Put(scsi / "vpd_pg80", UnitSerialPage("2020202057442d574341", 20));
         },
         makedev(8, 16),
         DiskFacts{"sdb", "sdb", kDriveFixed, true,
                   {u"Cruzer Blade    ", u"SanDisk ", u"DWW-AC", u""}}},
        {"SATA disk: plain unit serial swapped, odd last character dropped",
         [](FakeSysfs& s) {
             fs::path scsi = AtaDisk(s, "sda", 0);
             s.Put(scsi / "vpd_pg80", UnitSerialPage("S3Z9NB0K123456X", 15));
         },
         makedev(8, 0),
         DiskFacts{"sda", "sda", kDriveFixed, false,
                   {u"Samsung SSD 860 ", u"ATA     ", u"3S9ZBNK0214365", u""}}},
        {"unit serial page longer than it declares is read as declared",
         [](FakeSysfs& s) {
             fs::path scsi = AtaDisk(s, "sda", 0);
             s.Put(scsi / "vpd_pg80", UnitSerialPage("ABCDEFGH", 4));
         },
         makedev(8, 0),
         DiskFacts{"sda", "sda", kDriveFixed, false,
                   {u"Samsung SSD 860 ", u"ATA     ", u"BADC", u""}}},
        {"unit serial page declaring more than the file holds",
         [](FakeSysfs& s) {
             fs::path scsi = AtaDisk(s, "sda", 0);
             s.Put(scsi / "vpd_pg80", UnitSerialPage("WXYZ", 4000));
         },
         makedev(8, 0),
         DiskFacts{"sda", "sda", kDriveFixed, false,
                   {u"Samsung SSD 860 ", u"ATA     ", u"XWZY", u""}}},
        {"optical drive: removable attribute but a CD-ROM",
         [](FakeSysfs& s) { AtaDisk(s, "sr0", 0, "1"); }, makedev(11, 0),
         DiskFacts{"sr0", "sr0", kDriveCdRom, false,
                   {u"Samsung SSD 860 ", u"ATA     ", u"", u""}}},
        {"compressed RAM disk",
         [](FakeSysfs& s) {
             fs::path disk = s.Device("virtual/block/zram0", "block", "disk");
             s.Put(disk / "removable", "0\n");
             s.Number(disk, 253, 0);
         },
         makedev(253, 0), DiskFacts{"zram0", "zram0", kDriveRamDisk, false, {}}},
        {"loop device: fixed, no identity",
         [](FakeSysfs& s) {
             fs::path disk = s.Device("virtual/block/loop3", "block", "disk");
             s.Put(disk / "removable", "0\n");
             s.Number(disk, 7, 3);
         },
         makedev(7, 3), DiskFacts{"loop3", "loop3", kDriveFixed, false, {}}},
        {"a device the tree does not know", [](FakeSysfs& s) { AtaDisk(s, "sda", 0); },
         makedev(8, 32), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempFolder folder;
        FakeSysfs sys(folder.Join("sys"));
        c.build(sys);
        const std::optional<DiskFacts> facts = ReadDiskFacts(c.device, sys.Root());
        ASSERT_EQ(facts.has_value(), c.expected.has_value());
        if (!facts) continue;
        EXPECT_EQ(facts->deviceName, c.expected->deviceName);
        EXPECT_EQ(facts->name, c.expected->name);
        EXPECT_EQ(facts->kind, c.expected->kind);
        EXPECT_EQ(facts->usb, c.expected->usb);
        const DiskProperties& got = facts->properties;
        const DiskProperties& want = c.expected->properties;
        EXPECT_EQ(platform::ToUtf8(got.ProductId), platform::ToUtf8(want.ProductId));
        EXPECT_EQ(platform::ToUtf8(got.VendorId), platform::ToUtf8(want.VendorId));
        EXPECT_EQ(platform::ToUtf8(got.SerialNumber), platform::ToUtf8(want.SerialNumber));
        EXPECT_EQ(platform::ToUtf8(got.InterfaceSerial), platform::ToUtf8(want.InterfaceSerial));
    }
}

TEST(DiskIdentity, SerialCleaning) {
    const std::string longText(2000, 'x');
    const std::string hugeHex(30000, '4');
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"41424344", "BADC"},              // hexadecimal pairs, then swapped
        {"4142434", "BA"},                 // a lone last digit dropped; odd C dropped
        {"2020414220", "BA"},              // blanks trimmed after the swap
        {" 4 1", "4 1"},                   // " 4" is the byte 4: not printable, plain copy
        {"0000", ""},                      // zero bytes end the text
        {"41420043", "BA"},                // ... also in the middle
        {"ABCD", "BADC"},                  // hex digits of a non-printable byte: plain copy
        {"S3Z9NB0K123456X", "3S9ZBNK0214365"},
        {std::string("AB\x01" "CD"), ""},  // not printable: nothing
        {std::string("ABCD\0EF", 7), "BADC"},
        {"  WD-1234  ", "DW1-32 4"},
        {longText, std::string(999, 'x')},
        {hugeHex, std::string(999, 'D')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        EXPECT_EQ(CleanString(c.in), c.out);
    }
}

TEST(DiskIdentity, WhitelistMatchesKeyOrInterfaceSerial) {
    auto row = [](std::u16string serial) {
        RemovableDiskWhiteListData data;
        data.SerialNumber = std::move(serial);
        return data;
    };
    DriveInventory::Identity volumeKeyed{{u"Stick", u"Maker", u"", u""}, u"305419896"};
    DriveInventory::Identity usb{{u"Stick", u"Maker", u"AA11", u"4C5300012311"}, u"AA11"};
    EXPECT_FALSE(CheckRemovableDiskWhiteList(volumeKeyed, {row(u"1"), row(u"305419896")}));
    EXPECT_TRUE(CheckRemovableDiskWhiteList(volumeKeyed, {row(u"3054198960")}));
    EXPECT_FALSE(CheckRemovableDiskWhiteList(usb, {row(u"4C5300012311")}));
    EXPECT_FALSE(CheckRemovableDiskWhiteList(usb, {row(u"AA11")}));
    // An empty interface serial matches no row, not even an empty one.
    EXPECT_TRUE(CheckRemovableDiskWhiteList(volumeKeyed, {row(u"")}));
    EXPECT_TRUE(CheckRemovableDiskWhiteList(usb, {}));
}

}  // namespace
