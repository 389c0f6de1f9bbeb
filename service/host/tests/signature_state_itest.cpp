// The installed service on a signature set that does not load whole: its log names the file
// and the reason, the optional URL database is reported missing rather than loaded, and a
// scan without signatures is refused with a log line instead of calling every file clean:
// its request is answered with its identifier and it ends at once.
#include <gtest/gtest.h>

#include "ipc/testing/service_session.h"
#include "platform/testing/temp_folder.h"
#include "support/update_fixture.h"

namespace {

using namespace service_session;
using namespace Velnor::Cloud::Testing;

enum class Damage { CorruptGms, MissingUas };

class SignatureStateTest : public DispatcherTest, public ::testing::WithParamInterface<Damage> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
        DispatcherTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client.Connect());
        ASSERT_TRUE(client.Synchronize());
        // Start-up has ended once the engine's last line is in the log.
        ASSERT_TRUE(Eventually(
            [&] { return ServiceLog().find("Load engine") != std::string::npos; },
            std::chrono::seconds(60)))
            << ServiceLog();
    }
    void BeforeServiceStart() override {
        const std::string set = temp.Join("set");
        MakeSet(set, 10, Md5Hex("listed sample\n") + " 14 Test-Listed\n");
        const std::string signatures = Signatures();
        fs::copy(set, signatures);
        if (GetParam() == Damage::CorruptGms) {
            // One byte of the main set's file changed: its digest no longer checks.
            const std::string gms = signatures + "/gms.cdb";
            std::string bytes = ReadText(gms);
            bytes[bytes.size() / 2] ^= 0x40;
            WriteText(gms, bytes);
        } else {
            fs::remove(signatures + "/uas.cdb");
        }
    }
    std::string Signatures() const { return root_ + "/var/lib/VELNOR/Granite/Signatures"; }
    int64_t ScanTaskOf(const std::string& path) {
        ServiceScanFilesRequest request;
        request.Paths.push_back(platform::FromUtf8(path));
        request.TaskName = u"state scan";
        auto reply = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(request));
        return reply ? reply->TaskId : 0;
    }

    testing_support::TempFolder temp;
    Client client;
};

TEST_P(SignatureStateTest, TheLogTellsWhichFileAndWhyAndScansNeedSignatures) {
    const std::string log = ServiceLog();
    if (GetParam() == Damage::CorruptGms) {
        EXPECT_NE(log.find("Malware signature database cannot be loaded: " + Signatures() +
                           "/gms.cdb: damaged"),
                  std::string::npos)
            << log;
        // Nothing scans without signatures: the request still gets its task's identifier,
        // the task ends at once having scanned nothing, and the log says why.
        const int64_t refused = ScanTaskOf(temp.Path());
        EXPECT_NE(refused, 0);
        std::vector<ServiceEvent> before;
        std::shared_ptr<ServiceScanTaskEndArgument> end;
        before = client.EventsUntil([&](const ServiceEvent& event) {
            if (event.Kind != EK::TaskEnd) return false;
            end = event.ArgumentAs<ServiceScanTaskEndArgument>();
            return end && end->TaskId == refused;
        });
        ASSERT_TRUE(end);
        EXPECT_EQ(end->ScannedObjectCount, 0);
        for (const ServiceEvent& event : before) EXPECT_NE(event.Kind, EK::TaskBegin);
        EXPECT_TRUE(Eventually(
            [&] {
                return ServiceLog().find("Scan task " + std::to_string(refused) +
                                         " of type 1 refused: no signature database is "
                                         "loaded") != std::string::npos;
            },
            std::chrono::seconds(10)))
            << ServiceLog();
        auto info = client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->DatabaseVersion, 0);
    } else {
        EXPECT_NE(log.find("Malware signature database was loaded successfully."),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("URL signature database is not loaded: " + Signatures() +
                           "/uas.cdb: No such file or directory"),
                  std::string::npos)
            << log;
        // The file and URL signatures are separate: scans go on.
        EXPECT_NE(ScanTaskOf(temp.Path()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, SignatureStateTest,
                         ::testing::Values(Damage::CorruptGms, Damage::MissingUas),
                         [](const auto& info) {
                             return info.param == Damage::CorruptGms ? std::string("CorruptGms")
                                                                     : std::string("MissingUas");
                         });

}  // namespace
