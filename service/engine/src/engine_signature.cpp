#include "velnor/engine/engine_signature.h"

#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/safearray.h"

namespace Velnor::Engine {

namespace {

using platform::com::ComPtr;

// The text a getter hands out, freed; empty when the call fails.
template <class Getter>
std::u16string TextOf(Getter&& get) {
    BSTR text = nullptr;
    if (FAILED(get(&text)) || text == nullptr) return {};
    platform::com::UniqueBstr owned(text);
    return std::u16string(platform::com::BstrView(text));
}

std::u16string SimpleNameOf(Umbrane::IX500DistinguishedName* name) {
    if (name == nullptr) return {};
    return TextOf([&](BSTR* out) { return name->GetSimpleName(out); });
}

}  // namespace

std::optional<FileSignature> ReadFileSignature(Umbrane::IUmbrane& engine, int fd) {
    const ComPtr<Umbrane::IUmbrane2> opened =
        ComPtr<Umbrane::IUmbrane>(&engine).As<Umbrane::IUmbrane2>();
    ComPtr<Umbrane::IDigitalSignature> signature;
    if (!opened || FAILED(opened->GetOpenFileDigitalSignature(fd, signature.Put())) || !signature) {
        return std::nullopt;
    }
    FileSignature facts;
    int32_t state = 0;
    facts.valid = SUCCEEDED(signature->GetState(&state)) && state == 1;
    if (ComPtr<Umbrane::IDigitalSignature2> verdict = signature.As<Umbrane::IDigitalSignature2>()) {
        const std::u16string oid =
            TextOf([&](BSTR* out) { return verdict->GetSignerDigestAlgorithm(out); });
        facts.digestAlgorithm.assign(oid.begin(), oid.end());
    }
    ComPtr<Umbrane::IX509Certificate> certificate;
    if (FAILED(signature->GetCertificate(certificate.Put())) || !certificate) return facts;
    ComPtr<Umbrane::IX500DistinguishedName> issuer, subject;
    if (SUCCEEDED(certificate->GetIssuerName(issuer.Put()))) {
        facts.issuedBy = SimpleNameOf(issuer.Get());
    }
    if (SUCCEEDED(certificate->GetSubjectName(subject.Put()))) {
        facts.issuedTo = SimpleNameOf(subject.Get());
    }
    SAFEARRAY* serial = nullptr;
    if (SUCCEEDED(certificate->GetSerialNumber(&serial)) && serial != nullptr) {
        platform::com::UniqueSafeArray owned(serial);
        const std::span<const uint8_t> bytes = platform::com::ByteArrayView(serial);
        facts.serialNumber.assign(bytes.begin(), bytes.end());
    }
    return facts;
}

}  // namespace Velnor::Engine
