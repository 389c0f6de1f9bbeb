#include "dispatch_object.h"

namespace Velnor::Connector {

std::atomic<long>& ModuleLockCount() noexcept {
    static std::atomic<long> count{0};
    return count;
}

namespace detail {

bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace detail

namespace {

// Arguments come last first, as on Windows.
const VARIANT* Argument(const DISPPARAMS* params, uint32_t index) {
    if (params == nullptr || index >= params->cArgs || params->rgvarg == nullptr) return nullptr;
    return &params->rgvarg[params->cArgs - 1 - index];
}

}  // namespace

HRESULT ArgumentInteger(const DISPPARAMS* params, uint32_t index, int64_t& value) {
    const VARIANT* v = Argument(params, index);
    if (v == nullptr) return DISP_E_PARAMNOTFOUND;
    const bool byRef = (v->vt & VT_BYREF) != 0;
    if (byRef && v->byref == nullptr) return DISP_E_TYPEMISMATCH;
    const void* p = byRef ? v->byref : static_cast<const void*>(&v->llVal);
    switch (v->vt & VT_TYPEMASK) {
        case VT_I1: value = *static_cast<const int8_t*>(p); return S_OK;
        case VT_UI1: value = *static_cast<const uint8_t*>(p); return S_OK;
        case VT_I2: value = *static_cast<const int16_t*>(p); return S_OK;
        case VT_UI2: value = *static_cast<const uint16_t*>(p); return S_OK;
        case VT_BOOL: value = *static_cast<const int16_t*>(p) != 0 ? 1 : 0; return S_OK;
        case VT_I4:
        case VT_INT: value = *static_cast<const int32_t*>(p); return S_OK;
        case VT_UI4:
        case VT_UINT: value = *static_cast<const uint32_t*>(p); return S_OK;
        case VT_I8: value = *static_cast<const int64_t*>(p); return S_OK;
        default: return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ArgumentText(const DISPPARAMS* params, uint32_t index, BSTR& value) {
    const VARIANT* v = Argument(params, index);
    if (v == nullptr) return DISP_E_PARAMNOTFOUND;
    if (v->vt == VT_BSTR) {
        value = v->bstrVal;
        return S_OK;
    }
    if (v->vt == (VT_BSTR | VT_BYREF) && v->byref != nullptr) {
        value = *static_cast<BSTR*>(v->byref);
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT ArgumentInt64Slot(const DISPPARAMS* params, uint32_t index, int64_t*& slot) {
    slot = nullptr;
    const VARIANT* v = Argument(params, index);
    if (v == nullptr || v->vt == VT_EMPTY || v->vt == VT_NULL) return S_OK;
    if (v->vt != (VT_I8 | VT_BYREF)) return DISP_E_TYPEMISMATCH;
    slot = static_cast<int64_t*>(v->byref);
    return S_OK;
}

HRESULT ArgumentObject(const DISPPARAMS* params, uint32_t index, IUnknown*& value) {
    value = nullptr;
    const VARIANT* v = Argument(params, index);
    if (v == nullptr || v->vt == VT_EMPTY || v->vt == VT_NULL) return S_OK;
    if (v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) {
        value = v->punkVal;
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

}  // namespace Velnor::Connector
