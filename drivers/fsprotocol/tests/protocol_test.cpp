// The port protocol against fixtures written from the message layouts: each fixture is a
// zeroed body with hex bytes placed at the layout's offsets, so the encoder and decoder are
// checked against the layout and not against each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fsprotocol/protocol.h"

namespace {

using namespace fsprotocol;

std::vector<uint8_t> Hex(std::string_view text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// A zeroed body of `size` bytes with the hex runs placed at their offsets.
std::vector<uint8_t> Fixture(size_t size,
                             std::initializer_list<std::pair<size_t, std::string_view>> runs) {
    std::vector<uint8_t> out(size, 0);
    for (const auto& [offset, hex] : runs) {
        std::vector<uint8_t> bytes = Hex(hex);
        std::copy(bytes.begin(), bytes.end(), out.begin() + offset);
    }
    return out;
}

template <typename Bytes>
std::vector<uint8_t> V(const Bytes& bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(FileFilterProtocol, AbortPortMessagesMatchTheirLayout) {
    // The unloading message and the probe: their kind and "Unknown" where the Windows
    // filter put a name.
    for (MessageKind kind : {MessageKind::Unloading, MessageKind::Probe}) {
        const std::vector<uint8_t> expected =
            Fixture(0x828, {{0x0, kind == MessageKind::Unloading ? "02000000" : "04000000"},
                            {0x14, "5500 6e00 6b00 6e00 6f00 7700 6e00 0000"}});
        EXPECT_EQ(V(EncodeAbortMessage({uint32_t(kind), 0, 0})), expected);
        auto decoded = DecodeAbortMessage(expected);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->kind, uint32_t(kind));
    }
    EXPECT_FALSE(DecodeAbortMessage(std::vector<uint8_t>(0x827)));
}

TEST(FileFilterProtocol, TheHandOverCarriesTheScanTimeOut) {
    EXPECT_EQ(EncodeHandOver({30000}), Hex("30750000"));
    auto decoded = DecodeHandOver(Hex("30750000"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->scanTimeoutMs, 30000u);
    for (const char* bad : {"", "307500", "30750000 07000000"}) EXPECT_FALSE(DecodeHandOver(Hex(bad))) << bad;
}

TEST(FileFilterProtocol, CommandsMatchTheirLayout) {
    struct Case {
        Command command;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {{4, 0, 0, 0}, Fixture(32, {{0, "04000000"}})},
        {{4, 7, 99, 0x1122334455667788, 1},
         Fixture(32, {{0, "04000000"}, {4, "01000000"}, {8, "0700000000000000"}, {16, "6300000000000000"},
                      {24, "8877665544332211"}})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(V(EncodeCommand(c.command)), c.bytes) << c.command.code;
        auto decoded = DecodeCommand(c.bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->code, c.command.code);
        EXPECT_EQ(decoded->scanId, c.command.scanId);
        EXPECT_EQ(decoded->workerId, c.command.workerId);
        EXPECT_EQ(decoded->argument, c.command.argument);
        EXPECT_EQ(decoded->flags, c.command.flags);
    }
    // Shorter than 4 bytes: no command; shorter than 32: the missing bytes read as zero.
    EXPECT_FALSE(DecodeCommand(Hex("020000")));
    auto shortOne = DecodeCommand(Hex("01000000 00000000 0900"));
    ASSERT_TRUE(shortOne);
    EXPECT_EQ(shortOne->scanId, 9u);
}

TEST(FileFilterProtocol, ConnectContextMatchesItsLayout) {
    ConnectContext context;
    context.portKind = 1;
    context.paths = {u"/opt", u"/var", u"", u"ab", u"/x"};
    std::vector<uint8_t> expected = Fixture(
        10244, {{0, "01000000"},
                {4, "2f00 6f00 7000 7400"},
                {0x804, "2f00 7600 6100 7200"},
                {0x1804, "6100 6200"},
                {0x2004, "2f00 7800"}});
    EXPECT_EQ(EncodeConnectContext(context), expected);
    auto decoded = DecodeConnectContext(expected);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->portKind, 1u);
    EXPECT_EQ(decoded->paths, context.paths);
    // Another size, or a path with no NUL within its 1024 characters, is refused.
    EXPECT_FALSE(DecodeConnectContext(std::vector<uint8_t>(10243)));
    std::vector<uint8_t> unterminated = expected;
    std::fill(unterminated.begin() + 0x1004, unterminated.begin() + 0x1804, 0x41);
    EXPECT_FALSE(DecodeConnectContext(unterminated));
}

TEST(FileFilterProtocol, RecordsCarryTagStatusIdAndABodyOfTheirTagsSize) {
    Record reply{static_cast<uint32_t>(Tag::Reply), 0, 0x55, {0xd2, 0x04, 0, 0}};
    EXPECT_EQ(EncodeRecord(reply), Hex("04000000 00000000 5500000000000000 d2040000"));
    auto decoded = DecodeRecord(EncodeRecord(reply));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id, 0x55u);
    EXPECT_EQ(decoded->body, reply.body);

    struct Case {
        std::string_view what;
        std::vector<uint8_t> bytes;
        bool valid;
    } cases[] = {
        {"short prefix", Hex("04000000 00000000 55000000000000"), false},
        {"unknown tag", Hex("07000000 00000000 0000000000000000"), false},
        {"tag zero", Hex("00000000 00000000 0000000000000000"), false},
        {"reply of 3 bytes", Hex("04000000 00000000 0000000000000000 d20400"), false},
        {"connect result", Hex("02000000 f10000c0 0000000000000000"), true},
        {"command of 4 bytes", Hex("05000000 00000000 0100000000000000 02000000"), true},
        {"command of 33 bytes", [] {
             auto b = Hex("05000000 00000000 0100000000000000");
             b.resize(16 + 33);
             return b;
         }(), false},
        // A result's body is its command's to check: any size comes through.
        {"result of 8 bytes", Hex("06000000 00000000 0100000000000000 0300000000000000"), true},
        {"result of 2 bytes", Hex("06000000 00000000 0100000000000000 0300"), true},
        {"result of 12 bytes", Hex("06000000 00000000 0100000000000000 30750000 07000000 09000000"), true},
        {"message of 2087 bytes", [] {
             auto b = Hex("03000000 00000000 0100000000000000");
             b.resize(16 + 2087);
             return b;
         }(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeRecord(c.bytes).has_value(), c.valid) << c.what;
}

TEST(FileFilterProtocol, RecordsTravelWithTheirDescriptors) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const int passed[3] = {::dup(0), ::open("/dev/null", O_RDONLY | O_CLOEXEC), ::dup(0)};
    Record result{static_cast<uint32_t>(Tag::CommandResult), 0, 3, EncodeHandOver({1000})};
    ASSERT_EQ(SendRecord(pair[0], result, passed), 0);
    Record got;
    std::vector<platform::UniqueFd> fds;
    ASSERT_EQ(ReceiveRecord(pair[1], &got, &fds), 0);
    EXPECT_EQ(got.id, 3u);
    ASSERT_EQ(fds.size(), 3u);
    // In the order they were sent.
    for (size_t i = 0; i < 3; ++i) {
        struct stat a {}, b {};
        ASSERT_EQ(::fstat(fds[i].Get(), &a), 0);
        ASSERT_EQ(::fstat(passed[i], &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino) << i;
    }

    // A malformed record is refused and the descriptors it carried are closed.
    std::vector<uint8_t> junk = Hex("09000000");
    ASSERT_EQ(::send(pair[0], junk.data(), junk.size(), 0), 4);
    EXPECT_EQ(ReceiveRecord(pair[1], &got, &fds), ENODATA);
    EXPECT_TRUE(fds.empty());
    ::close(pair[0]);
    EXPECT_EQ(ReceiveRecord(pair[1], &got, &fds), ECONNRESET);
    ::close(pair[1]);
    for (int fd : passed) ::close(fd);
}

TEST(FileFilterProtocol, ARecordWhoseDescriptorsFindNoRoomStillComesAndSaysSo) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    const Record result{uint32_t(Tag::CommandResult), 0, 12, EncodeHandOver({1000})};
    ASSERT_EQ(SendRecord(pair[0], result, std::span<const int>(&file, 1)), 0);
    // The receiver, a child, may open no descriptor at all.
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit none{0, 0};
        Record got;
        std::vector<platform::UniqueFd> fds;
        bool lost = false;
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(10);
        if (ReceiveRecord(pair[1], &got, &fds, false, &lost) != 0) ::_exit(11);
        ::_exit(fds.empty() && lost && got.id == 12 && DecodeHandOver(got.body) ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // With room the same record says nothing was lost.
    ASSERT_EQ(SendRecord(pair[0], result, std::span<const int>(&file, 1)), 0);
    Record got;
    std::vector<platform::UniqueFd> fds;
    bool lost = true;
    ASSERT_EQ(ReceiveRecord(pair[1], &got, &fds, false, &lost), 0);
    EXPECT_FALSE(lost);
    EXPECT_EQ(fds.size(), 1u);
    ::close(file);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
