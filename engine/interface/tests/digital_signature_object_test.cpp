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

}  // namespace
}  // namespace Umbrane::Impl
