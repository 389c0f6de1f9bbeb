// The volumes a full scan walks, and its walk of each, on file systems the test mounts in a
// private mount namespace of its own: an overlay whose upper and lower layers lie on two
// memory file systems (a container's root is such an overlay), and a btrfs image with two
// subvolumes, one mounted again on its own. The listing names the overlay, the btrfs and the
// subvolume's own mount, never the memory file systems beneath the overlay; a walk of each
// listed root finds the test file there, in a subvolume that has a device number of its own
// and no mount of its own too, and files of the lower and the upper layer alike.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/testing/temp_folder.h"
#include "platform/testing/test_mounts.h"
#include "platform/text.h"
#include "task_walk.h"
#include "velnor/scans/scan_task_worker.h"

namespace {

using namespace Velnor::Scans;

constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

void Put(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// What a volume walk handed over.
class Found final : public WalkSink {
  public:
    bool GoOn() override { return true; }
    void AddTotal(int64_t) override {}
    void Advance(int64_t) override {}
    void Skipped(const std::string&, bool) override {}
    bool ProductFolder(int, const char*, const std::string&) override { return false; }
    void LeftOut(const std::string&) override {}
    void File(platform::UniqueFd, const std::string& path, bool) override { files.insert(path); }
    std::set<std::string> files;
};

// The mounts are this process's alone, and go with it.
class LocalVolumesTest : public ::testing::Test {
  protected:
    LocalVolumesTest() {
        if (::geteuid() != 0) {
            failure_ = "needs root for mounts";
        } else if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failure_ = std::string("no private mount namespace: ") + std::strerror(errno);
        } else if (::mount("velnor-volumes", base_.Path().c_str(), "tmpfs", 0, "size=192m,mode=0755") != 0) {
            failure_ = std::string("no tmpfs: ") + std::strerror(errno);
        }
    }
    ~LocalVolumesTest() override { ::umount2(base_.Path().c_str(), MNT_DETACH); }

    std::vector<std::string> Listed() {
        std::vector<std::string> roots;
        for (const LogicalDriveInfo& volume : EnumerateLocalVolumes())
            if (volume.State == 1) roots.push_back(platform::ToUtf8(volume.RootPath));
        return roots;
    }
    std::set<std::string> Walked(const std::string& root) {
        Found sink;
        const std::unique_ptr<WalkFileSystem> files = OwnerFileSystem({});
        TaskWalk(*files, sink).Volumes({platform::FromUtf8(root)});
        return sink.files;
    }
    bool IsListed(const std::string& root) {
        const std::vector<std::string> roots = Listed();
        return std::find(roots.begin(), roots.end(), root) != roots.end();
    }

    testing_support::TempFolder base_;
    std::string failure_;
};

TEST_F(LocalVolumesTest, AnOverlayWithLayersOnTwoFileSystemsIsAVolumeWalkedWhole) {
    if (!failure_.empty()) GTEST_SKIP() << failure_;
    const std::string base = base_.Path();
    if (std::string why = testing_support::MountLayeredOverlay(base); !why.empty()) GTEST_SKIP() << why;
    Put(base + "/lower/usr/bin/detection-test", kTestFile);
    Put(base + "/overlay/root/detection-test.txt", kTestFile);  // into the upper layer

    EXPECT_TRUE(IsListed(base + "/overlay"));
    // The memory file systems beneath it are no volumes of their own.
    EXPECT_FALSE(IsListed(base + "/lower"));
    EXPECT_FALSE(IsListed(base + "/upper"));
    const std::set<std::string> walked = Walked(base + "/overlay");
    EXPECT_TRUE(walked.contains(base + "/overlay/usr/bin/detection-test"));
    EXPECT_TRUE(walked.contains(base + "/overlay/root/detection-test.txt"));
}

TEST_F(LocalVolumesTest, EachBtrfsSubvolumeIsWalkedMountedOrNot) {
    if (!failure_.empty()) GTEST_SKIP() << failure_;
    const std::string base = base_.Path();
    if (std::string why = testing_support::MountBtrfsWithSubvolumes(base); !why.empty()) GTEST_SKIP() << why;
    Put(base + "/btrfs/top.txt", kTestFile);
    Put(base + "/btrfs/one/in-one.txt", kTestFile);
    Put(base + "/two/in-two.txt", kTestFile);

    // Each subvolume has a device number of its own; the full scan's volumes are the mounts.
    EXPECT_TRUE(IsListed(base + "/btrfs"));
    EXPECT_TRUE(IsListed(base + "/two"));
    // The walk of the whole file system goes into subvolume one, which no mount names.
    const std::set<std::string> whole = Walked(base + "/btrfs");
    EXPECT_TRUE(whole.contains(base + "/btrfs/top.txt"));
    EXPECT_TRUE(whole.contains(base + "/btrfs/one/in-one.txt"));
    EXPECT_TRUE(Walked(base + "/two").contains(base + "/two/in-two.txt"));
}

}  // namespace
