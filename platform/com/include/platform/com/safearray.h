// SAFEARRAY: the self-describing array that COM-style interfaces hand byte results in.
//
// Only what the suite passes is supported: one dimension of VT_UI1 (bytes). The header
// has its Windows x64 layout (32 bytes) and the element type sits in the 4 bytes before
// it, as Windows keeps it for arrays made with FADF_HAVEVARTYPE. Header and data live in
// one malloc block, so an array made in one library can be destroyed by another.
//
// Functions are thread-safe for different arrays; one array is used by one thread at a
// time. Failures are HRESULTs as on Windows: E_INVALIDARG for a null array or output,
// DISP_E_BADINDEX for a dimension other than 1, DISP_E_ARRAYISLOCKED for destroying an
// array whose data is still accessed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/com/hresult.h"
#include "platform/com/types.h"

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};
static_assert(sizeof(SAFEARRAY) == 32 && offsetof(SAFEARRAY, pvData) == 16 &&
              offsetof(SAFEARRAY, rgsabound) == 24);

inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;

// A new one-dimensional array of `count` zeroed elements; null unless vt is VT_UI1 and
// memory suffices.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count);
// As SafeArrayCreateVector for cDims == 1; null for any other dimension count.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t cDims, const SAFEARRAYBOUND* bounds);
// Frees the array; null is S_OK.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
uint32_t SafeArrayGetDim(SAFEARRAY* array);
uint32_t SafeArrayGetElemsize(SAFEARRAY* array);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dim, LONG* bound);
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);
// Locks the array and gives its data; pair with SafeArrayUnaccessData.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// A new array with the same bounds and a copy of the data (*copy = null for a null array).
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);

namespace platform::com {

struct SafeArrayDeleter {
    void operator()(SAFEARRAY* array) const noexcept { SafeArrayDestroy(array); }
};
// Owns one SAFEARRAY.
using UniqueSafeArray = std::unique_ptr<SAFEARRAY, SafeArrayDeleter>;

// A new VT_UI1 array with lower bound 0 holding a copy of bytes; throws std::bad_alloc
// when memory runs out or the count does not fit 32 bits.
UniqueSafeArray MakeByteArray(std::span<const uint8_t> bytes);
// The elements of a one-dimensional VT_UI1 array; empty for null or any other array.
// Valid while the array lives.
std::span<const uint8_t> ByteArrayView(const SAFEARRAY* array) noexcept;

}  // namespace platform::com
