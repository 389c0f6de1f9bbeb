// The real-time client's threads under load, against a scripted filter on the ports of a
// test root that hands the client groups of the test's own: opens come faster than four
// workers judge them, the rules change meanwhile from outside and from inside decisions,
// the filter probes, and every open gets one answer, that of its own verdict.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"
#include "platform/unique_fd.h"
#include "support/queued_event.h"
#include "velnor/realtime/file_filter_client.h"

namespace {

using namespace std::chrono_literals;
using namespace fsprotocol;
using namespace fsreader;
using platform::UniqueFd;
using Velnor::Realtime::FileDecision;
using Velnor::Realtime::FileFilterClient;
using Velnor::Realtime::FileFilterClientOptions;
using Velnor::Realtime::FileScanRequest;

UniqueFd Listen(fsprotocol::PortKind kind) {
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

// Accepts the client on a port and answers its connection.
UniqueFd Accept(const UniqueFd& listener) {
    pollfd ready{listener.Get(), POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1) return {};
    UniqueFd fd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    fsprotocol::Record connect;
    if (!fd || fsprotocol::ReceiveRecord(fd.Get(), &connect, nullptr) != 0 ||
        connect.tag != uint32_t(fsprotocol::Tag::Connect))
        return {};
    if (fsprotocol::SendRecord(fd.Get(), {uint32_t(fsprotocol::Tag::ConnectResult), 0, 0, {}}) != 0)
        return {};
    return fd;
}

// The filter's ports in a test root of their own.
class FileFilterClientThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the client believes only a filter that runs as root";
        ::setenv("VELNOR_ROOT", root.Path().c_str(), 1);
        std::filesystem::create_directories(
            std::filesystem::path(fsprotocol::PortPath(fsprotocol::PortKind::Scan)).parent_path());
        scanPort = Listen(fsprotocol::PortKind::Scan);
        abortPort = Listen(fsprotocol::PortKind::Abort);
        ASSERT_TRUE(scanPort && abortPort);
    }
    void TearDown() override { ::unsetenv("VELNOR_ROOT"); }

    testing_support::TempFolder root;
    UniqueFd scanPort, abortPort;
};

// The groups are the test's: socket pairs stand for the opens' and the overlays' groups (the
// events queued there are the test's, the answers can be read back; one record each, as a
// read of a group never splits an event; a read of an empty one fails at once, while an
// answer is never refused, as a group's) and a pipe for the closes'. Opens come faster than four
// workers judge them while the rules change from outside and from inside decisions, and the filter
// probes meanwhile: every open is answered once, by its own verdict, and every probe.
TEST_F(FileFilterClientThreads, EveryOpenIsAnsweredOnceWhileTheRulesChange) {
    const std::string clean = root.WriteFile("clean.bin", "some bytes to judge");
    const std::string evil = root.WriteFile("evil.bin", "some EVIL bytes");
    int opens[2], overlays[2], closes[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, opens), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, overlays), 0);
    ASSERT_EQ(::pipe2(closes, O_CLOEXEC), 0);
    const timeval atOnce{0, 1};
    // The reader makes its groups non-blocking, so a stand-in's answer would be refused on
    // a full socket where a group's never is: room for every answer at once.
    const int room = 16 << 20;
    for (int group : {opens[0], overlays[0]}) {
        ASSERT_EQ(::setsockopt(group, SOL_SOCKET, SO_RCVTIMEO, &atOnce, sizeof atOnce), 0);
        if (::setsockopt(group, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
            ::setsockopt(group, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    const UniqueFd opensGroup(opens[0]), kernel(opens[1]), overlaysGroup(overlays[0]),
        overlaysKernel(overlays[1]), closesGroup(closes[0]), closesQueue(closes[1]);

    constexpr int kOpens = 600;
    // Above the numbers the test and the client hold otherwise, below the usual limit.
    constexpr int kFirstNumber = 256;
    std::atomic<int> forgetsInside{0}, decisions{0};
    FileFilterClient* client = nullptr;
    FileFilterClientOptions options;
    options.paths = {u"/p", u"/d", u"/p", u"/p", u"/p/s"};
    options.minBackoff = 10ms;
    options.maxBackoff = 100ms;
    options.decide = [&](const FileScanRequest& request) {
        char bytes[32] = {};
        const bool evilOne = ::pread(request.fd, bytes, sizeof bytes - 1, 0) > 0 && std::strstr(bytes, "EVIL");
        // Now and then the rules change while a file is judged (every tenth judgement: an
        // open may join another's judgement instead of being judged).
        if (++decisions % 10 == 0) {
            client->ForgetVerdicts();
            ++forgetsInside;
        }
        return FileDecision{evilOne ? fsprotocol::Verdict::Infected : fsprotocol::Verdict::Clean,
                            {}};
    };
    FileFilterClient filterClient(std::move(options));
    client = &filterClient;
    filterClient.Start();
    UniqueFd scan = Accept(scanPort), abort = Accept(abortPort);
    ASSERT_TRUE(scan && abort);
    pollfd ready{scan.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 20000), 1);
    fsprotocol::Record command;
    ASSERT_EQ(fsprotocol::ReceiveRecord(scan.Get(), &command, nullptr), 0);
    const auto readOpens = fsprotocol::DecodeCommand(command.body);
    ASSERT_TRUE(readOpens && readOpens->code == uint32_t(fsprotocol::CommandCode::ReadOpens));
    const int groups[3] = {opensGroup.Get(), closesGroup.Get(), overlaysGroup.Get()};
    ASSERT_EQ(fsprotocol::SendRecord(scan.Get(),
                                     {uint32_t(fsprotocol::Tag::CommandResult), 0, command.id,
                                      fsprotocol::EncodeHandOver({30000})},
                                     groups),
              0);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return filterClient.Connected(); }, 20s));

    // From outside, as after an update or a change of the exclusions.
    std::atomic<bool> done{false};
    std::atomic<int> forgetsOutside{0};
    std::thread rules([&] {
        while (!done) {
            filterClient.ForgetVerdicts();
            ++forgetsOutside;
            std::this_thread::sleep_for(2ms);
        }
    });
    // Probes on the abort port, each answered.
    std::atomic<int> probes{0}, probeAnswers{0};
    std::thread prober([&] {
        const auto body =
            fsprotocol::EncodeAbortMessage({uint32_t(fsprotocol::MessageKind::Probe), 0, 0});
        while (!done) {
            if (fsprotocol::SendRecord(abort.Get(), {uint32_t(fsprotocol::Tag::Message),
                                                     0,
                                                     uint64_t(++probes),
                                                     {body.begin(), body.end()}}) != 0)
                break;
            pollfd answer{abort.Get(), POLLIN, 0};
            fsprotocol::Record reply;
            if (::poll(&answer, 1, 5000) == 1 &&
                fsprotocol::ReceiveRecord(abort.Get(), &reply, nullptr) == 0 &&
                reply.tag == uint32_t(fsprotocol::Tag::Reply))
                ++probeAnswers;
            std::this_thread::sleep_for(5ms);
        }
    });

    // Each open on a descriptor of the test's own, which the client closes as a reader of
    // the group would: its number, one of its own, is what the answer names (a number made
    // again after the client closed it would look to the thread sanitizer like one used by
    // two threads at once: it cannot follow the events through groups that came over a
    // socket). Odd pids open the infected file; every tenth comes through the overlays'
    // group; each open's answer comes through its own group.
    std::map<std::pair<int, int>, std::deque<bool>> evilUnder;
    int total = 0;
    std::mutex lock;
    std::thread answered([&] {
        int got = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (got < kOpens && std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{kernel.Get(), POLLIN, 0}, {overlaysKernel.Get(), POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) continue;
            for (const pollfd& fd : fds) {
                fanotify_response answer{};
                while (::recv(fd.fd, &answer, sizeof answer, MSG_DONTWAIT) == ssize_t(sizeof answer)) {
                    std::lock_guard hold(lock);
                    ++got;
                    ++total;
                    // A verdict of its own file.
                    std::deque<bool>& expected = evilUnder[{fd.fd, answer.fd}];
                    ASSERT_FALSE(expected.empty()) << answer.fd;
                    EXPECT_EQ(answer.response, expected.front() ? uint32_t(FAN_DENY) : uint32_t(FAN_ALLOW));
                    expected.pop_front();
                }
            }
        }
    });
    for (int i = 1; i <= kOpens; ++i) {
        const bool evilOne = i % 2 == 1;
        const UniqueFd opened(::open((evilOne ? evil : clean).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(opened);
        const int fd = ::fcntl(opened.Get(), F_DUPFD_CLOEXEC, kFirstNumber + i);
        ASSERT_EQ(fd, kFirstNumber + i);
        const int queue = i % 10 == 0 ? overlaysKernel.Get() : kernel.Get();
        {
            std::lock_guard hold(lock);
            evilUnder[{queue, fd}].push_back(evilOne);
        }
        ASSERT_TRUE(fsreader_testing::QueueEvent(queue, fd, FAN_OPEN_PERM, pid_t(4000000 + i)));
    }
    answered.join();
    done = true;
    rules.join();
    prober.join();

    EXPECT_EQ(total, kOpens);
    EXPECT_GT(forgetsInside.load(), 0);
    EXPECT_GT(forgetsOutside.load(), 0);
    EXPECT_GT(probeAnswers.load(), 0);
    EXPECT_GE(probeAnswers.load(), probes.load() - 1);
    EXPECT_TRUE(filterClient.Connected());
    filterClient.Stop();
}

}  // namespace
