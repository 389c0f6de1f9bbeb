// Removable drives in the real service, run as root through the runner: ext4 images on loop
// devices that the override file names as removable, mounted and unmounted by the test in
// a mount namespace of its own (shared with the service it starts), and what the service
// announces, scans and lists.
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>

#include "ipc/testing/service_session.h"
#include "platform/testing/temp_folder.h"

namespace {

using namespace service_session;

int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string Output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
        ::pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// An ext4 image with `files` small files on a loop device, mounted while the test wants.
struct Drive {
    std::string image, point, device;
    bool mounted = false;

    std::u16string Root() const { return platform::FromUtf8(point + "/"); }
    std::string Name() const { return device.substr(device.rfind('/') + 1); }
};

class RemovableDrivesTest : public DispatcherTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices and the service need root";
        // Mounts made here are seen by this process and the service it starts, nobody
        // else, and go with them.
        if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << errno;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "mounts cannot be made private";
        }
        char pattern[] = "/tmp/velnor-removable-XXXXXX";
        work_ = ::mkdtemp(pattern);
        DispatcherTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client_.Connect());
        ASSERT_TRUE(SignaturesLoaded(client_)) << ServiceLog();
    }
    // The drives' scans need signatures: the bundled set.
    void BeforeServiceStart() override {
#ifdef VELNOR_DEFAULT_SIGNATURES
        InstallSignatures(root_, VELNOR_DEFAULT_SIGNATURES);
#endif
    }
    void TearDown() override {
        if (!root_.empty()) DispatcherTest::TearDown();
        for (Drive& drive : drives_) {
            if (drive.mounted) ::umount2(drive.point.c_str(), MNT_DETACH);
            if (!drive.device.empty()) Shell("losetup -d '" + drive.device + "'");
        }
        if (!work_.empty()) fs::remove_all(work_);
    }

    // A fresh image with its files and its UUID, attached to a loop device; named in the
    // override file when `removable`.
    Drive& MakeDrive(const std::string& name, const std::string& uuid, int files,
                     bool removable) {
        Drive drive;
        const fs::path content = fs::path(work_) / (name + ".content");
        fs::create_directories(content);
        for (int i = 0; i < files; ++i) {
            std::ofstream(content / ("file" + std::to_string(i) + ".txt")) << "file " << i << "\n";
        }
        drive.image = work_ + "/" + name + ".img";
        drive.point = work_ + "/" + name;
        fs::create_directories(drive.point);
        EXPECT_EQ(Shell("truncate -s 8M '" + drive.image + "' && mkfs.ext4 -q -F -U " + uuid +
                        " -L " + name + " -d '" + content.string() + "' '" + drive.image + "'"),
                  0);
        drive.device = Output("losetup -f --show '" + drive.image + "'");
        drives_.push_back(drive);
        if (drive.device.empty()) return drives_.back();
        if (removable) {
            const fs::path list = fs::path(root_) / "etc/VELNOR/removable-devices";
            fs::create_directories(list.parent_path());
            std::ofstream(list, std::ios::app) << "/dev/" << drives_.back().Name() << "\n";
        }
        return drives_.back();
    }
    void Mount(Drive& drive) {
        ASSERT_EQ(::mount(drive.device.c_str(), drive.point.c_str(), "ext4", 0, nullptr), 0)
            << drive.device << ": " << std::strerror(errno);
        drive.mounted = true;
    }
    void Unmount(Drive& drive) {
        ASSERT_EQ(::umount2(drive.point.c_str(), 0), 0) << std::strerror(errno);
        drive.mounted = false;
    }

    // The next event 22, with the events before it.
    std::shared_ptr<ServiceHardwareChangedEventArgument> NextHardwareChange(
        std::vector<ServiceEvent>* before = nullptr) {
        std::shared_ptr<ServiceHardwareChangedEventArgument> changed;
        std::vector<ServiceEvent> others = client_.EventsUntil(
            [&](const ServiceEvent& event) {
                if (event.Kind != EK::HardwareChanged) return false;
                changed = event.ArgumentAs<ServiceHardwareChangedEventArgument>();
                return true;
            },
            std::chrono::seconds(30));
        if (before != nullptr) *before = others;
        return changed;
    }
    static int32_t StateOf(const ServiceHardwareChangedEventArgument& changed,
                           const std::u16string& root) {
        for (const HardwareChangeEntry& entry : changed.Drives) {
            if (entry.RootPath == root) return entry.State;
        }
        return -1;
    }

    // The drive list of a request, with the kind of its response.
    std::pair<int, std::vector<LogicalDriveInfo>> Drives(RK kind) {
        std::optional<SerializedObject> reply = client_.Ask(Simple(kind));
        if (!reply || reply->Empty()) return {kEmpty, {}};
        ServiceResponse response;
        BinaryReader reader(*reply);
        response.Deserialize(reader);
        auto drives = response.ArgumentAs<ServiceGetLogicalDrivesResponse>();
        return {static_cast<int>(response.Kind), drives ? drives->Drives : std::vector<LogicalDriveInfo>{}};
    }
    static const LogicalDriveInfo* Find(const std::vector<LogicalDriveInfo>& drives,
                                        const std::u16string& root) {
        auto it = std::find_if(drives.begin(), drives.end(),
                               [&](const LogicalDriveInfo& d) { return d.RootPath == root; });
        return it == drives.end() ? nullptr : &*it;
    }

    void ScanArrivingDrives() {
        ServiceRememberChoiseScanAllRemovableDrives choice;
        choice.IsEnabled = true;
        client_.Ask(With<RK::SetRememberChoiceScanAllRemovableDrives>(choice));
    }
    // The events up to the end of the next removable-drive task; its id.
    int64_t NextRemovableScan(std::vector<ServiceEvent>& events) {
        int64_t id = 0;
        bool ended = false, asked = false;
        client_.EventsUntil(
            [&](const ServiceEvent& event) {
                events.push_back(event);
                if (event.Kind == EK::TaskBegin) {
                    auto begin = event.ArgumentAs<ServiceTaskBeginEventArgument>();
                    if (begin && begin->Type == ScanTypeRemovableDrives && id == 0) id = begin->TaskId;
                }
                if (event.Kind == EK::TaskEnd) {
                    auto end = event.ArgumentAs<ServiceScanTaskEndArgument>();
                    ended = ended || (end && id != 0 && end->TaskId == id);
                }
                asked = asked || event.Kind == EK::AskScanRemovableDrives;
                return ended && asked;
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(ended && asked) << "no removable-drive scan with its event 48";
        return id;
    }
    std::string Row(const std::string& sql) { return QueryText(Database(), sql); }

    Client client_;
    std::string work_;
    std::deque<Drive> drives_;  // references to a drive stay valid as more are made
};

#define REQUIRE_DRIVE(drive) \
    if ((drive).device.empty()) GTEST_SKIP() << "loop devices are not available"

TEST_F(RemovableDrivesTest, AnnouncesArrivalAndRemovalAndListsVolumes) {
    Drive& stick = MakeDrive("velnorstick", "1a2b3c4d-0000-4000-8000-000000000001", 3, true);
    REQUIRE_DRIVE(stick);
    Drive& disk = MakeDrive("velnordisk", "2b3c4d5e-0000-4000-8000-000000000002", 5, false);
    REQUIRE_DRIVE(disk);
    ASSERT_NO_FATAL_FAILURE(Mount(disk));
    ASSERT_NO_FATAL_FAILURE(Mount(stick));

    // Event 22 lists the removable drives present, the new one at 1; the fixed disk is
    // none of them.
    auto arrived = NextHardwareChange();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(StateOf(*arrived, stick.Root()), 1);
    EXPECT_EQ(StateOf(*arrived, disk.Root()), -1);

    // 24 and 57: the removable drives with their facts; 52: every volume.
    for (RK kind : {RK::GetLogicalDrives, RK::GetLogicalDrivesAlt}) {
        auto [replyKind, drives] = Drives(kind);
        EXPECT_EQ(replyKind, 12);
        const LogicalDriveInfo* found = Find(drives, stick.Root());
        ASSERT_TRUE(found) << "request " << static_cast<int>(kind);
        EXPECT_EQ(found->VolumeName, u"\\\\?\\Volume{1a2b3c4d-0000-4000-8000-000000000001}\\");
        EXPECT_EQ(found->Label, u"velnorstick");
        EXPECT_EQ(found->State, 1);
        EXPECT_EQ(found->Reserved, 0);
        EXPECT_FALSE(Find(drives, disk.Root()));
    }
    auto [filteredKind, all] = Drives(RK::GetLogicalDrivesFiltered);
    EXPECT_EQ(filteredKind, 20);
    EXPECT_TRUE(Find(all, stick.Root()));
    ASSERT_TRUE(Find(all, disk.Root()));
    EXPECT_EQ(Find(all, disk.Root())->Label, u"velnordisk");

    // 28 without paths scans the removable drives only: the stick's three files.
    ServiceScanFilesRequest everything;
    auto task = client_.Response<ServiceScanTaskResponse>(With<RK::ScanRemovableDrives>(everything));
    ASSERT_TRUE(task);
    client_.EventsUntil(
        [&](const ServiceEvent& event) {
            auto end = event.Kind == EK::TaskEnd ? event.ArgumentAs<ServiceScanTaskEndArgument>()
                                                 : nullptr;
            return end && end->TaskId == task->TaskId;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(Row("SELECT ScanType || ' ' || ScannedObjectsCount FROM ScanLogs WHERE TaskId=" +
                  std::to_string(task->TaskId)),
              "3 3");

    // Pulled out: event 22 with the stick at 2, whatever the scan mode.
    ASSERT_NO_FATAL_FAILURE(Unmount(stick));
    auto removed = NextHardwareChange();
    ASSERT_TRUE(removed);
    ASSERT_FALSE(removed->Drives.empty());
    EXPECT_EQ(removed->Drives[0].RootPath, stick.Root());
    EXPECT_EQ(removed->Drives[0].State, 2);
}

TEST_F(RemovableDrivesTest, ScansAnArrivingDriveWhenSetToScan) {
    Drive& stick = MakeDrive("velnorscan", "3c4d5e6f-0000-4000-8000-000000000003", 4, true);
    REQUIRE_DRIVE(stick);
    ScanArrivingDrives();
    ASSERT_NO_FATAL_FAILURE(Mount(stick));

    std::vector<ServiceEvent> events;
    const int64_t id = NextRemovableScan(events);
    ASSERT_NE(id, 0);
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const ServiceEvent& e) {
        return e.Kind == EK::HardwareChanged;
    }));
    EXPECT_EQ(Row("SELECT ScanType || ' ' || ScannedObjectsCount FROM ScanLogs WHERE TaskId=" +
                  std::to_string(id)),
              "3 4");
}

TEST_F(RemovableDrivesTest, LeavesAWhitelistedDriveAlone) {
    Drive& trusted = MakeDrive("velnortrust", "4d5e6f70-0000-4000-8000-000000000004", 2, true);
    REQUIRE_DRIVE(trusted);
    Drive& other = MakeDrive("velnorother", "5e6f7081-0000-4000-8000-000000000005", 6, true);
    REQUIRE_DRIVE(other);

    // The drive is whitelisted as a client does it: by its volume, whose serial the service
    // stores (a loop device has no disk serial).
    ASSERT_NO_FATAL_FAILURE(Mount(trusted));
    ASSERT_TRUE(NextHardwareChange());
    const LogicalDriveInfo* listed = nullptr;
    auto [kind, drives] = Drives(RK::GetLogicalDrives);
    listed = Find(drives, trusted.Root());
    ASSERT_TRUE(listed);
    ServiceSetRemovableDiskWhiteListRequest whitelist;
    RemovableDiskWhiteListData row;
    row.DriveName = trusted.Root();
    row.VolumeGuidPath = listed->VolumeName;
    whitelist.Items.push_back(row);
    client_.Ask(With<RK::SetRemovableDiskWhiteList>(whitelist));
    EXPECT_EQ(Row("SELECT SerialNumber FROM RemovableDiskWhiteList"),
              std::to_string(0x4d5e6f70u));
    ASSERT_NO_FATAL_FAILURE(Unmount(trusted));
    ASSERT_TRUE(NextHardwareChange());

    // Back again beside another drive, with scanning on: only the other one is scanned.
    ScanArrivingDrives();
    ASSERT_NO_FATAL_FAILURE(Mount(trusted));
    ASSERT_NO_FATAL_FAILURE(Mount(other));
    std::vector<ServiceEvent> events;
    const int64_t id = NextRemovableScan(events);
    ASSERT_NE(id, 0);
    EXPECT_EQ(Row("SELECT ScanType || ' ' || ScannedObjectsCount FROM ScanLogs WHERE TaskId=" +
                  std::to_string(id)),
              "3 6");
    EXPECT_EQ(Row("SELECT COUNT(*) FROM ScanLogs WHERE ScanType=3"), "1");
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const ServiceEvent& e) {
                                return e.Kind == EK::AskScanRemovableDrives ||
                                       e.Kind == EK::HardwareChanged;
                            }),
              1);
}

}  // namespace
