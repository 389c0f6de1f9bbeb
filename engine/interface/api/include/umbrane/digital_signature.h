// The engine's signature object: what the engine object's signature query hands out for a
// signed file. A snapshot that never changes; any thread may read it. Null output
// pointers give E_POINTER.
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

}  // namespace Umbrane
