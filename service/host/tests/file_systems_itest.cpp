// The service on the file systems machines run on, with its file filter watching what the
// test mounts and the bundled signature set:
// - in a container's root (overlay_root.h: the test and the service in a mount namespace
//   whose root is an overlay, its upper layer on a memory file system, the lower the
//   machine's root file system), where the filter sees each open as an open of the layer's
//   file: a detected file is refused, quarantined (gone from its path, not left as
//   "another file"), and restored; the README's velnor-scan of the install folder's test
//   file finds it (exit 1), for the filter leaves the suite's own files to the suite; and a
//   custom scan of the suite's folders, however the path spells them (doubled slashes, a
//   "." step, a link to the folder with a trailing slash, a folder inside, a file named in
//   one), is told left out and removes nothing;
// - on a btrfs image with two subvolumes (each with a device number of its own, one of them
//   mounted again on its own): a detected file in either is refused, quarantined and
//   restored.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <set>

#include "ipc/testing/service_session.h"
#include "platform/testing/spawn.h"
#include "platform/testing/test_mounts.h"
#include "support/overlay_root.h"
#include "support/private_tmpfs.h"
#include "support/watched_tmpfs.h"

namespace {

using namespace service_session;

constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const std::string& path, std::string_view bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The service with the bundled set, its file filter told to watch `Watched()`.
class FileSystemsTest : public DispatcherTest {
  protected:
    virtual std::string Failure() const = 0;
    virtual std::vector<std::string> Watched() const = 0;

    void SetUp() override {
        if (!Failure().empty()) GTEST_SKIP() << Failure();
#ifndef VELNOR_DEFAULT_SIGNATURES
        GTEST_SKIP() << "built without the engine object or the bundled signature set";
#endif
        DispatcherTest::SetUp();
    }
    void BeforeServiceStart() override { watched_tmpfs::PrepareWatchedService(root_, Watched()); }

    // The detected file at `path` is refused to an opener, quarantined (gone from its path)
    // and put back by a restore.
    void RefusedQuarantinedAndRestored(const std::string& path) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(Eventually([&] { return fsfilter_testing::OpenInChild(path) == EPERM || !fs::exists(path); },
                               std::chrono::seconds(60)))
            << ServiceLog();
        ASSERT_TRUE(Eventually([&] { return !fs::exists(path); }, std::chrono::seconds(30)))
            << "left in place\n" << ServiceLog();
        EXPECT_EQ(ServiceLog().find("another file stands at the path"), std::string::npos) << ServiceLog();
        const std::string id = QueryText(Database(), "SELECT Id FROM Quarantine WHERE Name = '" + path + "'");
        ASSERT_FALSE(id.empty()) << ServiceLog();
        Client client(false);
        ASSERT_TRUE(client.Connect());
        ServiceIdListActionRequest restore;
        restore.Ids = {platform::FromUtf8(id)};
        ASSERT_TRUE(client.Ask(With<RK::RestoreQuarantineItems>(restore)));
        EXPECT_TRUE(Eventually([&] { return Read(path) == kTestFile; }, std::chrono::seconds(30))) << ServiceLog();
    }
};

class OverlayRootTest : public FileSystemsTest {
  protected:
    std::string Failure() const override {
        if (!root.Failure().empty()) return root.Failure();
        // The build's programs are read through the overlay's lower layer.
        if (::access(kProgram.c_str(), X_OK) != 0) return kProgram + " is not on the root file system";
        return {};
    }
    std::vector<std::string> Watched() const override { return {root.Layers()}; }
    void BeforeServiceStart() override {
        FileSystemsTest::BeforeServiceStart();
        // The package's own test file, in the install folder: the service program's folder.
        // Written through the overlay, it lies in the upper layer alone.
        Put(Installed(), kTestFile);
    }
    static std::string Installed() { return kBin + "/detection-test.txt"; }

    overlay_root::OverlayRoot root;
};

TEST_F(OverlayRootTest, ADetectedFileIsRefusedQuarantinedAndRestored) {
    const std::string detected = root_ + "/home/detection-test.txt";
    Put(detected, kTestFile);
    RefusedQuarantinedAndRestored(detected);
}

TEST_F(OverlayRootTest, TheReadmesScanFindsTheInstalledTestFileUnderTheRunningSuite) {
    // velnor-scan of one file, as a user runs it: its exit status and what it printed.
    const auto velnorScan = [&](const std::string& path, bool errors) {
        testing_support::SpawnOptions options;
        options.outputPipe = true;
        options.errorsWithOutput = errors;
        options.environment = {{"VELNOR_ROOT", root_}};
        testing_support::Process scan = testing_support::Spawn(
            {kBin + "/velnor-scan", "--db", std::string(VELNOR_DEFAULT_SIGNATURES), path}, options);
        std::string output = scan.ReadOutput();
        return std::pair(scan.Wait(), std::move(output));
    };
    Client root(false);
    ASSERT_TRUE(root.Connect());
    watched_tmpfs::LeaveDetectedFiles(root);
    // Once the filter watches, a detected file elsewhere is refused, and velnor-scan says
    // so...
    const std::string elsewhere = root_ + "/elsewhere/detection-test.txt";
    Put(elsewhere, kTestFile);
    ASSERT_TRUE(Eventually([&] { return fsfilter_testing::OpenInChild(elsewhere) == EPERM; }, std::chrono::seconds(60)))
        << ServiceLog();
    const auto [refusedStatus, refused] = velnorScan(elsewhere, true);
    EXPECT_EQ(refusedStatus, 2) << refused;
    EXPECT_NE(refused.find("velnor-scan: " + elsewhere + ": refused by on-access protection"), std::string::npos)
        << refused;
    // ...and the suite's own is the suite's to judge: velnor-scan finds it.
    const auto [status, output] = velnorScan(Installed(), false);
    EXPECT_EQ(status, 1) << output << ServiceLog();
    EXPECT_EQ(output.rfind(Installed() + "\t2\t", 0), 0u) << output;
    EXPECT_TRUE(fs::exists(Installed()));
}

TEST_F(OverlayRootTest, ACustomScanOfTheSuitesFoldersIsLeftOutHoweverThePathSpellsThem) {
    const std::string link = root_ + "/install-link";
    fs::create_directory_symlink(kBin, link);
    const std::string above = fs::path(kBin).parent_path().string(), folder = fs::path(kBin).filename().string();
    const std::vector<std::string> named = {
        "/" + above + "//" + folder,
        above + "/./" + folder,
        link + "/",
        root_ + "/var/lib/VELNOR/Granite/../Granite/Quarantine",
        above + "//" + folder + "//detection-test.txt",
    };
    Client client;
    ASSERT_TRUE(client.Connect());
    ServiceScanFilesRequest scan;
    for (const std::string& path : named) scan.Paths.push_back(platform::FromUtf8(path));
    auto task = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(scan));
    ASSERT_TRUE(task && task->TaskId != 0);
    std::set<std::string> leftOut;
    bool infected = false;
    client.EventsUntil(
        [&](const ServiceEvent& event) {
            if (event.Kind == EK::FileEnd) {
                auto end = event.ArgumentAs<ServiceFileEndEventArgument>();
                if (end->TaskId != task->TaskId) return false;
                infected = infected || end->IsInfected;
                if (end->ThreatName == kFileEndLeftOut) leftOut.insert(platform::ToUtf8(end->Path));
            }
            return event.Kind == EK::TaskEnd &&
                   event.ArgumentAs<ServiceScanTaskEndArgument>()->TaskId == task->TaskId;
        },
        std::chrono::seconds(60));
    EXPECT_FALSE(infected);
    EXPECT_EQ(leftOut, std::set<std::string>(named.begin(), named.end()));
    EXPECT_EQ(Read(Installed()), kTestFile);
}

// A btrfs image with two subvolumes in a memory file system of the test's own (private mount
// namespace); the filter watches the whole file system's mount and the second subvolume's.
class BtrfsTest : public FileSystemsTest {
  protected:
    BtrfsTest() {
        if (tmpfs_.Failure().empty()) why_ = testing_support::MountBtrfsWithSubvolumes(tmpfs_.Mount());
    }
    std::string Failure() const override { return tmpfs_.Failure().empty() ? why_ : tmpfs_.Failure(); }
    std::vector<std::string> Watched() const override { return {tmpfs_.Mount() + "/btrfs", tmpfs_.Mount() + "/two"}; }

    fsfilter_testing::PrivateTmpfs tmpfs_;
    std::string why_;
};

TEST_F(BtrfsTest, ADetectedFileInEitherSubvolumeIsQuarantinedAndRestored) {
    const std::string one = tmpfs_.Mount() + "/btrfs/one/detection-test.txt";
    const std::string two = tmpfs_.Mount() + "/two/detection-test.txt";
    Put(one, kTestFile);
    Put(two, kTestFile);
    RefusedQuarantinedAndRestored(one);
    RefusedQuarantinedAndRestored(two);
}

}  // namespace
