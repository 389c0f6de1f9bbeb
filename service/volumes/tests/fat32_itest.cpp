// Write-back against a real block device: a loop device over an image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <cstdio>

#include "velnor/volumes/volume.h"
#include "velnor/volumes/fat32.h"
#include "platform/text.h"
#include "support/fat_image.h"
#include "support/fixture_volume_source.h"

namespace {

using Kestrin::Util::Fat32Api;
using Velnor::Volumes::Fat32Error;

class LoopDevice {
  public:
    explicit LoopDevice(const std::string& image) {
        FILE* pipe = ::popen(("losetup -f --show '" + image + "' 2>/dev/null").c_str(), "r");
        if (!pipe) return;
        std::array<char, 256> line{};
        if (fgets(line.data(), line.size(), pipe)) path_ = line.data();
        ::pclose(pipe);
        while (!path_.empty() && path_.back() == '\n') path_.pop_back();
    }
    ~LoopDevice() {
        if (!path_.empty()) std::system(("losetup -d '" + path_ + "'").c_str());
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

std::string SaveRoot(Fat32Api& volume) {
    auto root = volume.OpenDirectory(volume.Geometry().rootCluster, u"", nullptr);
    try {
        root->Save();
    } catch (const Fat32Error& e) {
        return e.what();
    }
    return "saved";
}

TEST(Fat32Device, WriteBackIsRefusedWhileMounted) {
    fat_test::FatImage image;
    LoopDevice loop(image.Path());
    if (loop.Path().empty()) GTEST_SKIP() << "no loop device available";
    struct stat st {};
    ASSERT_EQ(::stat(loop.Path().c_str(), &st), 0);

    auto source = std::make_shared<fs_test::FixtureVolumeSource>();
    source->mountInfo = "27 1 254:0 / / rw - ext4 /dev/vda rw\n";
    Velnor::Volumes::ScopedVolumeSource scope(source);

    // Not mounted: the device takes the write, and the volume stays clean.
    auto device = Fat32Api::Open(platform::FromUtf8(loop.Path()), true);
    EXPECT_EQ(device->FindEntry(u"\\README.TXT"), image.ShowFatFirstCluster("::/README.TXT"));
    EXPECT_EQ(SaveRoot(*device), "saved");

    // Mounted: refused through the device and through the image behind the loop.
    source->mountInfo += "60 27 " + std::to_string(major(st.st_rdev)) + ":" +
                         std::to_string(minor(st.st_rdev)) + " / /media/card rw - vfat " +
                         loop.Path() + " rw\n";
    EXPECT_THAT(SaveRoot(*device), ::testing::HasSubstr("mounted at /media/card"));
    auto file = Fat32Api::Open(platform::FromUtf8(image.Path()), true);
    EXPECT_THAT(SaveRoot(*file), ::testing::HasSubstr("write-back refused"));
    device.reset();
    file.reset();

    std::string report;
    EXPECT_TRUE(image.FsckClean(&report)) << report;
}

}  // namespace
