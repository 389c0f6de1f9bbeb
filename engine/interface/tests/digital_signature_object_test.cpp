#include "umbrane/impl/digital_signature_object.h"

#include <gtest/gtest.h>

#include "support/signed_images.h"
#include "velnor/com/com_helpers.h"
#include "velnor/text.h"

namespace Umbrane::Impl {
namespace {

using platform::com::ComPtr;
using Testing::SignedImages;

// A view that owns its bytes, so the object may outlive the test's copy.
struct OwnedView final : detail::MemoryViewImpl {
    explicit OwnedView(std::vector<uint8_t> b) : bytes(std::move(b)) {}
    bool IsValid() const noexcept override { return true; }
    const uint8_t* GetData() const noexcept override { return bytes.data(); }
    uint64_t GetSize() const noexcept override { return bytes.size(); }
    std::vector<uint8_t> bytes;
};

ComPtr<IDigitalSignature> SignatureOf(std::vector<uint8_t> bytes) {
    auto view = std::make_shared<OwnedView>(std::move(bytes));
    return NewDigitalSignature(Cryptography::AuthenticodeSignature(PeImage(view), nullptr));
}

class DigitalSignatureObjectTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { SignedImages::Create(); }
    static void TearDownTestSuite() { SignedImages::Destroy(); }
};

TEST_F(DigitalSignatureObjectTest, StateAndSignerCertificate) {
    ComPtr<IX509Certificate> certificate;
    {
        auto signature = SignatureOf(SignedImages::Signed("root-leaf", "sha256"));
        int32_t state = -1;
        ASSERT_EQ(signature->GetState(&state), S_OK);
        EXPECT_EQ(state, 1);
        EXPECT_EQ(signature->GetState(nullptr), E_POINTER);
        EXPECT_EQ(signature->GetCertificate(nullptr), E_POINTER);
        ASSERT_EQ(signature->GetCertificate(certificate.Put()), S_OK);
    }
    // The certificate object outlives the signature object it came from.
    ComPtr<IX500DistinguishedName> subject;
    ASSERT_EQ(certificate->GetSubjectName(subject.Put()), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(subject->GetSimpleName(&name), S_OK);
    EXPECT_EQ(Velnor::Text::ToUtf8(std::u16string_view(name)), "Velnor Test Publisher");
    Velnor::Com::FreeBstr(name);
}

TEST_F(DigitalSignatureObjectTest, ChangedFileAndMissingCertificates) {
    auto changed = SignedImages::Signed("root-leaf", "sha256");
    const PeImage probe(
        std::make_shared<detail::RawMemoryViewImpl>(changed.data(), changed.size()));
    changed[probe.Sections()[0].PointerToRawData] ^= 1;
    Testing::FixChecksum(changed);
    int32_t state = -1;
    ASSERT_EQ(SignatureOf(changed)->GetState(&state), S_OK);
    EXPECT_EQ(state, 0);

    ComPtr<IX509Certificate> certificate;
    EXPECT_EQ(SignatureOf(SignedImages::Unsigned())->GetCertificate(certificate.Put()),
              static_cast<HRESULT>(0x8007139F));
}

TEST_F(DigitalSignatureObjectTest, SignerVerdictAndDigestAlgorithmThroughTheSecondInterface) {
    const auto store =
        Cryptography::SignerTrustStore::Load(SignedImages::StorePath().string());
    struct Case {
        const char* certificate;
        const char* hash;
        bool withStore;
        int32_t trusted;
        const char* oid;
    };
    for (const Case& c : {Case{"root-leaf", "sha256", true, 1, "2.16.840.1.101.3.4.2.1"},
                          Case{"root-leaf", "sha1", true, 1, "1.3.14.3.2.26"},
                          Case{"fake", "sha256", true, 0, "2.16.840.1.101.3.4.2.1"},
                          Case{"root-leaf", "sha256", false, 0, "2.16.840.1.101.3.4.2.1"}}) {
        SCOPED_TRACE(std::string(c.certificate) + " " + c.hash + (c.withStore ? "" : " no store"));
        auto view = std::make_shared<OwnedView>(SignedImages::Signed(c.certificate, c.hash));
        ComPtr<IDigitalSignature> signature = NewDigitalSignature(
            Cryptography::AuthenticodeSignature(PeImage(view), c.withStore ? store : nullptr));
        ComPtr<IDigitalSignature2> second = signature.As<IDigitalSignature2>();
        ASSERT_TRUE(second);
        int32_t trusted = -1;
        ASSERT_EQ(second->GetSignerTrusted(&trusted), S_OK);
        EXPECT_EQ(trusted, c.trusted);
        BSTR oid = nullptr;
        ASSERT_EQ(second->GetSignerDigestAlgorithm(&oid), S_OK);
        EXPECT_EQ(Velnor::Text::ToUtf8(std::u16string_view(oid)), c.oid);
        Velnor::Com::FreeBstr(oid);
        EXPECT_EQ(second->GetSignerTrusted(nullptr), E_POINTER);
        EXPECT_EQ(second->GetSignerDigestAlgorithm(nullptr), E_POINTER);
    }
    // A file that carries no signature names no algorithm.
    ComPtr<IDigitalSignature2> none =
        SignatureOf(SignedImages::Unsigned()).As<IDigitalSignature2>();
    ASSERT_TRUE(none);
    BSTR oid = nullptr;
    ASSERT_EQ(none->GetSignerDigestAlgorithm(&oid), S_OK);
    EXPECT_EQ(std::u16string_view(oid), u"");
    Velnor::Com::FreeBstr(oid);
}

}  // namespace
}  // namespace Umbrane::Impl
