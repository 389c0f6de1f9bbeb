// The engine's signature object: what the engine object's signature query hands out for a
// signed file (IDigitalSignature2, which also answers for IDigitalSignature). A snapshot
// that never changes; any thread may read it. Null output pointers give E_POINTER.
#pragma once

#include "umbrane/certificates.h"

namespace Umbrane {

struct IDigitalSignature : IUnknown {
    static constexpr IID kIid = MakeGuid("3BBAA2BC-F6BD-473D-887B-8E481F826DF5");
    // 1 when the signed digest equals the file's, 0 when it differs.
    virtual HRESULT GetState(int32_t* state) = 0;
    // The last certificate the signature carries; 0x8007139F when it carries none.
    virtual HRESULT GetCertificate(IX509Certificate** certificate) = 0;

  protected:
    ~IDigitalSignature() = default;
};

// Every signature object answers this too: the verdict that alone may let a signature vouch
// for a file.
struct IDigitalSignature2 : IDigitalSignature {
    static constexpr IID kIid = MakeGuid("6C1E5F0A-93D2-4B7E-A0C4-2F81D35B9E47");
    // 1 when the signed digest equals the file's, the PKCS#7 signature over it verifies and
    // its signer chains to the engine's configured trust store; 0 otherwise (also when no
    // store is configured).
    virtual HRESULT GetSignerTrusted(int32_t* trusted) = 0;
    // The object identifier of the first signer's digest algorithm as dotted text
    // ("2.16.840.1.101.3.4.2.1" for SHA-256); empty when the signature names none.
    virtual HRESULT GetSignerDigestAlgorithm(BSTR* oid) = 0;

  protected:
    ~IDigitalSignature2() = default;
};

}  // namespace Umbrane
