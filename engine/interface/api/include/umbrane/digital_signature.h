// The engine's signature object: what the engine object's signature query hands out for a
// signed file (IDigitalSignature2, which also answers for IDigitalSignature). A snapshot
// that never changes; any thread may read it. Null output pointers give E_POINTER.
#pragma once

#include "umbrane/certificates.h"

namespace Umbrane {

struct IDigitalSignature : IUnknown {
    static constexpr IID kIid = MakeGuid("3BBAA2BC-F6BD-473D-887B-8E481F826DF5");
    // 1 when the signature is valid: the signed digest equals the file's, the PKCS#7
    // signature over it verifies and its signer chains to the engine's configured trust
    // store; 0 otherwise (a changed file, a damaged signature, a signer of no trusted
    // chain, no store configured).
    virtual HRESULT GetState(int32_t* state) = 0;
    // The last certificate the signature carries; 0x8007139F when it carries none.
    virtual HRESULT GetCertificate(IX509Certificate** certificate) = 0;

  protected:
    ~IDigitalSignature() = default;
};

// Every signature object answers this too: what a caller needs beside the verdict to let a
// signature vouch for a file.
struct IDigitalSignature2 : IDigitalSignature {
    static constexpr IID kIid = MakeGuid("1F0B7D64-5C2A-4E39-9A8E-7B3D06C4E2A1");
    // The object identifier of the first signer's digest algorithm as dotted text
    // ("2.16.840.1.101.3.4.2.1" for SHA-256); empty when the signature names none.
    virtual HRESULT GetSignerDigestAlgorithm(BSTR* oid) = 0;

  protected:
    ~IDigitalSignature2() = default;
};

}  // namespace Umbrane
