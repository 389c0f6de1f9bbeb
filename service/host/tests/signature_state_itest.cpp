// The installed service on a signature set that does not load whole: its log names the file
// and the reason, the optional URL database is reported missing rather than loaded, and a
// scan without signatures is refused with a log line instead of calling every file clean:
// its request is answered with its identifier and it ends at once, the reply before the end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "ipc/testing/service_session.h"
#include "platform/testing/temp_folder.h"
#include "support/update_fixture.h"

namespace {

using namespace service_session;
using namespace Velnor::Cloud::Testing;

enum class Damage { CorruptGms, MissingUas };

// One of a client's pipes whose messages carry the time the service sent each: the kernel
// stamps a message as it lands in this socket.
class StampedPipe : public Kestrin::Pipe {
  public:
    explicit StampedPipe(const char16_t* name) : Pipe(name, ClientEnd, 0) {
        SetIdleTimeout(60'000);
    }
    bool Open() {
        const int on = 1;
        return Eventually([&] { return Connect(); }, std::chrono::seconds(30)) &&
               ::setsockopt(Fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
    }
    // The next message and when it was sent (nanoseconds); nothing within the wait: none.
    std::optional<std::pair<SerializedObject, int64_t>> Next(int waitMs = 60'000) {
        pollfd ready{Fd(), POLLIN, 0};
        if (::poll(&ready, 1, waitMs) != 1) return std::nullopt;
        char byte = 0;
        iovec part{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        // Looked at, not taken: the pipe reads the message itself.
        if (::recvmsg(Fd(), &header, MSG_PEEK) < 0) return std::nullopt;
        int64_t sent = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec at{};
                std::memcpy(&at, CMSG_DATA(c), sizeof at);
                sent = int64_t(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
            }
        }
        return std::make_pair(ReadMessage(), sent);
    }
};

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

// A reply that names a task reaches the client before any event of that task: the end of a
// scan refused for want of signatures, the beginning of one that runs.
TEST_P(SignatureStateTest, TheReplyNamingATaskComesBeforeItsEvents) {
    StampedPipe requests(u"\\\\.\\pipe\\velnor");
    StampedPipe events(u"\\\\.\\pipe\\velnor-events");
    ASSERT_TRUE(requests.Open());
    ASSERT_TRUE(events.Open());
    const auto kindOf = [](const SerializedObject& message) {
        ServiceEvent event;
        BinaryReader reader(message);
        event.Deserialize(reader);
        return event;
    };
    // The service has taken the events pipe in once it broadcasts to it; a broadcast sent
    // before then reaches no one, so it is asked again until one arrives.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (bool heard = false; !heard;) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "no broadcast reached the pipe";
        ASSERT_TRUE(requests.WriteMessage(Simple(RK::BroadcastEvent29)));
        ASSERT_TRUE(requests.Next());
        while (const auto next = events.Next(500)) {
            if (kindOf(next->first).Kind == EK::Event29) {
                heard = true;
                break;
            }
        }
    }
    const EK first = GetParam() == Damage::CorruptGms ? EK::TaskEnd : EK::TaskBegin;
    ServiceScanFilesRequest scan;
    scan.Paths.push_back(platform::FromUtf8(temp.Path()));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(requests.WriteMessage(With<RK::ScanFiles>(scan)));
        std::optional<std::pair<SerializedObject, int64_t>> event;
        int64_t eventTask = 0;
        while (eventTask == 0) {
            event = events.Next();
            ASSERT_TRUE(event);
            const ServiceEvent heard = kindOf(event->first);
            if (heard.Kind == EK::TaskEnd && first == EK::TaskEnd) {
                eventTask = heard.ArgumentAs<ServiceScanTaskEndArgument>()->TaskId;
            } else if (heard.Kind == EK::TaskBegin && first == EK::TaskBegin) {
                eventTask = heard.ArgumentAs<ServiceTaskBeginEventArgument>()->TaskId;
            }
        }
        const auto reply = requests.Next();
        ASSERT_TRUE(reply);
        ServiceResponse response;
        BinaryReader reader(reply->first);
        response.Deserialize(reader);
        auto task = response.ArgumentAs<ServiceScanTaskResponse>();
        ASSERT_TRUE(task);
        EXPECT_EQ(task->TaskId, eventTask);
        ASSERT_GT(reply->second, 0);
        EXPECT_LE(reply->second, event->second) << "the task's first event was sent "
                                                << reply->second - event->second
                                                << " ns before the reply that names it";
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, SignatureStateTest,
                         ::testing::Values(Damage::CorruptGms, Damage::MissingUas),
                         [](const auto& info) {
                             return info.param == Damage::CorruptGms ? std::string("CorruptGms")
                                                                     : std::string("MissingUas");
                         });

}  // namespace
