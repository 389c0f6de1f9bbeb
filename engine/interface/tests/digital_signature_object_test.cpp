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

std::shared_ptr<const Cryptography::SignerTrustStore> Store() {
    return Cryptography::SignerTrustStore::Load(SignedImages::StorePath().string());
}

ComPtr<IDigitalSignature> SignatureOf(
    std::vector<uint8_t> bytes,
    std::shared_ptr<const Cryptography::SignerTrustStore> store = Store()) {
    auto view = std::make_shared<OwnedView>(std::move(bytes));
    return NewDigitalSignature(
        Cryptography::AuthenticodeSignature(PeImage(view), std::move(store)));
}

std::string SubjectOf(IX509Certificate* certificate) {
    ComPtr<IX500DistinguishedName> subject;
    EXPECT_EQ(certificate->GetSubjectName(subject.Put()), S_OK);
    BSTR name = nullptr;
    EXPECT_EQ(subject->GetSimpleName(&name), S_OK);
    const std::string text = Velnor::Text::ToUtf8(std::u16string_view(name));
    Velnor::Com::FreeBstr(name);
    return text;
}

class DigitalSignatureObjectTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { SignedImages::Create(); }
    static void TearDownTestSuite() { SignedImages::Destroy(); }
};

// A signature is valid only when it verifies and chains to the store; every signature
// still names its signer.
TEST_F(DigitalSignatureObjectTest, ValidOnlyWhenVerifiedAndTheSignerNamedAlways) {
    const auto good = SignedImages::Signed("root-leaf", "sha256");
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool withStore;
        int32_t state;
        const char* subject;
    };
    const Case cases[] = {
        {"chains to the store", good, true, 1, "Velnor Test Publisher"},
        {"signature value damaged", SignedImages::WithDamagedSignatureValue(good), true, 0,
         "Velnor Test Publisher"},
        {"self-made signer", SignedImages::Signed("fake", "sha256"), true, 0,
         "Microsoft Corporation"},
        {"no store configured", good, false, 0, "Velnor Test Publisher"},
        {"file changed after signing", SignedImages::WithChangedCode(good), true, 0,
         "Velnor Test Publisher"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IX509Certificate> certificate;
        {
            auto signature = SignatureOf(c.bytes, c.withStore ? Store() : nullptr);
            int32_t state = -1;
            ASSERT_EQ(signature->GetState(&state), S_OK);
            EXPECT_EQ(state, c.state);
            ASSERT_EQ(signature->GetCertificate(certificate.Put()), S_OK);
        }
        // The certificate object outlives the signature object it came from.
        EXPECT_EQ(SubjectOf(certificate.Get()), c.subject);
    }
    auto signature = SignatureOf(good);
    EXPECT_EQ(signature->GetState(nullptr), E_POINTER);
    EXPECT_EQ(signature->GetCertificate(nullptr), E_POINTER);
    ComPtr<IX509Certificate> certificate;
    EXPECT_EQ(SignatureOf(SignedImages::Unsigned())->GetCertificate(certificate.Put()),
              static_cast<HRESULT>(0x8007139F));
}

TEST_F(DigitalSignatureObjectTest, DigestAlgorithmThroughTheSecondInterface) {
    for (const auto& [hash, oid] :
         {std::pair{"sha256", "2.16.840.1.101.3.4.2.1"}, std::pair{"sha1", "1.3.14.3.2.26"}}) {
        SCOPED_TRACE(hash);
        ComPtr<IDigitalSignature2> second =
            SignatureOf(SignedImages::Signed("root-leaf", hash)).As<IDigitalSignature2>();
        ASSERT_TRUE(second);
        BSTR text = nullptr;
        ASSERT_EQ(second->GetSignerDigestAlgorithm(&text), S_OK);
        EXPECT_EQ(Velnor::Text::ToUtf8(std::u16string_view(text)), oid);
        Velnor::Com::FreeBstr(text);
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
