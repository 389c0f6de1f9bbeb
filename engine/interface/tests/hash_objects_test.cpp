#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "umbrane/hash.h"
#include "umbrane/impl/creators.h"

namespace {

using platform::com::ByteArrayView;
using platform::com::ComPtr;
using platform::com::UniqueSafeArray;
using Umbrane::IHashAlgorithm;

std::string Hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::vector<uint8_t> Unhex(std::string_view text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(
            static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

ComPtr<IHashAlgorithm> Make(Umbrane::Impl::ObjectCreator create) {
    return create().As<IHashAlgorithm>();
}

// Hashes data in pieces of `chunk` bytes (0: one block) and gives the digest's hex.
std::string Digest(IHashAlgorithm& hash, std::span<const uint8_t> data, size_t chunk = 0) {
    EXPECT_EQ(hash.Initialize(), S_OK);
    if (chunk == 0) chunk = data.size() + 1;
    static const uint8_t kNothing = 0;
    for (size_t at = 0; at < data.size() || at == 0; at += chunk) {
        const size_t n = std::min(chunk, data.size() - std::min(at, data.size()));
        EXPECT_EQ(hash.TransformBlock(data.empty() ? &kNothing : data.data() + at, n), S_OK);
        if (data.empty()) break;
    }
    SAFEARRAY* out = nullptr;
    EXPECT_EQ(hash.TransformFinalBlock(&out), S_OK);
    UniqueSafeArray owned(out);
    return Hex(ByteArrayView(out));
}

std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(HashObjects, StandardVectorsInOneBlockAndInPieces) {
    const std::string million(1000000, 'a');
    struct Case {
        Umbrane::Impl::ObjectCreator create;
        std::string_view input;
        std::string_view digest;
    } cases[] = {
        {&Umbrane::Impl::NewMD5HashAlgorithm, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {&Umbrane::Impl::NewMD5HashAlgorithm,
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {&Umbrane::Impl::NewSHA1HashAlgorithm, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {&Umbrane::Impl::NewSHA1HashAlgorithm, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {&Umbrane::Impl::NewSHA256HashAlgorithm, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {&Umbrane::Impl::NewSHA256HashAlgorithm,
         "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases) {
        auto hash = Make(c.create);
        ASSERT_TRUE(hash);
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{63}, size_t{4096}}) {
            EXPECT_EQ(Digest(*hash, Bytes(c.input), chunk), c.digest) << c.input.substr(0, 10);
        }
        SAFEARRAY* again = nullptr;
        ASSERT_EQ(hash->GetHash(&again), S_OK);
        UniqueSafeArray owned(again);
        EXPECT_EQ(Hex(ByteArrayView(again)), c.digest);
    }
}

TEST(HashObjects, HmacSha256MatchesRfc4231) {
    // Test cases 1, 2, 4 and 6 (a key longer than the block), and the empty key.
    struct Case {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        std::string_view mac;
    } cases[] = {
        {std::vector<uint8_t>(20, 0x0b), Unhex("4869205468657265"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Unhex("4a656665"), Unhex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         std::vector<uint8_t>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::vector<uint8_t>(131, 0xaa),
         Unhex("54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579"
               "202d2048617368204b6579204669727374"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {{}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const Case& c : cases) {
        auto keyed = Umbrane::Impl::NewHMACSHA256().As<Umbrane::IKeyedHashAlgorithm>();
        ASSERT_TRUE(keyed);
        if (!c.key.empty()) {
            auto key = platform::com::MakeByteArray(c.key);
            ASSERT_EQ(keyed->SetKey(key.get()), S_OK);
        }
        EXPECT_EQ(Digest(*keyed, c.data), c.mac);
        EXPECT_EQ(Digest(*keyed, c.data, 7), c.mac);
        SAFEARRAY* key = nullptr;
        ASSERT_EQ(keyed->GetKey(&key), S_OK);
        UniqueSafeArray owned(key);
        EXPECT_EQ(Hex(ByteArrayView(key)), Hex(c.key));
    }
    auto keyed = Umbrane::Impl::NewHMACSHA256().As<Umbrane::IKeyedHashAlgorithm>();
    EXPECT_EQ(keyed->SetKey(nullptr), E_INVALIDARG);
}

TEST(HashObjects, ArgumentAndStateErrors) {
    auto hash = Make(&Umbrane::Impl::NewSHA256HashAlgorithm);
    SAFEARRAY* out = nullptr;
    ASSERT_EQ(hash->GetHash(&out), S_OK);
    UniqueSafeArray fresh(out);
    EXPECT_EQ(Hex(ByteArrayView(out)), std::string(64, '0'));

    const uint8_t byte = 1;
    // Without Initialize there is nothing to add to: refused, not a crash.
    EXPECT_EQ(hash->TransformBlock(&byte, 1), E_FAIL);
    EXPECT_EQ(hash->TransformFinalBlock(&out), E_FAIL);
    EXPECT_EQ(hash->Initialize(), S_OK);
    EXPECT_EQ(hash->TransformBlock(nullptr, 0), E_POINTER);
    EXPECT_EQ(hash->TransformFinalBlock(nullptr), E_POINTER);
    EXPECT_EQ(hash->GetHash(nullptr), E_POINTER);
    EXPECT_EQ(hash->GetHashSize(nullptr), E_POINTER);

    // Which ids each class answers for.
    EXPECT_FALSE(hash.As<Umbrane::IMD5>());
    EXPECT_TRUE(hash.As<Umbrane::ISHA256>());
    auto hmac = Umbrane::Impl::NewHMACSHA256();
    EXPECT_TRUE(hmac.As<Umbrane::IHMAC>());
    EXPECT_TRUE(hmac.As<Umbrane::IKeyedHashAlgorithm>());
    EXPECT_TRUE(hmac.As<IHashAlgorithm>());
}

// The objects against the system's own tools, on files whose sizes cross the block and
// buffer boundaries that matter.
TEST(HashObjects, AgreeWithCoreutilsOnFiles) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("umbrane-hash-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::mt19937_64 random(42);
    struct Tool {
        const char* command;
        Umbrane::Impl::ObjectCreator create;
    } tools[] = {{"md5sum", &Umbrane::Impl::NewMD5HashAlgorithm},
                 {"sha1sum", &Umbrane::Impl::NewSHA1HashAlgorithm},
                 {"sha256sum", &Umbrane::Impl::NewSHA256HashAlgorithm}};
    for (size_t size : {size_t{0}, size_t{64} << 10, (size_t{16} << 20) + 1}) {
        std::vector<uint8_t> data(size);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        const auto path = dir / std::to_string(size);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
        for (const Tool& tool : tools) {
            const std::string command = std::string(tool.command) + " " + path.string();
            FILE* pipe = popen(command.c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            char line[256] = {};
            ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
            pclose(pipe);
            const std::string expected(line, std::string_view(line).find(' '));
            auto hash = Make(tool.create);
            EXPECT_EQ(Digest(*hash, data, 1 << 20), expected) << tool.command << " " << size;
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
