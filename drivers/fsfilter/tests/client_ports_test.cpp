// The client ports over a socket pair, with the real held opens on a kernel of the test's
// own: the scan client's connection sets its rules and hands it the kernel's group, its
// verdicts reach the opens (one answer each, the client's allow told by the flag), only a
// refused verdict sent with id 0 is answered, and its departure lets every open go.
#include "client_ports.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace {

using namespace fsfilter;

// Every open is of another file, which is never marked (it has changed when looked at again).
class OneFileKernel final : public KernelQueue, public MarkKernel {
  public:
    void Answer(Group, int fd, bool allow) override { answers.emplace_back(fd, allow); }
    std::optional<FileFacts> Describe(int) override {
        FileFacts facts;
        facts.regular = true;
        facts.key = {1, ++inode};
        facts.stamp.size = 10;
        facts.settled = true;
        return facts;
    }
    std::optional<std::string> NameOf(int) override { return "/w/file"; }
    bool NameReaches(int, const std::string&) override { return true; }
    std::optional<size_t> DescriptorLimitOf(pid_t) override { return std::nullopt; }
    void AllowNumbersBelow(Group, size_t) override {}
    platform::Writers WritersOf(int) override { return platform::Writers::None; }
    bool MarkClean(Group, int, bool) override { return true; }
    platform::UniqueFd MarkLeased(Group, int) override { return {}; }
    void UnmarkClean(Group, int) override {}
    void EndLease(platform::UniqueFd) override {}
    void FlushCleanMarks() override {}
    std::vector<std::pair<int, bool>> answers;
    uint64_t inode = 0;
};

Record Command(uint64_t id, uint32_t code, uint64_t scanId, uint32_t verdict, uint32_t flags = 0) {
    const auto body = EncodeCommand({code, scanId, 0, verdict, flags});
    return {uint32_t(Tag::Command), 0, id, std::vector<uint8_t>(body.begin(), body.end())};
}

class ClientPortsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        client_.Reset(pair[0]);
        ports_.Attach(opens_);
        ports_.Adopt(0, platform::UniqueFd(pair[1]), 4242);
    }
    // A record to the daemon, served at once.
    void Send(const Record& record) {
        ASSERT_EQ(SendRecord(client_.Get(), record), 0);
        ports_.OnClient(0, Clock::now());
    }
    // The next record from the daemon, with its descriptor.
    std::optional<Record> Next(platform::UniqueFd* fd = nullptr) {
        Record record;
        int passed = -1;
        if (ReceiveRecord(client_.Get(), &record, &passed, true) != 0) return std::nullopt;
        platform::UniqueFd owned(passed);
        if (fd) *fd = std::move(owned);
        return record;
    }
    // An open from someone else: its number.
    int Open() {
        const int fd = ::eventfd(0, EFD_CLOEXEC);
        opens_.OnEvent({Group::Main, fd, 777, true}, Clock::now());
        return fd;
    }

    OneFileKernel kernel_;
    platform::UniqueFd group_{::eventfd(0, EFD_CLOEXEC)}, closes_{::eventfd(0, EFD_CLOEXEC)};
    ClientPorts ports_{group_.Get(), closes_.Get(), {}};
    CleanMarks marks_{kernel_, CleanMarksLimits{}};
    HeldOpens opens_{kernel_, marks_, ports_, HeldOpensLimits{}, ::getpid()};
    platform::UniqueFd client_;
};

TEST_F(ClientPortsTest, TheScanClientsVerdictsReachTheOpensWithOneAnswerEach) {
    // Before its connection context nothing is a target: opens go on.
    const int early = Open();
    EXPECT_EQ(kernel_.answers.back(), std::make_pair(early, true));

    Send({uint32_t(Tag::Connect), 0, 0, EncodeConnectContext({1, {u"/opt/p", u"/var/d", u"/opt/p", u"/opt/p", u"/opt/p/s"}})});
    platform::UniqueFd group;
    auto result = Next(&group);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->tag, uint32_t(Tag::ConnectResult));
    EXPECT_EQ(result->status, 0u);
    EXPECT_TRUE(group);  // the kernel's group, to allow opens through

    const int first = Open();
    platform::UniqueFd file;
    auto request = Next(&file);
    ASSERT_TRUE(request);
    EXPECT_TRUE(file);
    auto message = DecodeScanMessage(request->body);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->name, u"/w/file");
    EXPECT_EQ(message->answerHandle, uint32_t(first) + 1);
    // Allowed by the client: the daemon adds no answer, and says nothing back.
    const size_t answers = kernel_.answers.size();
    Send(Command(kUnansweredVerdict, 2, message->scanId, 2, kOpenAllowedByClient));
    EXPECT_EQ(kernel_.answers.size(), answers);
    EXPECT_FALSE(Next());
    // A verdict for no scan is refused, even sent with id 0; a bad command too.
    Send(Command(kUnansweredVerdict, 2, 999, 2));
    result = Next();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, uint32_t(Status::NotFound));
    Send({uint32_t(Tag::Command), 0, 5, {9, 0, 0, 0}});
    result = Next();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->id, 5u);
    EXPECT_EQ(result->status, uint32_t(Status::InvalidParameter));

    // The client leaves: the open it holds goes on.
    const int held = Open();
    ASSERT_TRUE(Next());
    client_.Reset();
    ports_.OnClient(0, Clock::now());
    EXPECT_EQ(kernel_.answers.back(), std::make_pair(held, true));
}

}  // namespace
