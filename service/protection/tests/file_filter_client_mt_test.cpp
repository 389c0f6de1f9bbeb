// The real-time client's threads under load, against a scripted filter on the ports of a
// test root: requests (each with its file's descriptor) come faster than three workers
// serve them, the signature set changes meanwhile from outside and from inside decisions
// (whose workers read the port while they wait), and every request gets one verdict (after
// a reply and command 1 when it came without its descriptor), every change its answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"
#include "platform/unique_fd.h"
#include "support/queued_event.h"
#include "velnor/protection/file_filter_client.h"

namespace {

using namespace std::chrono_literals;
using namespace fsfilter;
using platform::UniqueFd;
using Velnor::Protection::FileDecision;
using Velnor::Protection::FileFilterClient;
using Velnor::Protection::FileFilterClientOptions;
using Velnor::Protection::FileScanRequest;

UniqueFd Listen(PortKind kind) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = PortPath(kind);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.Get(), 2) != 0)
        return {};
    return fd;
}

// Accepts the client on a port and answers its connection (with `group`, when given, as
// the scan port's result carries the filter's group).
UniqueFd Accept(const UniqueFd& listener, int group = -1) {
    pollfd ready{listener.Get(), POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1) return {};
    UniqueFd fd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    Record connect;
    int passed = -1;
    if (!fd || ReceiveRecord(fd.Get(), &connect, &passed) != 0 || connect.tag != uint32_t(Tag::Connect))
        return {};
    if (SendRecord(fd.Get(), {uint32_t(Tag::ConnectResult), 0, 0, {}}, group) != 0) return {};
    return fd;
}

// The filter's ports in a test root of their own.
class FileFilterClientThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the client believes only a filter that runs as root";
        ::setenv("VELNOR_ROOT", root.Path().c_str(), 1);
        std::filesystem::create_directories(std::filesystem::path(PortPath(PortKind::Scan)).parent_path());
        scanPort = Listen(PortKind::Scan);
        abortPort = Listen(PortKind::Abort);
        ASSERT_TRUE(scanPort && abortPort);
    }
    void TearDown() override { ::unsetenv("VELNOR_ROOT"); }

    testing_support::TempFolder root;
    UniqueFd scanPort, abortPort;
};

TEST_F(FileFilterClientThreads, EveryRequestIsAnsweredOnceWhileTheSignatureSetChanges) {
    const std::string file = root.WriteFile("scanned.bin", "some bytes to judge");

    constexpr uint64_t kRequests = 600;
    constexpr size_t kUntaken = 12;
    std::atomic<int> forgetsInside{0};
    FileFilterClient* client = nullptr;
    FileFilterClientOptions options;
    options.paths = {u"/p", u"/d", u"/p", u"/p", u"/p/s"};
    options.minBackoff = 10ms;
    options.maxBackoff = 100ms;
    options.decide = [&](const FileScanRequest& request) {
        char byte;
        const bool readable = ::pread(request.fd, &byte, 1, 0) == 1;
        // Now and then the set changes while a file is judged.
        if (request.processId % 50 == 0 && client->ForgetVerdicts()) ++forgetsInside;
        return FileDecision{readable && request.processId % 2 ? Verdict::Infected : Verdict::Clean, {}};
    };
    FileFilterClient filterClient(std::move(options));
    client = &filterClient;
    filterClient.Start();
    UniqueFd scan = Accept(scanPort), abort = Accept(abortPort);
    ASSERT_TRUE(scan && abort);
    // A change before the session is in place needs no command: none is counted then.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return filterClient.Connected(); }, 20s));

    // From outside, as after an update.
    std::atomic<bool> done{false}, updatesEnded{false};
    std::atomic<int> forgetsOutside{0};
    std::thread updates([&] {
        while (!done) {
            if (filterClient.ForgetVerdicts()) ++forgetsOutside;
            std::this_thread::sleep_for(2ms);
        }
        updatesEnded = true;
    });

    // The filter: requests while fewer than kUntaken wait, most with the file's descriptor
    // (judged at once, the verdict their reply), every fifth without (replied to, then the
    // descriptor asked for); commands answered as they come, verdicts only when refused.
    UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    uint64_t sent = 0;
    std::set<uint64_t> replied, judged, sections;
    std::map<uint64_t, uint32_t> verdicts;
    int changes = 0, duplicates = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Until every request is judged, then until the changes from outside have stopped.
    while ((judged.size() < kRequests || !updatesEnded) && std::chrono::steady_clock::now() < deadline) {
        if (judged.size() == kRequests) done = true;
        while (sent < kRequests && sent - judged.size() < kUntaken) {
            ScanMessage message;
            message.scanId = ++sent;
            message.cleanup = sent % 7 == 0 ? 1 : 0;
            message.name = u"/watched/" + std::u16string(1, char16_t('a' + sent % 26));
            message.processId = sent;
            auto body = EncodeScanMessage(message);
            ASSERT_EQ(SendRecord(scan.Get(), {uint32_t(Tag::Message), 0, sent, {body.begin(), body.end()}},
                                 sent % 5 == 0 ? -1 : descriptor.Get()),
                      0);
        }
        pollfd ready{scan.Get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) continue;
        Record record;
        int passed = -1;
        ASSERT_EQ(ReceiveRecord(scan.Get(), &record, &passed), 0);
        UniqueFd passedFd(passed);
        if (record.tag == uint32_t(Tag::Reply)) {
            if (!replied.insert(record.id).second) ++duplicates;
            continue;
        }
        ASSERT_EQ(record.tag, uint32_t(Tag::Command));
        auto command = DecodeCommand(record.body);
        ASSERT_TRUE(command);
        if (command->code == uint32_t(CommandCode::ScanResult)) {
            const bool broughtItsFile = command->scanId % 5 != 0;
            if ((!broughtItsFile && !sections.count(command->scanId)) ||
                !judged.insert(command->scanId).second)
                ++duplicates;
            EXPECT_EQ(record.id, kUnansweredVerdict);
            verdicts[command->scanId] = uint32_t(command->argument);
            continue;
        }
        if (command->code == uint32_t(CommandCode::CreateSection)) {
            if (!replied.count(command->scanId) || !sections.insert(command->scanId).second) ++duplicates;
            ASSERT_EQ(SendRecord(scan.Get(), {uint32_t(Tag::CommandResult), 0, record.id,
                                              std::vector<uint8_t>(8, 0)},
                                 descriptor.Get()),
                      0);
            continue;
        }
        ASSERT_EQ(command->code, uint32_t(CommandCode::ForgetVerdicts));
        ++changes;
        ASSERT_EQ(SendRecord(scan.Get(), {uint32_t(Tag::CommandResult), 0, record.id, {}}), 0);
    }
    done = true;
    updates.join();

    EXPECT_EQ(judged.size(), kRequests);
    // Only the requests without their descriptor were replied to before the verdict.
    EXPECT_EQ(replied.size(), kRequests / 5);
    EXPECT_EQ(sections.size(), kRequests / 5);
    EXPECT_EQ(duplicates, 0);
    for (const auto& [id, verdict] : verdicts)
        EXPECT_EQ(verdict, uint32_t(id % 2 ? Verdict::Infected : Verdict::Clean)) << id;
    EXPECT_GT(forgetsInside.load(), 0);
    EXPECT_GT(forgetsOutside.load(), 0);
    EXPECT_EQ(changes, forgetsInside.load() + forgetsOutside.load());
    EXPECT_TRUE(filterClient.Connected());
    filterClient.Stop();
}

// The hand-over of the opens while the filter still holds one it read: a socket pair
// stands for the group, so that the events are the test's and the answers can be read.
TEST_F(FileFilterClientThreads, AnOpenReadUnderANumberTheFilterStillHoldsIsAnsweredOnlyOnceTheFilterSaysItIsFree) {
    const std::string file = root.WriteFile("held.bin", "some bytes to judge");
    int group[2], closes[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, group), 0);
    ASSERT_EQ(::pipe2(closes, O_CLOEXEC), 0);
    const UniqueFd clientsGroup(group[0]), kernel(group[1]), closesGroup(closes[0]), closesQueue(closes[1]);

    std::atomic<int> judged{0};
    FileFilterClientOptions options;
    options.paths = {u"/p", u"/d", u"/p", u"/p", u"/p/s"};
    options.decide = [&](const FileScanRequest&) {
        ++judged;
        return FileDecision{Verdict::Clean, {}};
    };
    FileFilterClient filterClient(std::move(options));
    filterClient.Start();
    UniqueFd scan = Accept(scanPort, clientsGroup.Get()), abort = Accept(abortPort);
    ASSERT_TRUE(scan && abort);

    // Command 4, answered while an open the filter read still waits under `held`: the
    // number the client's next open gets here too.
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    pollfd ready{scan.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 20000), 1);
    Record command;
    int passed = -1;
    ASSERT_EQ(ReceiveRecord(scan.Get(), &command, &passed), 0);
    const auto readOpens = DecodeCommand(command.body);
    ASSERT_TRUE(readOpens && readOpens->code == uint32_t(CommandCode::ReadOpens));
    ASSERT_EQ(SendRecord(scan.Get(), {uint32_t(Tag::CommandResult), 0, command.id, EncodeHandOver({30000, {held}})},
                         closesGroup.Get()),
              0);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return filterClient.Connected(); }, 20s));

    // An opener's open under that number: read, and neither judged nor answered.
    ASSERT_TRUE(fsfilter_testing::QueueEvent(kernel.Get(), held, FAN_OPEN_PERM, 777));
    pollfd answered{kernel.Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&answered, 1, 300), 0);
    EXPECT_EQ(judged.load(), 0);

    // The filter answered its own: the client's open is judged and answered now.
    const auto free = EncodeAbortMessage({uint32_t(MessageKind::NumberFree), uint64_t(held), 0});
    ASSERT_EQ(SendRecord(abort.Get(), {uint32_t(Tag::Message), 0, 0, {free.begin(), free.end()}}), 0);
    ASSERT_EQ(::poll(&answered, 1, 20000), 1);
    fanotify_response answer{};
    ASSERT_EQ(::read(kernel.Get(), &answer, sizeof answer), ssize_t(sizeof answer));
    EXPECT_EQ(answer.fd, held);
    EXPECT_EQ(answer.response, uint32_t(FAN_ALLOW));
    EXPECT_EQ(judged.load(), 1);
    filterClient.Stop();
}

}  // namespace
