// Texts and bytes across the engine's COM-style boundary: BSTR arguments read as UTF-8 up
// to their first NUL, results handed out as new BSTRs (null for an empty text) and byte
// arrays. Failures to allocate throw std::bad_alloc (AtBoundary makes it E_OUTOFMEMORY).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velnor/com/com_helpers.h"
#include "velnor/text.h"

namespace Umbrane::Impl {

inline std::string Utf8In(BSTR text) { return Velnor::Text::ToUtf8(platform::com::BstrView(text)); }

inline HRESULT Utf8Out(std::string_view text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    Velnor::Com::ToBstr(Velnor::Text::FromUtf8(text), out);
    return S_OK;
}

inline HRESULT BytesOut(const std::vector<uint8_t>& bytes, SAFEARRAY** out) {
    if (out == nullptr) return E_POINTER;
    *out = platform::com::MakeByteArray(bytes).release();
    return S_OK;
}

// A VARIANT of type VT_UNKNOWN holding one new reference of object.
inline void PutUnknown(IUnknown* object, VARIANT* out) {
    out->vt = VT_UNKNOWN;
    out->punkVal = object;
    object->AddRef();
}

}  // namespace Umbrane::Impl
