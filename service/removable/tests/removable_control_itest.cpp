// The removable-drive control over a mount table and sysfs tree of the test's own: the
// real watcher wakes on real mount-table changes (tmpfs mounts in the test's own mount
// namespace), and the drives it then finds are those the table shows.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <map>
#include <condition_variable>
#include <mutex>

#include "velnor/volumes/volume.h"
#include "platform/testing/temp_folder.h"
#include "support/fake_sysfs.h"
#include "support/recording_event_sink.h"
#include "velnor/removable/removable_drives.h"

using Velnor::Seams::DataPaths;
using Velnor::Seams::RemovableDriveControl;
using Velnor::Seams::RemovableDriveHost;
using Velnor::Seams::ServiceSite;

namespace {

using namespace Velnor::Removable;
using namespace fake_sysfs;

constexpr const char* kRootLine = "21 1 8:0 / / rw - ext4 /dev/sda rw\n";

// Two USB sticks (sdb1 at 8:17, sdc1 at 8:33) the test plugs in by editing the table.
class StickVolumes : public Velnor::Volumes::VolumeSource {
  public:
    bool ReadMountInfo(std::string& text, int&) override {
        std::lock_guard hold(lock_);
        text = kRootLine;
        for (const auto& [device, line] : mounted_) text += line;
        return true;
    }
    std::optional<Velnor::Volumes::ProbeFacts> Probe(const std::string& device) override {
        if (device == "/dev/sdb1")
            return Velnor::Volumes::ProbeFacts{"ext4", "1.0", kFirst, "", "ONE"};
        if (device == "/dev/sdc1")
            return Velnor::Volumes::ProbeFacts{"ext4", "1.0", kSecond, "", "TWO"};
        return std::nullopt;
    }
    std::optional<Velnor::Volumes::SpaceFacts> StatFs(const std::string& point) override {
        return Velnor::Volumes::SpaceFacts{point.size(), 1000, 255};
    }
    void Plug(int stick, bool in) {
        std::lock_guard hold(lock_);
        const std::string device = stick == 1 ? "sdb1" : "sdc1";
        if (!in) {
            mounted_.erase(device);
            return;
        }
        mounted_[device] = std::string(stick == 1 ? "30 21 8:17" : "31 21 8:33") +
                           " / /media/stick" + std::to_string(stick) + " rw - ext4 /dev/" +
                           device + " rw\n";
    }

    static constexpr const char* kFirst = "11111111-0000-4000-8000-000000000001";
    static constexpr const char* kSecond = "22222222-0000-4000-8000-000000000002";

  private:
    std::mutex lock_;
    std::map<std::string, std::string> mounted_;
};

class FakeHost : public RemovableDriveHost {
  public:
    int32_t RemovableMediaScanType() override {
        std::lock_guard hold(lock);
        ++modeAsked;
        asked.notify_all();
        return mode;
    }
    std::vector<RemovableDiskWhiteListData> RemovableDiskWhiteList() override {
        std::lock_guard hold(lock);
        ++whitelistAsked;
        asked.notify_all();
        return rows;
    }
    void StartRemovableDriveScan(std::vector<std::u16string> paths) override {
        std::lock_guard hold(lock);
        scans.push_back(std::move(paths));
    }
    std::vector<std::vector<std::u16string>> Scans() {
        std::lock_guard hold(lock);
        return scans;
    }
    // True once `counter` reached `count` (an arrival got that far).
    bool WaitAsked(const int& counter, int count) {
        std::unique_lock hold(lock);
        return asked.wait_for(hold, std::chrono::seconds(10), [&] { return counter >= count; });
    }

    std::atomic<int32_t> mode{4};
    std::mutex lock;
    std::condition_variable asked;
    int modeAsked = 0;       // arrivals looked at past the whitelist
    int whitelistAsked = 0;  // arrivals looked at
    std::vector<RemovableDiskWhiteListData> rows;
    std::vector<std::vector<std::u16string>> scans;
};

class RemovableControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
        // The test's mounts are its own and go with the process.
        if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << errno;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "mounts cannot be made private";
        }
        UsbDisk(sys_, "1", "FIRSTSTICK");
        UsbDisk(sys_, "1", "SECONDSTICK", "1-3", "sdc", 32);
    }
    void TearDown() override {
        control_.reset();
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }

    void Start() {
        RemovableControlOptions options;
        options.inventory.sysfsRoot = sys_.Root();
        options.inventory.overrideFile = folder_.Join("no-override");
        options.settle = std::chrono::milliseconds(50);
        control_ = MakeRemovableDriveControl(site_, host_, options);
        control_->Start();
    }
    // A change of the real mount table: the watcher wakes and looks at the drives.
    void Notify() {
        const std::string point = folder_.Join("notice" + std::to_string(mounts_.size()));
        fs::create_directories(point);
        ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k"), 0);
        mounts_.push_back(point);
    }
    void Plug(int stick, bool in) {
        volumes_->Plug(stick, in);
        Notify();
    }
    // The events, once `count` have come.
    std::vector<ServiceEvent> Events(size_t count) {
        EXPECT_EQ(events_.Kinds(count).size(), count);
        return events_.Take();
    }
    static std::vector<std::pair<std::u16string, int32_t>> Listed(const ServiceEvent& event) {
        std::vector<std::pair<std::u16string, int32_t>> listed;
        if (auto changed = event.ArgumentAs<ServiceHardwareChangedEventArgument>()) {
            for (const HardwareChangeEntry& entry : changed->Drives) {
                listed.emplace_back(entry.RootPath, entry.State);
            }
        }
        return listed;
    }

    using Listing = std::vector<std::pair<std::u16string, int32_t>>;
    testing_support::TempFolder folder_;
    FakeSysfs sys_{folder_.Join("sys")};
    std::shared_ptr<StickVolumes> volumes_ = std::make_shared<StickVolumes>();
    Velnor::Volumes::ScopedVolumeSource scope_{volumes_};
    Velnor::Database::ServiceDatabase database_;
    DataPaths paths_;
    host_test::RecordingEventSink events_;
    Velnor::Engine::EngineLibrary engine_;  // the drives make no engine object
    ServiceSite site_{database_, paths_, events_, engine_, [](std::string_view) {}};
    FakeHost host_;
    std::unique_ptr<RemovableDriveControl> control_;
    std::vector<std::string> mounts_;
};

TEST_F(RemovableControlTest, AnnouncesArrivalsAmongPresentDrivesAndIgnoresKnownOnes) {
    volumes_->Plug(1, true);
    Start();  // the first stick is recorded at start: no event
    ASSERT_NO_FATAL_FAILURE(Notify());  // nothing new
    ASSERT_NO_FATAL_FAILURE(Plug(2, true));
    std::vector<ServiceEvent> events = Events(1);
    ASSERT_EQ(events[0].Kind, ServiceEventKind::HardwareChanged);
    EXPECT_EQ(Listed(events[0]), (Listing{{u"/media/stick1/", 0}, {u"/media/stick2/", 1}}));

    ASSERT_NO_FATAL_FAILURE(Plug(1, false));
    events = Events(1);
    EXPECT_EQ(Listed(events[0]), (Listing{{u"/media/stick1/", 2}, {u"/media/stick2/", 0}}));
    EXPECT_TRUE(host_.Scans().empty());
}

TEST_F(RemovableControlTest, ModeOneIsSilentOnArrivalButNotOnRemoval) {
    host_.mode = 1;
    Start();
    ASSERT_NO_FATAL_FAILURE(Plug(1, true));
    ASSERT_TRUE(host_.WaitAsked(host_.modeAsked, 1));
    ASSERT_NO_FATAL_FAILURE(Plug(1, false));
    // The only event is the removal's.
    const std::vector<ServiceEvent> events = Events(1);
    EXPECT_EQ(Listed(events[0]), (Listing{{u"/media/stick1/", 2}}));
    EXPECT_TRUE(host_.Scans().empty());
}

TEST_F(RemovableControlTest, ScanModesScanAndAskButSkipWhitelistedDrives) {
    host_.mode = 3;
    {
        // The second stick is whitelisted by its USB serial.
        RemovableDiskWhiteListData row;
        row.SerialNumber = u"SECONDSTICK";
        host_.rows.push_back(row);
    }
    Start();
    ASSERT_NO_FATAL_FAILURE(Plug(2, true));
    ASSERT_TRUE(host_.WaitAsked(host_.whitelistAsked, 1));
    ASSERT_NO_FATAL_FAILURE(Plug(1, true));
    const std::vector<ServiceEvent> events = Events(1);
    EXPECT_EQ(events[0].Kind, ServiceEventKind::AskScanRemovableDrives);
    EXPECT_EQ(host_.Scans(), (std::vector<std::vector<std::u16string>>{{u"/media/stick1/"}}));
}

}  // namespace
