#include "umbrane/impl/digital_signature_object.h"

#include "platform/com/bstr.h"
#include "umbrane/cryptography/x509.h"
#include "umbrane/impl/creators.h"
#include "umbrane/impl/unknown_impl.h"

namespace Umbrane::Impl {

namespace {

constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x8007139F);

class DigitalSignatureImpl final : public UnknownImpl<IDigitalSignature2, IDigitalSignature> {
  public:
    explicit DigitalSignatureImpl(const Cryptography::AuthenticodeSignature& signature)
        : valid_(signature.State() == Cryptography::AuthenticodeState::Valid),
          signature_(signature) {}

    HRESULT GetState(int32_t* state) override {
        if (state == nullptr) return E_POINTER;
        *state = valid_ ? 1 : 0;
        return S_OK;
    }

    HRESULT GetCertificate(IX509Certificate** certificate) override {
        if (certificate == nullptr) return E_POINTER;
        const std::vector<X509*> all = signature_.Certificates();
        if (all.empty()) return kInvalidState;
        return AtBoundary([&] {
            // The certificate object shares the certificate, so it outlives this object.
            *certificate =
                NewX509Certificate(Cryptography::X509Certificate::Share(all.back())).Detach();
            return S_OK;
        });
    }

    HRESULT GetSignerDigestAlgorithm(BSTR* oid) override {
        if (oid == nullptr) return E_POINTER;
        return AtBoundary([&] {
            const std::string& dotted = signature_.SignerDigestOid();
            *oid = platform::com::MakeBstr(std::u16string(dotted.begin(), dotted.end())).release();
            return S_OK;
        });
    }

  private:
    bool valid_;
    Cryptography::AuthenticodeSignature signature_;
};

}  // namespace

platform::com::ComPtr<IDigitalSignature> NewDigitalSignature(
    const Cryptography::AuthenticodeSignature& signature) {
    return platform::com::ComPtr<IDigitalSignature>(
        MakeObject<DigitalSignatureImpl>(signature).Get());
}

}  // namespace Umbrane::Impl
