// IUnknown and IClassFactory: the root of every COM-style interface in the suite.
//
// Interfaces are plain abstract classes whose virtual functions sit in the vtable in
// declaration order, so slot N here is slot N of the Windows interface. IUnknown has no
// virtual destructor on purpose: one would take slots of its own (two with the Itanium
// ABI) and shift every later operation. Objects are destroyed by their own Release.
//
// Each interface names its identifier as `static constexpr IID kIid`, which takes no
// room in the object; `IidOf<I>()` reads it.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/types.h"

struct IUnknown {
    static constexpr IID kIid = platform::com::MakeGuid("00000000-0000-0000-C000-000000000046");

    // E_POINTER for a null object; else *object = this object with one reference taken
    // and S_OK, or *object = null and E_NOINTERFACE.
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    // Reference counting; both return the new count, and may be called from any thread.
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    static constexpr IID kIid = platform::com::MakeGuid("00000001-0000-0000-C000-000000000046");

    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

  protected:
    ~IClassFactory() = default;
};

namespace platform::com {

template <class I>
constexpr const IID& IidOf() noexcept {
    return I::kIid;
}

}  // namespace platform::com
