// The scan client's open reader over a queue of crafted events: a socket pair stands for
// the filter's group, so that the answers the reader writes can be read back. What is
// tested here is the rule for the numbers under which the daemon's own opens still wait
// after the hand-over.
#include "fsfilter/open_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "support/queued_event.h"

namespace {

using namespace std::chrono_literals;
using fsfilter::OpenReader;
using platform::UniqueFd;

class OpenReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
        group_ = ends[0];
        kernel_.Reset(ends[1]);
        file_ = folder_.WriteFile("judged.bin", "some bytes to judge");
    }
    // A reader that takes the daemon's opens to wait under `daemonNumbers`.
    std::unique_ptr<OpenReader> Reader(std::vector<int> daemonNumbers) {
        fsfilter::OpenReaderOptions options;
        options.passed = {4242};
        options.scanTimeout = 1s;
        options.daemonNumbers = std::move(daemonNumbers);
        options.log = [this](const std::string& line) { said_.push_back(line); };
        std::string error;
        auto reader = OpenReader::Create(UniqueFd(group_), std::move(options), &error);
        EXPECT_TRUE(reader) << error;
        return reader;
    }
    // The descriptor of an open to come, made now: its number is known before the reader.
    int Descriptor() const { return ::open(file_.c_str(), O_RDONLY | O_CLOEXEC); }
    // An opener's open of the file, as the kernel queues it (under `fd`, made now when -1):
    // its number in the reader.
    int Opened(int fd = -1) {
        if (fd < 0) fd = Descriptor();
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(fsfilter_testing::QueueEvent(kernel_.Get(), fd, FAN_OPEN_PERM, 777));
        return fd;
    }
    // The answers written so far: number and whether allowed.
    std::vector<std::pair<int, bool>> Answers() {
        std::vector<std::pair<int, bool>> answers;
        fanotify_response answer{};
        while (::read(kernel_.Get(), &answer, sizeof answer) == ssize_t(sizeof answer))
            answers.emplace_back(answer.fd, answer.response == FAN_ALLOW);
        return answers;
    }
    static fsfilter::Verdict Clean(int) { return fsfilter::Verdict::Clean; }

    testing_support::TempFolder folder_;
    std::string file_;
    int group_ = -1;
    UniqueFd kernel_;
    std::vector<std::string> said_;
};

TEST_F(OpenReaderTest, AnOpenUnderANumberTheDaemonHoldsWaitsUntilTheDaemonSaysItIsFree) {
    // An open under a number listed as the daemon's, and one under another.
    const int daemons = Descriptor();
    auto reader = Reader({daemons, 100000});
    ASSERT_TRUE(reader);
    Opened(daemons);
    const int other = Opened();
    std::vector<OpenReader::Open> toJudge;
    EXPECT_EQ(reader->Drain(&toJudge), OpenReader::Drained::Read);
    // Only the other one is looked at; the first is neither judged nor answered.
    ASSERT_EQ(toJudge.size(), 1u);
    EXPECT_EQ(toJudge[0].fd, other);
    reader->Judge(toJudge[0], Clean);
    EXPECT_EQ(Answers(), (std::vector<std::pair<int, bool>>{{other, true}}));

    // Free: looked at now, as a read would have.
    toJudge.clear();
    reader->NumberFree(100000, &toJudge);
    EXPECT_TRUE(toJudge.empty());
    reader->NumberFree(daemons, &toJudge);
    ASSERT_EQ(toJudge.size(), 1u);
    EXPECT_EQ(toJudge[0].fd, daemons);
    reader->Judge(toJudge[0], Clean);
    EXPECT_EQ(Answers(), (std::vector<std::pair<int, bool>>{{daemons, true}}));
    // The number is nobody's now: the next open under it is looked at at once.
    ASSERT_EQ(Opened(), daemons);
    toJudge.clear();
    reader->Drain(&toJudge);
    EXPECT_EQ(toJudge.size(), 1u);
}

TEST_F(OpenReaderTest, AnOpenWaitingForANumberNeverSaidFreeGoesOnAfterTheScanTimeOut) {
    const int daemons = Descriptor();
    const auto made = OpenReader::Clock::now();
    auto reader = Reader({daemons});
    ASSERT_TRUE(reader);
    Opened(daemons);
    std::vector<OpenReader::Open> toJudge;
    reader->Drain(&toJudge);
    EXPECT_TRUE(toJudge.empty());
    // The spare thread is woken for it: two scan time-outs and two seconds after the reader
    // was made.
    EXPECT_GE(reader->NextDue(), made + 4s);
    EXPECT_LE(reader->NextDue(), OpenReader::Clock::now() + 4s);
    reader->Expire(OpenReader::Clock::now());
    EXPECT_TRUE(Answers().empty());
    reader->Expire(reader->NextDue());
    EXPECT_EQ(Answers(), (std::vector<std::pair<int, bool>>{{daemons, true}}));
    EXPECT_EQ(said_.size(), 1u);
    EXPECT_EQ(reader->NextDue(), OpenReader::Clock::time_point::max());
}

}  // namespace
