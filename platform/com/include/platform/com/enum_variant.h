// IEnumVARIANT: the standard enumerator over VARIANT items that collections hand out.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

struct IEnumVARIANT : IUnknown {
    static constexpr IID kIid = platform::com::MakeGuid("00020404-0000-0000-C000-000000000046");

    // Fills up to `count` items; S_FALSE when fewer were left. fetched may be null only
    // when count is 1.
    virtual HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumVARIANT** copy) = 0;

  protected:
    ~IEnumVARIANT() = default;
};
