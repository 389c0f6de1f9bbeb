#include "platform/com/variant.h"

#include <cstring>
#include <optional>
#include <string_view>

void VariantInit(VARIANT* value) {
    if (value != nullptr) std::memset(value, 0, sizeof(VARIANT));
}

namespace {

bool IsKnownType(VARTYPE vt) {
    if ((vt & VT_BYREF) != 0) return true;  // a reference owns nothing
    if ((vt & VT_ARRAY) != 0) return true;
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_BOOL:
        case VT_UNKNOWN:
        case VT_DECIMAL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            return true;
        default:
            return false;
    }
}

}  // namespace

HRESULT VariantClear(VARIANT* value) {
    if (value == nullptr) return E_INVALIDARG;
    const VARTYPE vt = value->vt;
    if (!IsKnownType(vt)) return DISP_E_BADVARTYPE;
    if ((vt & VT_BYREF) == 0) {
        if ((vt & VT_ARRAY) != 0) {
            HRESULT hr = SafeArrayDestroy(value->parray);
            if (FAILED(hr)) return hr;
        } else if (vt == VT_BSTR) {
            SysFreeString(value->bstrVal);
        } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
            // IDispatch derives from IUnknown with IUnknown first, so the same slots apply.
            if (value->punkVal != nullptr) value->punkVal->Release();
        }
    }
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* source) {
    if (dest == nullptr || source == nullptr) return E_INVALIDARG;
    if (!IsKnownType(source->vt)) return DISP_E_BADVARTYPE;
    if (dest == source) return S_OK;
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) return hr;
    VARIANT copy = *source;
    const VARTYPE vt = source->vt;
    if ((vt & VT_BYREF) == 0) {
        if ((vt & VT_ARRAY) != 0) {
            hr = SafeArrayCopy(source->parray, &copy.parray);
            if (FAILED(hr)) return hr;
        } else if (vt == VT_BSTR && source->bstrVal != nullptr) {
            copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(source->bstrVal),
                                                 SysStringByteLen(source->bstrVal));
            if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
        } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && source->punkVal != nullptr) {
            source->punkVal->AddRef();
        }
    }
    *dest = copy;
    return S_OK;
}

namespace {

// long double holds every 64-bit integer and every double exactly.
std::optional<long double> AsNumber(const VARIANT& v) {
    switch (v.vt) {
        case VT_I1:
            return static_cast<long double>(v.cVal);
        case VT_UI1:
            return static_cast<long double>(v.bVal);
        case VT_I2:
            return static_cast<long double>(v.iVal);
        case VT_UI2:
            return static_cast<long double>(v.uiVal);
        case VT_I4:
        case VT_INT:
            return static_cast<long double>(v.lVal);
        case VT_UI4:
        case VT_UINT:
            return static_cast<long double>(v.ulVal);
        case VT_I8:
            return static_cast<long double>(v.llVal);
        case VT_UI8:
            return static_cast<long double>(v.ullVal);
        case VT_BOOL:
            return static_cast<long double>(v.boolVal);
        case VT_R4:
            return static_cast<long double>(v.fltVal);
        case VT_R8:
        case VT_DATE:
            return static_cast<long double>(v.dblVal);
        default:
            return std::nullopt;
    }
}

HRESULT Order(auto a, auto b) { return a < b ? VARCMP_LT : b < a ? VARCMP_GT : VARCMP_EQ; }

}  // namespace

HRESULT VarCmp(const VARIANT* left, const VARIANT* right, uint32_t, ULONG) {
    if (left == nullptr || right == nullptr) return E_INVALIDARG;
    if (left->vt == VT_NULL || right->vt == VT_NULL) return VARCMP_NULL;
    if (left->vt == VT_BSTR && right->vt == VT_BSTR) {
        return Order(platform::com::BstrView(left->bstrVal),
                     platform::com::BstrView(right->bstrVal));
    }
    auto a = AsNumber(*left);
    auto b = AsNumber(*right);
    if (!a || !b) return DISP_E_TYPEMISMATCH;
    return Order(*a, *b);
}
