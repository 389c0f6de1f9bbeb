#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "umbrane/cryptography/crc32c.h"
#include "umbrane/cryptography/hash_algorithm.h"
#include "velnor/io/stream.h"

namespace {

using namespace Umbrane::Cryptography;

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

using CrcRoutine = uint32_t (*)(const void*, size_t, uint32_t);

std::vector<std::pair<const char*, CrcRoutine>> Routines() {
    std::vector<std::pair<const char*, CrcRoutine>> routines{{"table", Crc32CTable}};
    if (HasHardwareCrc32C()) routines.emplace_back("sse4.2", Crc32CHardware);
    return routines;
}

TEST(Crc32C, CheckValueOnEveryRoutine) {
    for (auto [name, routine] : Routines()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(routine("123456789", 9, 0), 0xE3069283u);
        EXPECT_EQ(routine("", 0, 0), 0u);
        // Updates chain: the CRC of A then B equals the CRC of AB.
        EXPECT_EQ(routine("6789", 4, routine("12345", 5, 0)), 0xE3069283u);
    }
    EXPECT_EQ(Crc32CUpdate("123456789", 9, 0), 0xE3069283u);
}

TEST(Crc32C, RoutinesAgreeAcrossBlockSizesAndAlignments) {
    const std::vector<uint8_t> data = RandomBytes(3 * 8192 * 2 + 3 * 256 + 100, 7);
    const size_t sizes[] = {1, 7, 8, 15, 16, 17, 767, 768, 769, 24576 + 768 + 7, 3 * 8192 * 2 + 5};
    for (size_t offset : {0, 1, 3, 7}) {
        for (size_t size : sizes) {
            const uint8_t* p = data.data() + offset;
            const uint32_t expected = Crc32CTable(p, size, 0);
            // Byte at a time through the table is the reference the sliced paths must match.
            uint32_t bytewise = 0;
            for (size_t i = 0; i < size; ++i) bytewise = Crc32CTable(p + i, 1, bytewise);
            EXPECT_EQ(expected, bytewise) << offset << "/" << size;
            if (HasHardwareCrc32C()) {
                EXPECT_EQ(Crc32CHardware(p, size, 0), expected) << offset << "/" << size;
            }
        }
    }
}

TEST(Crc32C, KeyHashEqualsTheGeneralCrcForEveryLength) {
    const std::vector<uint8_t> data = RandomBytes(80, 11);
    for (size_t size : {0, 1, 8, 9, 16, 32, 64, 65}) {
        EXPECT_EQ(KeyHash(data.data() + 1, size), Crc32CTable(data.data() + 1, size, 0)) << size;
    }
}

TEST(HashAlgorithm, StreamAtItsEndGivesTheDigestOfNothing) {
    Velnor::IO::MemoryStream stream;
    stream.Write("abc", 3);
    MD5 md5;
    EXPECT_EQ(Hex(md5.ComputeHash(stream)), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Crc32C::ComputeStream(stream), 0u);
    stream.SetPosition(0);
    EXPECT_EQ(Hex(md5.ComputeHash(stream)), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Hex(md5.Hash()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5.HashSize(), 16u);
}

TEST(HashAlgorithm, BlockTransformsConcatenateAndGuardComputeHash) {
    SHA256 sha;
    EXPECT_EQ(sha.HashSize(), 32u);
    sha.TransformBlock("ab", 2);
    EXPECT_THROW(sha.ComputeHash("x", 1), std::logic_error);
    sha.TransformBlock("c", 1);
    EXPECT_EQ(Hex(sha.TransformFinalBlock(nullptr, 0)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Hex(sha.ComputeHash("abc", 3)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    Crc32C crc;
    EXPECT_EQ(crc.ComputeHash("123456789", 9), (std::vector<uint8_t>{0x83, 0x92, 0x06, 0xE3}));
}

TEST(HashAlgorithm, Md5OfReadsAgreesWithTheWholeBufferAndSurvivesAReadThatThrows) {
    const std::vector<uint8_t> bytes = RandomBytes(300 * 1024 + 7, 5);
    const auto readsOf = [&](size_t piece) {
        size_t at = 0;
        return [&bytes, piece, at](uint8_t* block, uint64_t size) mutable -> uint64_t {
            const size_t n = std::min<size_t>({piece, size, bytes.size() - at});
            std::memcpy(block, bytes.data() + at, n);
            at += n;
            return n;
        };
    };
    const std::string whole = Hex(Md5Of(bytes.data(), bytes.size()));
    // Short reads in the middle are not the end.
    for (size_t piece : {size_t{1000}, size_t{128 * 1024}, bytes.size()}) {
        SCOPED_TRACE(piece);
        EXPECT_THROW(Md5OfReads([](uint8_t*, uint64_t) -> uint64_t { throw std::runtime_error("gone"); }),
                     std::runtime_error);
        EXPECT_EQ(Hex(Md5OfReads(readsOf(piece))), whole);
    }
    EXPECT_EQ(Hex(Md5OfReads([](uint8_t*, uint64_t) -> uint64_t { return 0; })), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Hex(Md5Of(bytes.data(), bytes.size())), whole);
}

TEST(HashAlgorithm, FileDigestsAgreeWithTheSystemTools) {
    testing_support::TempFolder folder;
    for (size_t size : {size_t{0}, size_t{65536}, size_t{16 * 1024 * 1024 + 1}}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> bytes = RandomBytes(size, static_cast<uint32_t>(size));
        const std::string path =
            folder.WriteFile("f" + std::to_string(size), std::string(bytes.begin(), bytes.end()));
        const std::u16string widePath = folder.WideJoin("f" + std::to_string(size));
        struct Tool {
            const char* command;
            std::unique_ptr<HashAlgorithm> algorithm;
        };
        Tool tools[] = {{"md5sum", std::make_unique<MD5>()},
                        {"sha256sum", std::make_unique<SHA256>()}};
        for (auto& tool : tools) {
            const std::string expected =
                testing_support::RunCommand(std::string(tool.command) + " " + path)
                    .substr(0, 2 * tool.algorithm->HashSize());
            Velnor::IO::FileStream stream(widePath, 3, 1);
            ASSERT_TRUE(stream.CanRead());
            EXPECT_EQ(Hex(tool.algorithm->ComputeHash(stream)), expected) << tool.command;
        }
    }
}

}  // namespace
