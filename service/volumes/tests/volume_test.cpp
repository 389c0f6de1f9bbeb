#include "velnor/volumes/volume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "velnor/volumes/path.h"
#include "platform/text.h"
#include "support/fixture_volume_source.h"

namespace {

using namespace Kestrin::IO;
using ::testing::ElementsAre;

std::string Utf8(const std::u16string& s) { return platform::ToUtf8(s); }

using FixtureSource = fs_test::FixtureVolumeSource;

constexpr char kRootUuid[] = "5F3C2A10-9B7E-4D21-A3C4-0123456789AB";
constexpr char16_t kRootName[] = u"\\\\?\\Volume{5f3c2a10-9b7e-4d21-a3c4-0123456789ab}\\";
constexpr char kDataPartUuid[] = "c0ffee00-1111-2222-3333-444455556666";
constexpr char16_t kDataName[] = u"\\\\?\\Volume{c0ffee00-1111-2222-3333-444455556666}\\";

class VolumeFixture : public ::testing::Test {
  protected:
    VolumeFixture() : source_(std::make_shared<FixtureSource>()), scope_(source_) {
        std::ifstream in(std::string(VELNOR_TEST_DATA_DIR) + "/mountinfo.txt");
        std::stringstream text;
        text << in.rdbuf();
        source_->mountInfo = text.str();
        source_->probes["/dev/vda"] = {"ext4", "1.0", kRootUuid, "", "root"};
        source_->probes["/dev/sda1"] = {"ext4", "1.0", "", kDataPartUuid, ""};
        source_->probes["/dev/sdb1"] = {"vfat", "FAT16", "ABCD-1234", "", "CARD"};
        source_->probes["/dev/sdb2"] = {"vfat", "FAT16", "1111-2222", "", ""};
        source_->probes["/dev/sdg1"] = {"vfat", "FAT32", "0000-0001", "", ""};
        source_->spaces["/"] = {0x1122334455667788, 1000000, 255};
        source_->spaces["/media/card"] = {1, 4080, 255};
        source_->spaces["/media/small"] = {2, 4081, 255};
        source_->spaces["/vol/one"] = {0x101, 10, 255};
        source_->spaces["/vol/twelve"] = {0x112, 10, 255};
    }

    std::vector<std::shared_ptr<const VolumeInfo>> All() {
        std::vector<std::shared_ptr<const VolumeInfo>> all;
        for (VolumeEnumerator e(false); e.Current(); e.MoveNext()) all.push_back(e.Current());
        return all;
    }

    std::shared_ptr<FixtureSource> source_;
    Velnor::Volumes::ScopedVolumeSource scope_;
};

TEST_F(VolumeFixture, EnumeratesBlockBackedFileSystemsWithTheirFacts) {
    const auto all = All();
    std::vector<std::u16string> devices;
    for (const auto& v : all) devices.push_back(v->devicePath);
    // proc and tmpfs are not volumes; the bind mount of sda1 adds no volume.
    EXPECT_THAT(devices,
                ElementsAre(u"\\Device\\HarddiskVolume65024", u"\\Device\\HarddiskVolume2049",
                            u"\\Device\\HarddiskVolume2065", u"\\Device\\HarddiskVolume2066",
                            u"\\Device\\HarddiskVolume2081", u"\\Device\\HarddiskVolume1",
                            u"\\Device\\HarddiskVolume12"));

    const VolumeInfo& root = *all[0];
    EXPECT_TRUE(root.valid);
    EXPECT_TRUE(root.informationRead);
    EXPECT_EQ(root.name, kRootName);
    EXPECT_EQ(root.guid.Data1, 0x5f3c2a10u);
    EXPECT_EQ(root.label, u"root");
    EXPECT_EQ(root.fileSystem, u"ext4");
    EXPECT_EQ(root.serialNumber, 0x5f3c2a10u);
    EXPECT_EQ(root.maxComponentLength, 255u);
    EXPECT_THAT(root.pathNames, ElementsAre(u"/"));

    // Named by its partition UUID; mounted twice whole (escaped space undone), once in part.
    const VolumeInfo& data = *all[1];
    EXPECT_EQ(data.name, kDataName);
    EXPECT_THAT(data.pathNames, ElementsAre(u"/mnt/data/", u"/mnt/data two/"));

    // FAT12 up to 4080 clusters, FAT16 above; the serial is the FAT volume id.
    EXPECT_EQ(all[2]->fileSystem, u"FAT12");
    EXPECT_EQ(all[2]->serialNumber, 0xABCD1234u);
    EXPECT_EQ(all[2]->label, u"CARD");
    EXPECT_EQ(all[3]->fileSystem, u"FAT16");

    // A reader without a card: found, but nothing could be read of it.
    const VolumeInfo& empty = *all[4];
    EXPECT_TRUE(empty.valid);
    EXPECT_FALSE(empty.informationRead);
    EXPECT_EQ(empty.label, u"");
    EXPECT_EQ(empty.fileSystem, u"");
    EXPECT_EQ(empty.serialNumber, 0u);
    EXPECT_THAT(empty.pathNames, ElementsAre(u"/media/empty/"));

    // Without any UUID the name is derived from type and serial: stable and distinct.
    EXPECT_NE(all[5]->guid, all[6]->guid);
    EXPECT_EQ(All()[5]->name, all[5]->name);
    EXPECT_EQ((all[5]->guid.Data3 >> 12), 5);
}

TEST_F(VolumeFixture, QueriesAVolumeByName) {
    std::u16string upper = kRootName;
    for (size_t i = 11; i < 47; ++i) {
        if (upper[i] >= u'a' && upper[i] <= u'f') upper[i] -= 32;  // the GUID only
    }
    auto byUpper = VolumeInfo::FromPath(upper);
    EXPECT_TRUE(byUpper->valid);
    EXPECT_EQ(byUpper->devicePath, u"\\Device\\HarddiskVolume65024");

    const std::u16string name = kRootName;
    for (const std::u16string& bad :
         {name.substr(0, 48), name + u"x", name.substr(0, 48) + u"x", std::u16string(u"C:\\"),
          std::u16string(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\")}) {
        auto info = VolumeInfo::FromPath(bad);
        EXPECT_FALSE(info->valid) << Utf8(bad);
        EXPECT_EQ(info->devicePath, u"");
        EXPECT_TRUE(info->pathNames.empty());
    }
    EXPECT_EQ(Volume::GetFirstPathName(kDataName), u"/mnt/data/");
    std::u16string target;
    EXPECT_TRUE(Volume::QueryDosDevice(std::u16string(kDataName).substr(4, 44), target));
    EXPECT_EQ(target, u"\\Device\\HarddiskVolume2049");
    EXPECT_FALSE(Volume::QueryDosDevice(u"C:", target));
}

TEST_F(VolumeFixture, ConvertsBetweenNativeDeviceAndVolumeForms) {
    NormalizedPath native(u"/mnt/data/dir/f.txt");
    NormalizedPath device = native.ToDevicePath();
    EXPECT_EQ(device.kind, PathKind::Device);
    EXPECT_EQ(device.path, u"\\Device\\HarddiskVolume2049\\dir\\f.txt");
    NormalizedPath volume = native.ToVolumeGuidPath();
    EXPECT_EQ(volume.kind, PathKind::VolumeGuid);
    EXPECT_EQ(volume.path, std::u16string(kDataName) + u"dir\\f.txt");
    EXPECT_EQ(volume.ToDevicePath().path, device.path);
    EXPECT_EQ(volume.ToNativePath().path, native.path);
    EXPECT_EQ(device.ToNativePath().path, native.path);

    // A path seen through a bind mount of part of the file system comes back through the
    // mount of the whole file system.
    NormalizedPath bound(u"/srv/bind/g");
    EXPECT_EQ(bound.ToDevicePath().path, u"\\Device\\HarddiskVolume2049\\sub\\g");
    EXPECT_EQ(bound.ToDevicePath().ToNativePath().path, u"/mnt/data/sub/g");

    EXPECT_EQ(NormalizedPath(u"/etc/hosts").ToDevicePath().path,
              u"\\Device\\HarddiskVolume65024\\etc\\hosts");
    EXPECT_EQ(NormalizedPath(u"\\Device\\HarddiskVolume65024\\etc").ToNativePath().path, u"/etc");
    // tmpfs has a device form but is no volume.
    EXPECT_EQ(NormalizedPath(u"/dev/shm/x").ToVolumeGuidPath().kind, PathKind::None);
    EXPECT_EQ(NormalizedPath(u"\\Device\\HarddiskVolume999\\x").ToVolumeGuidPath().kind,
              PathKind::None);
}

TEST_F(VolumeFixture, DevicePathToMountPath) {
    EXPECT_EQ(Volume::DevicePathToDosPath(u"\\Device\\HarddiskVolume12\\a\\b"), u"/vol/twelve/a/b");
    EXPECT_EQ(Volume::DevicePathToDosPath(u"\\Device\\HarddiskVolume1\\a"), u"/vol/one/a");
    EXPECT_EQ(Volume::DevicePathToDosPath(u"\\Device\\HarddiskVolume65024\\etc"), u"/etc");
    EXPECT_EQ(Volume::DevicePathToDosPath(u"\\Device\\HarddiskVolume3\\x"), u"Not Found");
    source_->failWith = 13;
    EXPECT_EQ(Volume::DevicePathToDosPath(u"\\Device\\HarddiskVolume1\\a"),
              u"FindFirstVolumeW failed with error code 13");
    VolumeEnumerator failed(false);
    EXPECT_TRUE(failed.Ended());
    EXPECT_EQ(failed.Error(), 13);
}

TEST_F(VolumeFixture, EnumeratorEndsAfterTheLastVolume) {
    VolumeEnumerator e(false);
    int count = 1;
    while (true) {
        e.MoveNext();
        if (e.Ended()) break;
        ++count;
    }
    EXPECT_EQ(count, 7);
    e.MoveNext();  // nothing happens once ended
    EXPECT_TRUE(e.Ended());
    VolumeEnumerator deferred(true);
    EXPECT_TRUE(deferred.Ended());
}

TEST(VolumeLive, ListsTheRootFileSystem) {
    struct stat st {};
    ASSERT_EQ(::stat("/", &st), 0);
    const std::u16string expectedDevice =
        u"\\Device\\HarddiskVolume" + platform::FromUtf8(std::to_string(st.st_dev));
    std::shared_ptr<const VolumeInfo> root;
    for (VolumeEnumerator e(false); e.Current(); e.MoveNext()) {
        for (const auto& p : e.Current()->pathNames) {
            if (p == u"/") root = e.Current();
        }
    }
    ASSERT_TRUE(root) << "no volume is mounted at /";
    EXPECT_EQ(root->devicePath, expectedDevice);
    std::u16string name = root->name;
    PathKind kind;
    EXPECT_TRUE(Path::Classify(name, kind));
    EXPECT_EQ(kind, PathKind::VolumeGuid);
    EXPECT_TRUE(VolumeInfo::FromPath(root->name)->valid);
    std::cout << "root: " << Utf8(root->name) << " " << Utf8(root->devicePath) << " "
              << Utf8(root->fileSystem) << "\n";

    // The paths of a file in the root file system convert there and back.
    NormalizedPath volume = NormalizedPath(u"/etc").ToVolumeGuidPath();
    EXPECT_EQ(volume.path, root->name + u"etc");
    EXPECT_EQ(volume.ToNativePath().path, u"/etc");
}

}  // namespace
