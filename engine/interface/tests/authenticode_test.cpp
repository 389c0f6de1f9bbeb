#include "umbrane/cryptography/authenticode.h"

#include <gtest/gtest.h>

#include "support/signed_images.h"

namespace Umbrane::Cryptography {
namespace {

using Testing::FixChecksum;
using Testing::PutLe;
using Testing::SignedImages;

class AuthenticodeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { SignedImages::Create(); }
    static void TearDownTestSuite() { SignedImages::Destroy(); }

    static std::vector<uint8_t> Unsigned() { return SignedImages::Unsigned(); }
    static std::vector<uint8_t> Signed(const std::string& certificate, const std::string& hash) {
        return SignedImages::Signed(certificate, hash);
    }
    static std::shared_ptr<const SignerTrustStore> Store() {
        return SignerTrustStore::Load(SignedImages::StorePath().string());
    }
    static AuthenticodeSignature Verify(const std::vector<uint8_t>& bytes,
                                        std::shared_ptr<const SignerTrustStore> store = Store()) {
        auto view = std::make_shared<detail::RawMemoryViewImpl>(bytes.data(), bytes.size());
        return AuthenticodeSignature(PeImage(view), std::move(store));
    }
};

TEST_F(AuthenticodeTest, OnlyAVerifiedChainToTheStoreMakesAValidSignature) {
    struct Case {
        const char* certificate;
        const char* hash;
        bool withStore;
        bool trusted;
    };
    for (const Case& c :
         {Case{"root-leaf", "sha256", true, true}, Case{"root-leaf", "sha1", true, true},
          Case{"other-leaf", "sha256", true, true}, Case{"fake", "sha256", true, false},
          Case{"root-leaf", "sha256", false, false}}) {
        const auto bytes = Signed(c.certificate, c.hash);
        const AuthenticodeSignature signature = Verify(bytes, c.withStore ? Store() : nullptr);
        SCOPED_TRACE(std::string(c.certificate) + " " + c.hash);
        // The digest matches in every case: it proves nothing about who signed.
        EXPECT_EQ(signature.State(),
                  c.trusted ? AuthenticodeState::Valid : AuthenticodeState::UnverifiedSigner);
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
    };
    const Case cases[] = {
        {"intact", [](auto&) {}, AuthenticodeState::Valid},
        {"not a PE image", [](auto& b) { b[0] = 'X'; }, AuthenticodeState::InvalidImage},
        {"unsigned", [](auto& b) { b = Unsigned(); }, AuthenticodeState::NoCertificateTable},
        {"checksum zero", [&](auto& b) { PutLe(b, checksumField, 0, 4); },
         AuthenticodeState::ChecksumMismatch},
        {"code changed, checksum stale", [&](auto& b) { b[code] ^= 1; },
         AuthenticodeState::ChecksumMismatch},
        {"code changed, checksum fixed", [](auto& b) { b = SignedImages::WithChangedCode(b); },
         AuthenticodeState::DigestMismatch},
        {"entry of another type",
         [&](auto& b) { PutLe(b, table.VirtualAddress + 6, 1, 2), FixChecksum(b); },
         AuthenticodeState::NoPkcs7Entry},
        {"entry longer than the file",
         [&](auto& b) {
             PutLe(b, table.VirtualAddress, table.Size + 4096, 4);
             b.resize(b.size() - 64);
             FixChecksum(b);
         },
         AuthenticodeState::UndecodablePkcs7},
        // With its signature value damaged the image digest still matches, but the
        // signature no longer verifies.
        {"signature value damaged", [](auto& b) { b = SignedImages::WithDamagedSignatureValue(b); },
         AuthenticodeState::UnverifiedSigner},
    };
    for (const Case& c : cases) {
        auto bytes = good;
        c.damage(bytes);
        const AuthenticodeSignature signature = Verify(bytes);
        EXPECT_EQ(signature.State(), c.state) << c.what;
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
    EXPECT_EQ(signature.State(), AuthenticodeState::UnverifiedSigner);  // the fake one won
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
