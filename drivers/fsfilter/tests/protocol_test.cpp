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

#include "fsfilter/protocol.h"

namespace {

using namespace fsfilter;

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

TEST(FileFilterProtocol, ScanMessageMatchesItsLayout) {
    ScanMessage message;
    message.kind = 0;
    message.cleanup = 1;
    message.scanId = 0x0102030405060708;
    message.name = u"/t/a.exe";
    message.minorFunction = 0;
    message.writeOpen = 1;
    message.processId = 0x1234;
    std::vector<uint8_t> expected = Fixture(
        0x828, {{0x4, "01000000"},
                {0x8, "0807060504030201"},
                {0x14, "2f00 7400 2f00 6100 2e00 6500 7800 6500 0000"},
                {0x81C, "01"},
                {0x820, "3412000000000000"}});
    EXPECT_EQ(V(EncodeScanMessage(message)), expected);
    auto decoded = DecodeScanMessage(expected);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->cleanup, 1u);
    EXPECT_EQ(decoded->scanId, 0x0102030405060708u);
    EXPECT_EQ(decoded->name, u"/t/a.exe");
    EXPECT_EQ(decoded->writeOpen, 1);
    EXPECT_EQ(decoded->processId, 0x1234u);
    EXPECT_FALSE(DecodeScanMessage(std::vector<uint8_t>(0x827)));
}

TEST(FileFilterProtocol, NameIsSentWholeOrNotAtAll) {
    // 1022 characters fit with their NUL; 1023 and more leave the field zero.
    for (size_t length : {size_t(1022), size_t(1023), size_t(1500)}) {
        ScanMessage message;
        message.name.assign(length, u'x');
        auto bytes = EncodeScanMessage(message);
        auto decoded = DecodeScanMessage(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->name.size(), length == 1022 ? 1022u : 0u) << length;
        EXPECT_EQ(bytes[0x14 + 2 * 1022], 0) << length;
    }
}

TEST(FileFilterProtocol, AbortMessageMatchesItsLayout) {
    std::vector<uint8_t> expected = Fixture(
        0x828, {{0x0, "01000000"},
                {0x8, "2a00000000000000"},
                {0x10, "d2040000"},
                {0x14, "5500 6e00 6b00 6e00 6f00 7700 6e00 0000"}});
    EXPECT_EQ(V(EncodeAbortMessage({1, 42, 1234})), expected);
    auto decoded = DecodeAbortMessage(expected);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, 1u);
    EXPECT_EQ(decoded->scanId, 42u);
    EXPECT_EQ(decoded->workerId, 1234u);
    // The unloading message carries kind 2 and zero ids.
    EXPECT_EQ(V(EncodeAbortMessage({2, 0, 0})),
              Fixture(0x828, {{0x0, "02000000"}, {0x14, "5500 6e00 6b00 6e00 6f00 7700 6e00"}}));
}

TEST(FileFilterProtocol, TheHandOverCarriesTheScanTimeOutThenTheDaemonsNumbers) {
    const std::vector<uint8_t> bytes = Hex("30750000 07000000 00010000");
    EXPECT_EQ(EncodeHandOver({30000, {7, 256}}), bytes);
    auto decoded = DecodeHandOver(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->scanTimeoutMs, 30000u);
    EXPECT_EQ(decoded->numbers, (std::vector<int>{7, 256}));
    EXPECT_EQ(EncodeHandOver({30000, {}}), Hex("30750000"));
    // No time-out, a number cut short, or one no descriptor can have: no hand-over.
    for (const char* bad : {"", "307500", "30750000 0700", "30750000 ffffffff"})
        EXPECT_FALSE(DecodeHandOver(Hex(bad))) << bad;
    // The record holds at most kMaxHandOverNumbers.
    HandOver many{1, std::vector<int>(kMaxHandOverNumbers + 1, 3)};
    EXPECT_EQ(EncodeHandOver(many).size(), kMaxRecord - kRecordPrefix);
    // The number-free message: kind 3, the number where the scan id goes.
    EXPECT_EQ(V(EncodeAbortMessage({uint32_t(MessageKind::NumberFree), 7, 0})),
              Fixture(0x828, {{0x0, "03000000"}, {0x8, "0700000000000000"},
                              {0x14, "5500 6e00 6b00 6e00 6f00 7700 6e00"}}));
}

TEST(FileFilterProtocol, CommandsMatchTheirLayout) {
    struct Case {
        Command command;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {{1, 7, 99, 0}, Fixture(32, {{0, "01000000"}, {8, "0700000000000000"}, {16, "6300000000000000"}})},
        {{2, 7, 99, 2},
         Fixture(32, {{0, "02000000"}, {8, "0700000000000000"}, {16, "6300000000000000"}, {24, "02000000"}})},
        {{0, 0, 5, 0x1122334455667788},
         Fixture(32, {{16, "0500000000000000"}, {24, "8877665544332211"}})},
        // A clean verdict whose open the client allowed itself.
        {{2, 7, 99, 2, kOpenAllowedByClient},
         Fixture(32, {{0, "02000000"}, {4, "01000000"}, {8, "0700000000000000"},
                      {16, "6300000000000000"}, {24, "02000000"}})},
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
    // The verdict is 32 bits: the bytes after it do not change it.
    auto verdict = DecodeCommand(Fixture(32, {{0, "02000000"}, {24, "01000000ffffffff"}}));
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->argument, 1u);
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
        {"result of 8 bytes", Hex("06000000 00000000 0100000000000000 0300000000000000"), true},
        {"result of 2 bytes", Hex("06000000 00000000 0100000000000000 0300"), false},
        {"message of 2087 bytes", [] {
             auto b = Hex("03000000 00000000 0100000000000000");
             b.resize(16 + 2087);
             return b;
         }(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeRecord(c.bytes).has_value(), c.valid) << c.what;
}

TEST(FileFilterProtocol, RecordsTravelWithTheirDescriptor) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    int passed = ::dup(0);
    Record result{static_cast<uint32_t>(Tag::CommandResult), 0, 3, std::vector<uint8_t>(8, 0)};
    ASSERT_EQ(SendRecord(pair[0], result, passed), 0);
    Record got;
    int fd = -1;
    ASSERT_EQ(ReceiveRecord(pair[1], &got, &fd), 0);
    EXPECT_EQ(got.id, 3u);
    ASSERT_GE(fd, 0);
    struct stat a {}, b {};
    ASSERT_EQ(::fstat(fd, &a), 0);
    ASSERT_EQ(::fstat(passed, &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    ::close(fd);

    // A malformed record is refused and the descriptor it carried is closed.
    std::vector<uint8_t> junk = Hex("09000000");
    ASSERT_EQ(::send(pair[0], junk.data(), junk.size(), 0), 4);
    EXPECT_EQ(ReceiveRecord(pair[1], &got, &fd), ENODATA);
    EXPECT_EQ(fd, -1);
    ::close(pair[0]);
    EXPECT_EQ(ReceiveRecord(pair[1], &got, &fd), ECONNRESET);
    ::close(pair[1]);
    ::close(passed);
}

TEST(FileFilterProtocol, ARecordWhoseDescriptorFindsNoRoomStillComesAndSaysSo) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    auto body = EncodeScanMessage({0, 0, 12, u"/t/a", 0, 13, 0, 7});
    ASSERT_EQ(SendRecord(pair[0], {uint32_t(Tag::Message), 0, 12, V(body)}, file), 0);
    // The receiver, a child, may open no descriptor at all.
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit none{0, 0};
        Record got;
        int fd = -1;
        bool lost = false;
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(10);
        if (ReceiveRecord(pair[1], &got, &fd, false, &lost) != 0) ::_exit(11);
        const auto message = DecodeScanMessage(got.body);
        ::_exit(fd == -1 && lost && got.id == 12 && message && message->answerHandle == 13 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // With room the same record says nothing was lost.
    ASSERT_EQ(SendRecord(pair[0], {uint32_t(Tag::Message), 0, 14, V(body)}, file), 0);
    Record got;
    int fd = -1;
    bool lost = true;
    ASSERT_EQ(ReceiveRecord(pair[1], &got, &fd, false, &lost), 0);
    EXPECT_FALSE(lost);
    EXPECT_GE(fd, 0);
    ::close(fd);
    ::close(file);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
