// The engine's bridge between its own values (wide strings, byte vectors) and the COM-style
// types at its interfaces (BSTR, VARIANT, SAFEARRAY, IEnumVARIANT; platform/com).
// Whatever these functions hand out belongs to the caller. Failures: HRESULTs where the
// function returns one, else ComException (velnor/exceptions.h) carrying the failed call's
// HRESULT, std::bad_alloc for memory. A value is used by one thread at a time.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/enum_variant.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

namespace Velnor::Com {

// *out = a new BSTR of text up to its first NUL, or null for an empty text. Throws
// std::bad_alloc when the BSTR cannot be allocated (*out is then unchanged).
void ToBstr(std::u16string_view text, BSTR* out);
// Frees a BSTR (null is fine).
void FreeBstr(BSTR text);
// *out = an exact copy of source, embedded NULs included; null stays null. E_POINTER for a
// null out, E_OUTOFMEMORY when the copy cannot be allocated.
HRESULT CopyBstr(BSTR source, BSTR* out);

// One VARIANT, empty at first and cleared when destroyed.
class ComVariant {
  public:
    ComVariant() noexcept { VariantInit(&value_); }
    ~ComVariant();
    ComVariant(const ComVariant& other);
    ComVariant& operator=(const ComVariant& other);

    const VARIANT& Get() const noexcept { return value_; }
    VARIANT* Put() noexcept { return &value_; }

    // Frees what the value holds; a failure throws ComException of its HRESULT.
    void Clear();
    // Deep copy of source into the held value. On failure the held value becomes VT_ERROR
    // with the HRESULT as its code, and ComException of it is thrown.
    void CopyFrom(const VARIANT& source);
    // Moves the held value into *out after clearing *out (whose own value, a BSTR say, is
    // freed first); the held value becomes VT_EMPTY. E_POINTER for a null out; a failure to
    // clear *out is returned unchanged and moves nothing.
    HRESULT Detach(VARIANT* out) noexcept;

    // By the left value's type: VT_I1 as signed bytes, VT_UI2, VT_UI4 and VT_UI8 as
    // unsigned numbers, giving 0 (less), 1 (equal) or 2 (greater); any other type goes to
    // VarCmp and its result is returned as it stands.
    static HRESULT Compare(const VARIANT& left, const VARIANT& right);

  private:
    VARIANT value_;
};

namespace SafeArray {

// Bounds of dimension 1; a failure throws ComException of its HRESULT.
LONG GetLowerBound(SAFEARRAY* array);
LONG GetUpperBound(SAFEARRAY* array);
// Every element of a one-dimensional byte array, in order. Throws std::invalid_argument
// "SAFEARRAY's element size does not match with 'T' type argument size" for elements that
// are not 1 byte, ComException for a null or locked-out array.
std::vector<uint8_t> ToBytes(SAFEARRAY* array);

}  // namespace SafeArray

namespace detail {

// An input iterator over the items of an IEnumVARIANT (each a ComVariant). The end
// iterator holds no enumerator; one that ran out equals it. Reset failures at the start
// throw ComException.
class ComIteratorImpl {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = const ComVariant;
    using difference_type = std::ptrdiff_t;
    using pointer = const ComVariant*;
    using reference = const ComVariant&;

    ComIteratorImpl() = default;  // the end
    explicit ComIteratorImpl(IEnumVARIANT* enumerator);

    const ComVariant& operator*() const noexcept { return current_; }
    const ComVariant* operator->() const noexcept { return &current_; }
    ComIteratorImpl& operator++() {
        Advance();
        return *this;
    }
    friend bool operator==(const ComIteratorImpl& a, const ComIteratorImpl& b) noexcept {
        return a.enumerator_.Get() == b.enumerator_.Get();
    }

  private:
    void Advance();

    platform::com::ComPtr<IEnumVARIANT> enumerator_;
    ComVariant current_;
};

}  // namespace detail

// The items of an enumerator as a range (null gives an empty one).
struct ComRange {
    IEnumVARIANT* enumerator;
    detail::ComIteratorImpl begin() const { return detail::ComIteratorImpl(enumerator); }
    detail::ComIteratorImpl end() const { return {}; }
};

}  // namespace Velnor::Com
