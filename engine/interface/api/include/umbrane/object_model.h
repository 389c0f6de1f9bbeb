// The engine's object model: the shared collection interfaces and the export's signature.
//
// Every engine object is a reference-counted COM-style object (platform/com): slots 0-2
// are QueryInterface, AddRef, Release, every later operation returns an HRESULT and hands
// results back through output pointers. Whatever an operation hands out (an interface
// with one reference, a BSTR, a SAFEARRAY, a VARIANT) belongs to the caller. The order of
// operations in each interface is binding on both sides of the library boundary.
#pragma once

#include <cstdint>

#include "platform/com/com.h"

namespace Umbrane {

using platform::com::MakeGuid;

struct IEnumerable : IUnknown {
    static constexpr IID kIid = MakeGuid("A4C81492-448F-45DB-A17E-C8543386A7C6");
    // A new enumerator before the first item; E_POINTER for null, E_NOTIMPL where a class
    // has none.
    virtual HRESULT GetEnumerator(IEnumVARIANT** enumerator) = 0;

  protected:
    ~IEnumerable() = default;
};

struct IReadOnlyCollection : IEnumerable {
    static constexpr IID kIid = MakeGuid("09089553-4B40-4F32-A2F0-1B5CD31B6B82");
    virtual HRESULT GetCount(int32_t* count) = 0;

  protected:
    ~IReadOnlyCollection() = default;
};

struct IReadOnlyList : IReadOnlyCollection {
    static constexpr IID kIid = MakeGuid("84191B6D-49F2-4F9E-BCAC-082A52FDCB05");
    // E_POINTER for null, E_BOUNDS outside 0..count-1. *item is cleared (VariantClear)
    // before the item is stored, so it must be initialised.
    virtual HRESULT GetItem(int32_t index, VARIANT* item) = 0;

  protected:
    ~IReadOnlyList() = default;
};

// The library's one export: creates an object of class classId and gives its interface
// interfaceId with one reference. E_POINTER for a null object pointer (tested first);
// E_NOINTERFACE for an unknown class or an interface the class does not answer for
// (*object is then left as it was); E_OUTOFMEMORY when the object cannot be made.
// Any thread, any time after the library is loaded.
using CreateInstanceFunction = HRESULT (*)(const GUID* classId, const GUID* interfaceId,
                                           void** object);

}  // namespace Umbrane
