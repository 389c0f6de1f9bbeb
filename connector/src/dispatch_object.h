// The shared implementation of the connector's automation objects: reference counting,
// QueryInterface along the interface's base chain, and IDispatch over a table of members
// compiled into each class (there is no type library to read them from).
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velnor/connector/interfaces.h"

namespace Velnor::Connector {

// One member of an object's IDispatch side. Call gets the object, the arguments and the
// result slot (which may be null); it returns the member's HRESULT.
struct DispatchMember {
    std::u16string_view Name;
    DISPID Id;
    uint16_t Flags;  // DISPATCH_METHOD or DISPATCH_PROPERTYGET
    HRESULT (*Call)(void* self, DISPPARAMS* params, VARIANT* result);
};

// The number of live objects and server locks; DllCanUnloadNow answers from it.
std::atomic<long>& ModuleLockCount() noexcept;

namespace detail {

template <class I>
bool AnswersChain(REFIID iid) noexcept {
    if (iid == I::kIid) return true;
    if constexpr (requires { typename I::Base; }) {
        return AnswersChain<typename I::Base>(iid);
    } else {
        return iid == IUnknown::kIid;
    }
}

bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) noexcept;

}  // namespace detail

// Derived provides `static std::span<const DispatchMember> Members()`.
template <class Derived, class Interface>
class DispatchObject : public Interface {
  public:
    // A new object with one reference, or null when memory runs out.
    template <class... Args>
    static platform::com::ComPtr<Derived> Create(Args&&... args) noexcept {
        try {
            return platform::com::ComPtr<Derived>::Attach(new Derived(std::forward<Args>(args)...));
        } catch (...) {
            return {};
        }
    }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!detail::AnswersChain<Interface>(iid)) return E_NOINTERFACE;
        *object = static_cast<Interface*>(this);
        this->AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG Release() override {
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

    HRESULT GetTypeInfoCount(uint32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo** info) override {
        if (info != nullptr) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, OLECHAR** names, uint32_t count, LCID, DISPID* ids) override {
        if (names == nullptr || ids == nullptr) return E_POINTER;
        HRESULT result = S_OK;
        for (uint32_t i = 0; i < count; ++i) {
            ids[i] = DISPID_UNKNOWN;
            // Only the member name (the first) is looked up; parameter names are not known.
            if (i > 0) {
                result = DISP_E_UNKNOWNNAME;
                continue;
            }
            for (const DispatchMember& member : Derived::Members()) {
                if (names[i] != nullptr &&
                    detail::EqualsIgnoreAsciiCase(member.Name, platform::com::BstrView(names[i]))) {
                    ids[i] = member.Id;
                    break;
                }
            }
            if (ids[i] == DISPID_UNKNOWN) result = DISP_E_UNKNOWNNAME;
        }
        return result;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO*, uint32_t*) override {
        for (const DispatchMember& member : Derived::Members()) {
            if (member.Id != id) continue;
            if ((member.Flags & flags) == 0) return DISP_E_MEMBERNOTFOUND;
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            if (params == nullptr) params = &none;
            if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
            if (result != nullptr) VariantInit(result);
            try {
                return member.Call(static_cast<Derived*>(this), params, result);
            } catch (...) {
                return E_FAIL;  // nothing crosses the interface
            }
        }
        return DISP_E_MEMBERNOTFOUND;
    }

    // Takes a reference unless the object is already on its way out (count 0): for
    // registries that hold plain pointers and hand them to other threads.
    bool TryAddRef() noexcept {
        ULONG current = refs_.load();
        while (current != 0) {
            if (refs_.compare_exchange_weak(current, current + 1)) return true;
        }
        return false;
    }

  protected:
    DispatchObject() noexcept { ModuleLockCount().fetch_add(1); }
    virtual ~DispatchObject() { ModuleLockCount().fetch_sub(1); }

  private:
    std::atomic<ULONG> refs_{1};
};

// ---- Values into VARIANTs ---------------------------------------------------------------

inline void ToVariant(int64_t value, VARIANT& v) {
    v.vt = VT_I8;
    v.llVal = value;
}
template <class E>
    requires(std::is_enum_v<E> || std::is_same_v<E, LONG>)
void ToVariant(E value, VARIANT& v) {
    v.vt = VT_I4;
    v.lVal = static_cast<LONG>(value);
}
inline void ToVariant(BSTR value, VARIANT& v) {
    v.vt = VT_BSTR;
    v.bstrVal = value;
}
inline void ToVariant(SAFEARRAY* value, VARIANT& v) {
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = value;
}
template <class I>
    requires std::is_base_of_v<IUnknown, I>
void ToVariant(I* value, VARIANT& v) {
    if constexpr (std::is_base_of_v<IDispatch, I>) {
        v.vt = VT_DISPATCH;
        v.pdispVal = value;
    } else {
        v.vt = VT_UNKNOWN;
        v.punkVal = value;
    }
}

template <class C, class V>
V GetterValueType(HRESULT (C::*)(V*));

// The DispatchMember call of a property getter: its value goes into the result VARIANT,
// which then owns it (dropped when the caller gave no result slot).
template <class Derived, auto Getter>
HRESULT CallGetter(void* self, DISPPARAMS* params, VARIANT* result) {
    if (params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
    decltype(GetterValueType(Getter)) value{};
    HRESULT hr = (static_cast<Derived*>(self)->*Getter)(&value);
    if (FAILED(hr)) return hr;
    VARIANT slot;
    VariantInit(&slot);
    ToVariant(value, slot);
    if (result != nullptr) {
        *result = slot;
    } else {
        VariantClear(&slot);
    }
    return hr;
}

#define VELNOR_GETTER(Class, Name, Id) \
    DispatchMember { u## #Name, Id, DISPATCH_PROPERTYGET, &CallGetter<Class, &Class::get_##Name> }

// ---- Arguments out of DISPPARAMS (argument 0 is the first one) ---------------------------

// The argument as a 64-bit integer (any integer or boolean type, by value or reference).
HRESULT ArgumentInteger(const DISPPARAMS* params, uint32_t index, int64_t& value);
// The argument's text (VT_BSTR by value or reference); null stays null.
HRESULT ArgumentText(const DISPPARAMS* params, uint32_t index, BSTR& value);
// The argument as a writable 64-bit slot: VT_BYREF | VT_I8; a missing or null one is null.
HRESULT ArgumentInt64Slot(const DISPPARAMS* params, uint32_t index, int64_t*& slot);
// An object argument (VT_DISPATCH or VT_UNKNOWN, possibly null).
HRESULT ArgumentObject(const DISPPARAMS* params, uint32_t index, IUnknown*& value);

}  // namespace Velnor::Connector
