// The engine's hash objects (MD5, SHA-1, SHA-256, HMAC-SHA256), created by class id
// through CreateInstance. A class id equals its main interface's id.
//
// Use: Initialize, any number of TransformBlock, TransformFinalBlock; GetHash gives the
// same digest until the next TransformFinalBlock (all zero before the first). Failures
// are E_FAIL (also for TransformBlock or TransformFinalBlock without a started
// computation), E_POINTER for null pointers. One thread at a time per object.
#pragma once

#include "umbrane/object_model.h"

namespace Umbrane {

struct IHashAlgorithm : IUnknown {
    static constexpr IID kIid = MakeGuid("C544DA4B-C21D-489E-84B1-BA9440058920");
    virtual HRESULT Initialize() = 0;
    // data null is E_POINTER even for length 0.
    virtual HRESULT TransformBlock(const uint8_t* data, uint64_t length) = 0;
    // A new VT_UI1 array with the digest, which is also kept for GetHash.
    virtual HRESULT TransformFinalBlock(SAFEARRAY** hash) = 0;
    virtual HRESULT GetHash(SAFEARRAY** hash) = 0;
    virtual HRESULT GetHashSize(int32_t* size) = 0;

  protected:
    ~IHashAlgorithm() = default;
};

struct IKeyedHashAlgorithm : IHashAlgorithm {
    static constexpr IID kIid = MakeGuid("4D4CA912-2637-4535-8C2C-668C052CEFDA");
    virtual HRESULT GetKey(SAFEARRAY** key) = 0;
    // Copies the key; it takes effect at the next Initialize. null: E_INVALIDARG.
    virtual HRESULT SetKey(SAFEARRAY* key) = 0;

  protected:
    ~IKeyedHashAlgorithm() = default;
};

struct IMD5 : IHashAlgorithm {
    static constexpr IID kIid = MakeGuid("984734BC-0FC9-4442-B58E-1B2625260918");

  protected:
    ~IMD5() = default;
};

struct ISHA1 : IHashAlgorithm {
    static constexpr IID kIid = MakeGuid("B5CC6E54-2CD2-4582-9502-353B66667BBC");

  protected:
    ~ISHA1() = default;
};

struct ISHA256 : IHashAlgorithm {
    static constexpr IID kIid = MakeGuid("08918D2A-41B8-4E00-8036-AEE58395C432");

  protected:
    ~ISHA256() = default;
};

struct IHMAC : IKeyedHashAlgorithm {
    static constexpr IID kIid = MakeGuid("F843BD2C-000B-4F6A-B289-CF0E749DFD2E");

  protected:
    ~IHMAC() = default;
};

struct IHMACSHA256 : IHMAC {
    static constexpr IID kIid = MakeGuid("7662048E-C2AF-4B48-BB32-03055324A3FB");

  protected:
    ~IHMACSHA256() = default;
};

}  // namespace Umbrane
