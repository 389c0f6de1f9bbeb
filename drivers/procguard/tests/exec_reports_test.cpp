// The report port's records against fixtures written from their layouts (so encoder and
// decoder are checked against the layout, not against each other), every malformed form
// refused; and the daemon's end of the port over a socket pair: reports that find no client,
// or a client that does not read, are counted, and the client hears the counts before its
// next report.
#include "procguard/exec_reports.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "kestrin/string_util.h"
#include "report_port.h"

namespace {

using namespace procguard;

// The bytes a hexadecimal text spells (the fixtures below are written a field a literal).
std::vector<uint8_t> Hex(std::string_view text) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(Kestrin::StringUtil::FromHex(text, bytes)) << text;
    return bytes;
}

template <size_t N>
std::vector<uint8_t> V(const std::array<uint8_t, N>& bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

const ExecReport kExec{.processId = 0x01020304,
                       .userId = 0xfffe,
                       .reasons = kInternalMount | kUnwatched,
                       .startTime = 0x1122334455667788,
                       .deviceMajor = 0x0a,
                       .deviceMinor = 0x0b0c,
                       .inode = 0x8877665544332211};
const std::vector<uint8_t> kExecBytes =
    Hex("01000000"          //  0 kind
        "03000000"          //  4 reasons
        "04030201"          //  8 process id
        "feff0000"          // 12 user id
        "8877665544332211"  // 16 start time
        "0a000000"          // 24 device major
        "0c0b0000"          // 28 device minor
        "1122334455667788"  // 32 inode
    );
const ReportsLost kLost{.bufferFull = 5, .notRead = 0x0100000000};
const std::vector<uint8_t> kLostBytes =
    Hex("02000000"          //  0 kind
        "00000000"          //  4 reserved
        "0500000000000000"  //  8 buffer full
        "0000000001000000"  // 16 not read
    );

TEST(ExecReportRecords, EachKindMatchesItsLayoutBothWays) {
    EXPECT_EQ(V(EncodeExec(kExec)), kExecBytes);
    EXPECT_EQ(V(EncodeLost(kLost)), kLostBytes);
    const auto exec = DecodeRecord(kExecBytes);
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->kind, RecordKind::Exec);
    EXPECT_EQ(exec->exec, kExec);
    const auto lost = DecodeRecord(kLostBytes);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->kind, RecordKind::Lost);
    EXPECT_EQ(lost->lost, kLost);
}

TEST(ExecReportRecords, MalformedRecordsAreRefused) {
    // The bytes with `count` of them from `at` set to `value`.
    const auto with = [](std::vector<uint8_t> bytes, size_t at, uint8_t value, size_t count = 1) {
        std::fill_n(bytes.begin() + ptrdiff_t(at), count, value);
        return bytes;
    };
    std::vector<uint8_t> longer = kExecBytes;
    longer.push_back(0);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"unknown kind", with(kExecBytes, 0, 3)},
        {"kind 0", with(kLostBytes, 0, 0)},
        {"lost record reserved bytes", with(kLostBytes, 7, 1)},
        {"exec record without a reason", with(kExecBytes, 4, 0)},
        {"exec record of process 0", with(kExecBytes, 8, 0, 4)},
        {"exec record one byte too long", longer},
        {"a lost record's size with the exec kind", with(kLostBytes, 0, 1)},
        {"an exec record's size with the lost kind", with(kExecBytes, 0, 2)},
    };
    for (const Case& c : cases) EXPECT_FALSE(DecodeRecord(c.bytes)) << c.what;
    // Every truncation of either record.
    for (const auto* whole : {&kExecBytes, &kLostBytes}) {
        for (size_t size = 0; size < whole->size(); ++size)
            EXPECT_FALSE(DecodeRecord(std::span<const uint8_t>(whole->data(), size))) << size;
    }
}

class ReportPortTest : public ::testing::Test {
  protected:
    // A client on the other end of a socket pair.
    void Connect() {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        client_.Reset(pair[0]);
        port_.Adopt(platform::UniqueFd(pair[1]));
    }
    // The next record the client can read, without waiting.
    std::optional<PortRecord> Next() {
        uint8_t bytes[kMaxRecord + 1];
        const ssize_t got = ::recv(client_.Get(), bytes, sizeof bytes, MSG_DONTWAIT);
        if (got <= 0) return std::nullopt;
        return DecodeRecord(std::span<const uint8_t>(bytes, size_t(got)));
    }
    static ExecReport Report(uint32_t pid) { return {pid, 1000, kUnwatched, 1, 8, 1, 12}; }

    ReportPort port_;
    platform::UniqueFd client_;
};

TEST_F(ReportPortTest, ReportsWithoutAReaderAreCountedAndTheNextClientHearsTheCountFirst) {
    port_.Offer(Report(10));
    port_.KernelDropped(3);
    EXPECT_EQ(port_.Lost(), (ReportsLost{3, 1}));

    Connect();
    auto first = Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, RecordKind::Lost);
    EXPECT_EQ(first->lost, (ReportsLost{3, 1}));
    port_.Offer(Report(11));
    auto second = Next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->exec.processId, 11u);
    // Counts told are not told again.
    port_.KernelDropped(3);
    EXPECT_FALSE(Next());
}

TEST_F(ReportPortTest, AClientThatDoesNotReadLosesReportsAndHearsHowManyWhenItReadsAgain) {
    Connect();
    uint32_t sent = 0;
    while (port_.Lost().notRead == 0) port_.Offer(Report(++sent));
    ASSERT_GE(port_.ClientFd(), 0) << "a full socket does not end the client";
    port_.Offer(Report(++sent));
    const uint64_t lost = port_.Lost().notRead;
    EXPECT_EQ(lost, 2u);

    // The client reads everything that came, then the next report: the count comes first.
    uint32_t delivered = 0;
    while (auto record = Next()) {
        ASSERT_EQ(record->kind, RecordKind::Exec);
        EXPECT_EQ(record->exec.processId, ++delivered);
    }
    EXPECT_EQ(delivered + lost, sent);
    port_.Offer(Report(++sent));
    auto count = Next();
    ASSERT_TRUE(count);
    EXPECT_EQ(count->kind, RecordKind::Lost);
    EXPECT_EQ(count->lost.notRead, lost);
    auto report = Next();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->exec.processId, sent);
}

TEST_F(ReportPortTest, AClientThatLeftIsLetGoAndANewOneTakesItsPlace) {
    Connect();
    client_.Reset();
    port_.OnClient();
    EXPECT_EQ(port_.ClientFd(), -1);
    port_.Offer(Report(1));
    EXPECT_EQ(port_.Lost().notRead, 1u);

    // Bytes a client sends are dropped; it stays.
    Connect();
    ASSERT_EQ(::send(client_.Get(), "x", 1, 0), 1);
    port_.OnClient();
    EXPECT_GE(port_.ClientFd(), 0);
}

}  // namespace
