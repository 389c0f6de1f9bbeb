#include "umbrane/cryptography/authenticode.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/pe_builder.h"

namespace Umbrane::Cryptography {
namespace {

namespace fs = std::filesystem;
using Testing::BuildPe;
using Testing::FixChecksum;
using Testing::PeSpec;
using Testing::PutLe;

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Shell(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Certificates made by the test itself with the openssl tool, and PE images signed with
// osslsigncode: a publisher under a root of the trust store whose name begins with
// "Microsoft ", a publisher under a second stored root with another name, and a
// self-made certificate that only calls itself "Microsoft Corporation".
class AuthenticodeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/authenticode-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = new fs::path(pattern);
        const std::string d = dir_->string();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::ofstream(*dir_ / "leaf.ext") << "basicConstraints=CA:false\n"
                                             "extendedKeyUsage=codeSigning\n";
        for (const char* root : {"root", "other"}) {
            const std::string cn = root == std::string("root") ? "Microsoft Test Root"
                                                               : "Velnor Test Root";
            Shell("openssl req -x509" + ec + " -days 30 -keyout " + d + "/" + root + ".key -out " +
                d + "/" + root + ".pem -subj '/CN=" + cn +
                "' -addext basicConstraints=critical,CA:true"
                " -addext keyUsage=critical,keyCertSign,cRLSign");
            const std::string leaf = d + "/" + root + "-leaf";
            Shell("openssl req" + ec + " -keyout " + leaf + ".key -out " + leaf +
                ".csr -subj '/CN=Velnor Test Publisher'");
            Shell("openssl x509 -req -days 30 -in " + leaf + ".csr -CA " + d + "/" + root +
                ".pem -CAkey " + d + "/" + root + ".key -CAcreateserial -extfile " + d +
                "/leaf.ext -out " + leaf + ".pem");
        }
        Shell("openssl req -x509" + ec + " -days 30 -keyout " + d + "/fake.key -out " + d +
            "/fake.pem -subj '/CN=Microsoft Corporation' -addext extendedKeyUsage=codeSigning");
        auto store = ReadAll(*dir_ / "root.pem"), other = ReadAll(*dir_ / "other.pem");
        store.insert(store.end(), other.begin(), other.end());
        WriteAll(*dir_ / "store.pem", store);
        WriteAll(*dir_ / "unsigned.exe", Unsigned());
    }

    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }

    static std::vector<uint8_t> Unsigned() {
        PeSpec spec;
        spec.sections[0].data.assign(0x400, 0xC3);
        auto bytes = BuildPe(spec);
        FixChecksum(bytes);
        return bytes;
    }

    // The unsigned image signed by the named certificate; hash "sha256" or "sha1".
    static std::vector<uint8_t> Signed(const std::string& certificate, const std::string& hash) {
        const std::string d = dir_->string();
        const std::string out = d + "/" + certificate + "-" + hash + ".exe";
        fs::remove(out);
        Shell("osslsigncode sign -certs " + d + "/" + certificate + ".pem -key " + d + "/" +
            certificate + ".key -h " + hash + " -in " + d + "/unsigned.exe -out " + out);
        return ReadAll(out);
    }

    static std::shared_ptr<const SignerTrustStore> Store() {
        return SignerTrustStore::Load((*dir_ / "store.pem").string());
    }

    static AuthenticodeSignature Verify(const std::vector<uint8_t>& bytes,
                                        std::shared_ptr<const SignerTrustStore> store = Store()) {
        auto view = std::make_shared<detail::RawMemoryViewImpl>(bytes.data(), bytes.size());
        return AuthenticodeSignature(PeImage(view), std::move(store));
    }

    static fs::path* dir_;
};

fs::path* AuthenticodeTest::dir_ = nullptr;

TEST_F(AuthenticodeTest, OnlyAVerifiedChainToTheStoreMakesATrustedSigner) {
    struct Case {
        const char* certificate;
        const char* hash;
        bool withStore;
        bool trusted;
    };
    for (const Case& c : {Case{"root-leaf", "sha256", true, true},
                          Case{"root-leaf", "sha1", true, true},
                          Case{"other-leaf", "sha256", true, true},
                          Case{"fake", "sha256", true, false},
                          Case{"root-leaf", "sha256", false, false}}) {
        const auto bytes = Signed(c.certificate, c.hash);
        const AuthenticodeSignature signature = Verify(bytes, c.withStore ? Store() : nullptr);
        SCOPED_TRACE(std::string(c.certificate) + " " + c.hash);
        EXPECT_EQ(signature.State(), AuthenticodeState::Valid);
        EXPECT_EQ(signature.DigestName(), c.hash == std::string("sha1") ? "SHA1" : "SHA256");
        EXPECT_EQ(signature.ComputedDigest(), signature.SignedDigest());
        EXPECT_EQ(signature.Signers().size(), 1u);
        EXPECT_EQ(signature.SignerTrusted(), c.trusted);
        EXPECT_EQ(signature.TrustedChain().size(), c.trusted ? 2u : 0u);
    }
}

TEST_F(AuthenticodeTest, StatesOfDamagedImages) {
    const auto good = Signed("root-leaf", "sha256");
    const PeImage probe(std::make_shared<detail::RawMemoryViewImpl>(good.data(), good.size()));
    const uint64_t checksumField = static_cast<uint64_t>(probe.ELfanew()) + 88;
    const PeDataDirectory table = probe.DataDirectory(4);
    const uint64_t code = probe.Sections()[0].PointerToRawData;
    ASSERT_GT(table.Size, 0u);

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        AuthenticodeState state;
        bool trusted;
    };
    const Case cases[] = {
        {"intact", [](auto&) {}, AuthenticodeState::Valid, true},
        {"not a PE image", [](auto& b) { b[0] = 'X'; }, AuthenticodeState::InvalidImage, false},
        {"unsigned", [](auto& b) { b = Unsigned(); }, AuthenticodeState::NoCertificateTable, false},
        {"checksum zero", [&](auto& b) { PutLe(b, checksumField, 0, 4); },
         AuthenticodeState::ChecksumMismatch, false},
        {"code changed, checksum stale", [&](auto& b) { b[code] ^= 1; },
         AuthenticodeState::ChecksumMismatch, false},
        {"code changed, checksum fixed", [&](auto& b) { b[code] ^= 1, FixChecksum(b); },
         AuthenticodeState::DigestMismatch, false},
        {"entry of another type",
         [&](auto& b) { PutLe(b, table.VirtualAddress + 6, 1, 2), FixChecksum(b); },
         AuthenticodeState::NoPkcs7Entry, false},
        {"entry longer than the file",
         [&](auto& b) {
             PutLe(b, table.VirtualAddress, table.Size + 4096, 4);
             b.resize(b.size() - 64);
             FixChecksum(b);
         },
         AuthenticodeState::UndecodablePkcs7, false},
        // The PKCS#7 signature is the last field of the signer's record; with it damaged
        // the image digest still matches, but the signer no longer verifies.
        {"signature value damaged",
         [&](auto& b) {
             uint32_t length;
             std::memcpy(&length, b.data() + table.VirtualAddress, 4);
             b[table.VirtualAddress + length - 1] ^= 0x55;
             FixChecksum(b);
         },
         AuthenticodeState::Valid, false},
    };
    for (const Case& c : cases) {
        auto bytes = good;
        c.damage(bytes);
        const AuthenticodeSignature signature = Verify(bytes);
        EXPECT_EQ(signature.State(), c.state) << c.what;
        EXPECT_EQ(signature.SignerTrusted(), c.trusted) << c.what;
    }
}

TEST_F(AuthenticodeTest, TheLastOfTwoEntriesIsVerified) {
    // A second entry, copied from a file signed by another publisher, after the first.
    auto first = Signed("root-leaf", "sha256");
    const auto second = Signed("fake", "sha256");
    const PeImage a(std::make_shared<detail::RawMemoryViewImpl>(first.data(), first.size()));
    const PeImage b(std::make_shared<detail::RawMemoryViewImpl>(second.data(), second.size()));
    const auto ta = a.DataDirectory(4), tb = b.DataDirectory(4);
    ASSERT_EQ(ta.VirtualAddress + ta.Size, first.size());
    first.insert(first.end(), second.begin() + tb.VirtualAddress,
                 second.begin() + tb.VirtualAddress + tb.Size);
    const uint64_t directory = static_cast<uint64_t>(a.ELfanew()) + 24 + 96 + 8 * 4;
    PutLe(first, directory + 4, ta.Size + tb.Size, 4);
    FixChecksum(first);
    const AuthenticodeSignature signature = Verify(first);
    EXPECT_EQ(signature.State(), AuthenticodeState::Valid);
    EXPECT_FALSE(signature.SignerTrusted());  // the fake publisher's entry won
}

TEST(SignerTrustStore, MissingOrEmptySettingMeansNoStore) {
    EXPECT_EQ(SignerTrustStore::Load(""), nullptr);
    EXPECT_EQ(SignerTrustStore::Load("/nonexistent/ca.pem"), nullptr);
    EXPECT_NE(SignerTrustStore::Load("/etc/ssl/certs"), nullptr);
    ConfigureSignerTrustStore(nullptr);
    EXPECT_EQ(ConfiguredSignerTrustStore(), nullptr);
}

}  // namespace
}  // namespace Umbrane::Cryptography
