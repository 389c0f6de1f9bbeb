// The installed service with its data folder on a small memory file system of the test's
// own (a private mount namespace), filled to the last byte: a scan task whose bookkeeping
// cannot be written still ends and says why, the service keeps answering, and once space
// is back the next full scan starts; what was stored before is intact.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc/testing/service_session.h"
#include "platform/testing/temp_folder.h"
#include "support/update_fixture.h"

namespace {

using namespace service_session;
using namespace Velnor::Cloud::Testing;

class FullDiskTest : public DispatcherTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounts and the service need root";
        // The memory file system is seen by this process and the service it starts, nobody
        // else, and goes with them.
        if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << errno;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "mounts cannot be made private";
        DispatcherTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client.Connect());
        ASSERT_TRUE(SignaturesLoaded(client)) << ServiceLog();
        // The full scans walk the machine: what they find is reported and left alone.
        ServiceSuggestedActionRequestResponse action;
        action.SuggestedAction = 2;
        ASSERT_TRUE(client.Ask(With<RK::SetSuggestedAction>(action)));
    }
    // The installed data folder moves onto a 24 MiB memory file system mounted in its place.
    void BeforeServiceStart() override {
        MakeSet(temp.Join("set"), 10, Md5Hex("listed sample\n") + " 14 Test-Listed\n");
        fs::copy(temp.Join("set"), Data() + "/Signatures");
        struct stat folder {};
        ASSERT_EQ(::stat(Data().c_str(), &folder), 0);
        const std::string stash = temp.Join("stash");
        ASSERT_EQ(std::system(("cp -a '" + Data() + "' '" + stash + "'").c_str()), 0);
        ASSERT_EQ(::mount("velnor-svctails-full", Data().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                          "size=24m"),
                  0)
            << std::strerror(errno);
        mounted_ = true;
        ASSERT_EQ(std::system(("cp -a '" + stash + "/.' '" + Data() + "/'").c_str()), 0);
        ASSERT_EQ(::chmod(Data().c_str(), folder.st_mode & 07777), 0);
    }
    void TearDown() override {
        // The service ends before its file system goes.
        if (runner_ > 0) {
            kill(runner_, SIGTERM);
            int status = 0;
            waitpid(runner_, &status, 0);
            runner_ = -1;
            EXPECT_EQ(network_.EndLeftovers(), "") << "left running after the service stopped";
        }
        if (mounted_) EXPECT_EQ(::umount2(Data().c_str(), MNT_DETACH), 0) << std::strerror(errno);
        if (!root_.empty()) DispatcherTest::TearDown();
    }

    std::string Data() const { return root_ + "/var/lib/VELNOR/Granite"; }

    // Writes a file until the file system has no byte left.
    void Fill() {
        const std::string filler = Data() + "/filler";
        FILE* out = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::setvbuf(out, nullptr, _IONBF, 0);
        for (size_t chunk : {size_t{1} << 20, size_t{4096}, size_t{1}}) {
            const std::string bytes(chunk, 'x');
            while (std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size()) {
            }
            ASSERT_EQ(errno, ENOSPC);
            std::clearerr(out);
        }
        std::fclose(out);
        struct statvfs space {};
        ASSERT_EQ(::statvfs(Data().c_str(), &space), 0);
        ASSERT_EQ(space.f_bavail, 0u);
    }

    // Starts a scan; its task id (0 when refused).
    int64_t Start(RK kind, const std::string& path = {}) {
        std::shared_ptr<ServiceScanTaskResponse> reply;
        if (kind == RK::ScanFiles) {
            ServiceScanFilesRequest request;
            request.Paths.push_back(platform::FromUtf8(path));
            request.TaskName = u"full disk scan";
            reply = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(request));
        } else {
            reply = client.Response<ServiceScanTaskResponse>(Simple(kind));
        }
        return reply ? reply->TaskId : 0;
    }
    // Waits for the task's event of kind; false when it does not come.
    bool Awaits(EK kind, int64_t id) {
        bool seen = false;
        client.EventsUntil(
            [&](const ServiceEvent& e) {
                int64_t task = 0;
                if (auto begin = e.ArgumentAs<ServiceTaskBeginEventArgument>()) task = begin->TaskId;
                if (auto end = e.ArgumentAs<ServiceScanTaskEndArgument>()) task = end->TaskId;
                seen = e.Kind == kind && task == id;
                return seen;
            },
            std::chrono::minutes(2));
        return seen;
    }
    std::string Row(const std::string& sql) { return QueryText(Database(), sql); }

    testing_support::TempFolder temp;
    Client client;
    bool mounted_ = false;
};

TEST_F(FullDiskTest, AScanOnAFullDiskStillEndsAndTheNextFullScanStartsOnceSpaceIsBack) {
    const fs::path tree = fs::path(temp.Path()) / "tree";
    fs::create_directories(tree);
    std::ofstream(tree / "a.txt") << "first file\n";
    std::ofstream(tree / "b.txt") << "second file\n";

    // Stored while there is room.
    const int64_t before = Start(RK::ScanFiles, tree.string());
    ASSERT_NE(before, 0);
    ASSERT_TRUE(Awaits(EK::TaskEnd, before));
    const std::string where = " FROM ScanLogs WHERE TaskId = " + std::to_string(before);
    ASSERT_EQ(Row("SELECT ScannedObjectsCount" + where), "2");

    ASSERT_NO_FATAL_FAILURE(Fill());
    // Nothing of the task can be written: it ends all the same, and the log says why.
    const int64_t full = Start(RK::FullScan);
    ASSERT_NE(full, 0);
    ASSERT_TRUE(Awaits(EK::TaskEnd, full)) << ServiceLog();
    EXPECT_TRUE(Eventually(
        [&] {
            const std::string log = ServiceLog();
            return log.find("Scan task " + std::to_string(full) + " log not stored") !=
                   std::string::npos;
        },
        std::chrono::seconds(10)))
        << ServiceLog();
    auto info = client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
    ASSERT_TRUE(info) << "the service no longer answers";

    // Space is back: the next full scan is not refused as one still running, and starts.
    fs::remove(Data() + "/filler");
    const int64_t next = Start(RK::FullScan);
    ASSERT_NE(next, 0);
    ASSERT_TRUE(Awaits(EK::TaskBegin, next)) << ServiceLog();
    ServiceManageScanTaskRequest stop;
    stop.TaskId = next;
    ASSERT_TRUE(client.Ask(With<RK::StopScanTask>(stop)));
    ASSERT_TRUE(Awaits(EK::TaskEnd, next)) << ServiceLog();

    // What was stored before the disk filled is whole.
    EXPECT_EQ(Row("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Row("SELECT ScannedObjectsCount" + where), "2");
    EXPECT_EQ(Row("SELECT COUNT(*) FROM ScanLogs WHERE TaskId = " + std::to_string(next)), "1");
}

}  // namespace
