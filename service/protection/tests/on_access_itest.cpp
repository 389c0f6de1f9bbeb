// Real-time protection in the real service, run as root through the runner on the bundled
// signature set, with its file filter watching only a memory file system of the test's own
// (private mount namespace, named by the filter's "WatchedMounts" setting): the standard
// test file cannot be opened, a clean file can, a clean file that gets the test string is
// refused at its next open, an excluded folder's files open, and a detection is recorded
// under the real-time scan log.
#include <fcntl.h>

#include "support/private_tmpfs.h"
#include "support/service_session.h"

namespace {

using namespace service_session;

const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class OnAccessTest : public DispatcherTest {
  protected:
    void SetUp() override {
#ifndef VELNOR_DEFAULT_SIGNATURES
        GTEST_SKIP() << "built without the engine object or the bundled signature set";
#else
        if (!tmpfs_.Failure().empty()) GTEST_SKIP() << tmpfs_.Failure();
        DispatcherTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client_.Connect());
        ASSERT_TRUE(SignaturesLoaded(client_));
        // Detections are reported and left where they are.
        ServiceSuggestedActionRequestResponse suggested;
        suggested.SuggestedAction = 2;
        ASSERT_TRUE(client_.Ask(With<RK::SetSuggestedAction>(suggested)));
        ASSERT_TRUE(Eventually(
            [&] { return fs::exists(fs::path(root_) / "run/velnor/drivers/vfsflt.ready"); },
            std::chrono::seconds(60)))
            << ServiceLog();
#endif
    }
    void BeforeServiceStart() override {
#ifdef VELNOR_DEFAULT_SIGNATURES
        const fs::path signatures = fs::path(root_) / "var/lib/VELNOR/Granite/Signatures";
        fs::create_directories(signatures);
        for (const auto& entry : fs::directory_iterator(VELNOR_DEFAULT_SIGNATURES)) {
            if (entry.path().extension() == ".cdb") fs::copy_file(entry.path(), signatures / entry.path().filename());
        }
        // The filter watches the test's own memory file system only.
        const fs::path key =
            fs::path(root_) / "etc/VELNOR/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt";
        fs::create_directories(key);
        std::ofstream(key / "WatchedMounts") << tmpfs_.Mount() << "\n";
#endif
    }
    std::string Row(const std::string& sql) { return QueryText(Database(), sql); }

    fsfilter_testing::PrivateTmpfs tmpfs_;
    Client client_;
};

TEST_F(OnAccessTest, InfectedFilesCannotBeOpenedAndDetectionsAreLogged) {
    const std::string evil = tmpfs_.Write("detection-test.txt", kEicar);
    const std::string clean = tmpfs_.Write("clean.txt", "nothing to see here\n");
    fs::create_directories(tmpfs_.Mount() + "/excluded");

    // Once the real-time client has connected, the test file's open fails.
    ASSERT_TRUE(fsfilter_testing::WaitFor(
        [&] { return fsfilter_testing::OpenInChild(evil) == EPERM; }, std::chrono::seconds(60)))
        << ServiceLog();
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);

    // The test string written into the clean file: its next open fails.
    tmpfs_.Write("clean.txt", kEicar);
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), EPERM);

    // A folder on the exclusion list: its files open.
    ServiceWhiteListData exclusions;
    WhiteListData exclusion;
    exclusion.FileName = platform::FromUtf8(tmpfs_.Mount() + "/excluded");
    exclusions.Items = {exclusion};
    ASSERT_TRUE(client_.Ask(With<RK::AddWhiteListEntries>(exclusions)));
    ASSERT_TRUE(Eventually([&] { return Count("WhiteList") == "1"; }, std::chrono::seconds(10)));
    const std::string excluded = tmpfs_.Write("excluded/detection-test.txt", kEicar);
    EXPECT_EQ(fsfilter_testing::OpenInChild(excluded), 0);

    // Each detection left a detail row under the real-time row and raised its count.
    const std::string realTime = Row("SELECT TaskId FROM ScanLogs WHERE ScanType=2");
    ASSERT_FALSE(realTime.empty());
    EXPECT_EQ(Row("SELECT COUNT(*) FROM ScanLogDetails WHERE TaskId=" + realTime +
                  " AND FileName='" + evil + "'"),
              "1");
    EXPECT_EQ(Row("SELECT COUNT(*) FROM ScanLogDetails WHERE TaskId=" + realTime +
                  " AND FileName='" + clean + "'"),
              "1");
    EXPECT_EQ(Row("SELECT InfectedObjectsCount FROM ScanLogs WHERE ScanType=2"), "2");
}

}  // namespace
