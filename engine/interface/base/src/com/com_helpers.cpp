#include "velnor/com/com_helpers.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "velnor/exceptions.h"

namespace Velnor::Com {

namespace {

void ThrowIfFailed(HRESULT hr) {
    if (FAILED(hr)) throw ComException(hr);
}

template <typename T>
HRESULT Order(T a, T b) {
    return a < b ? VARCMP_LT : a == b ? VARCMP_EQ : VARCMP_GT;
}

}  // namespace

void ToBstr(std::u16string_view text, BSTR* out) {
    if (text.empty()) {
        *out = nullptr;
        return;
    }
    const std::u16string terminated(text);
    BSTR made = SysAllocString(terminated.c_str());
    if (made == nullptr) throw std::bad_alloc();
    *out = made;
}

void FreeBstr(BSTR text) { SysFreeString(text); }

HRESULT CopyBstr(BSTR source, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    if (source == nullptr) {
        *out = nullptr;
        return S_OK;
    }
    BSTR copy =
        SysAllocStringByteLen(reinterpret_cast<const char*>(source), SysStringByteLen(source));
    if (copy == nullptr) return E_OUTOFMEMORY;
    *out = copy;
    return S_OK;
}

ComVariant::~ComVariant() { VariantClear(&value_); }

ComVariant::ComVariant(const ComVariant& other) : ComVariant() { CopyFrom(other.value_); }

ComVariant& ComVariant::operator=(const ComVariant& other) {
    if (this != &other) CopyFrom(other.value_);
    return *this;
}

void ComVariant::Clear() { ThrowIfFailed(VariantClear(&value_)); }

void ComVariant::CopyFrom(const VARIANT& source) {
    const HRESULT hr = VariantCopy(&value_, &source);
    if (FAILED(hr)) {
        VariantClear(&value_);
        value_.vt = VT_ERROR;
        value_.scode = hr;
        throw ComException(hr);
    }
}

HRESULT ComVariant::Detach(VARIANT* out) noexcept {
    if (out == nullptr) return E_POINTER;
    const HRESULT hr = VariantClear(out);
    if (FAILED(hr)) return hr;
    std::memcpy(static_cast<void*>(out), &value_, sizeof(VARIANT));
    value_.vt = VT_EMPTY;
    return S_OK;
}

HRESULT ComVariant::Compare(const VARIANT& left, const VARIANT& right) {
    switch (left.vt) {
        case VT_I1:
            return Order(left.cVal, right.cVal);
        case VT_UI2:
            return Order(left.uiVal, right.uiVal);
        case VT_UI4:
            return Order(left.ulVal, right.ulVal);
        case VT_UI8:
            return Order(left.ullVal, right.ullVal);
        default:
            return VarCmp(&left, &right, 0x400, 0);
    }
}

LONG SafeArray::GetLowerBound(SAFEARRAY* array) {
    LONG bound = 0;
    ThrowIfFailed(SafeArrayGetLBound(array, 1, &bound));
    return bound;
}

LONG SafeArray::GetUpperBound(SAFEARRAY* array) {
    LONG bound = 0;
    ThrowIfFailed(SafeArrayGetUBound(array, 1, &bound));
    return bound;
}

std::vector<uint8_t> SafeArray::ToBytes(SAFEARRAY* array) {
    if (array == nullptr) throw ComException(E_INVALIDARG);
    if (SafeArrayGetElemsize(array) != 1) {
        throw std::invalid_argument(
            "SAFEARRAY's element size does not match with 'T' type argument size");
    }
    const LONG lower = GetLowerBound(array);
    const LONG upper = GetUpperBound(array);
    void* data = nullptr;
    ThrowIfFailed(SafeArrayAccessData(array, &data));
    const size_t count = upper >= lower ? static_cast<size_t>(int64_t{upper} - lower + 1) : 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> result(bytes, bytes + count);
    SafeArrayUnaccessData(array);
    return result;
}

namespace detail {

ComIteratorImpl::ComIteratorImpl(IEnumVARIANT* enumerator) : enumerator_(enumerator) {
    if (!enumerator_) return;
    ThrowIfFailed(enumerator_->Reset());
    Advance();
}

void ComIteratorImpl::Advance() {
    if (!enumerator_) return;
    ComVariant item;
    if (enumerator_->Next(1, item.Put(), nullptr) != S_OK) {
        enumerator_.Reset();
        current_.Clear();
        return;
    }
    current_.CopyFrom(item.Get());
}

}  // namespace detail
}  // namespace Velnor::Com
