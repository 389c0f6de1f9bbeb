#include "platform/com/safearray.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/com/variant.h"

namespace {

// Block layout: [12 unused bytes][VARTYPE as 4 bytes][SAFEARRAY][data]. The 16-byte prefix
// keeps the header and the data 16-byte aligned, as malloc returns them.
constexpr size_t kPrefix = 16;

void* BlockOf(SAFEARRAY* array) { return reinterpret_cast<char*>(array) - kPrefix; }

uint32_t* VartypeSlot(SAFEARRAY* array) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(array) - sizeof(uint32_t));
}

bool IsVector(const SAFEARRAY* array) { return array != nullptr && array->cDims == 1; }

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) {
    if (vt != VT_UI1) return nullptr;
    void* block = std::calloc(1, kPrefix + sizeof(SAFEARRAY) + size_t{count});
    if (block == nullptr) return nullptr;
    auto* array = reinterpret_cast<SAFEARRAY*>(static_cast<char*>(block) + kPrefix);
    *VartypeSlot(array) = vt;
    array->cDims = 1;
    array->fFeatures = FADF_HAVEVARTYPE;
    array->cbElements = 1;
    array->cLocks = 0;
    array->pvData = reinterpret_cast<char*>(array) + sizeof(SAFEARRAY);
    array->rgsabound[0] = {count, lowerBound};
    return array;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t cDims, const SAFEARRAYBOUND* bounds) {
    if (cDims != 1 || bounds == nullptr) return nullptr;
    return SafeArrayCreateVector(vt, bounds->lLbound, bounds->cElements);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    if (array == nullptr) return S_OK;
    if (array->cLocks != 0) return DISP_E_ARRAYISLOCKED;
    std::free(BlockOf(array));
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
    if (array == nullptr || vt == nullptr) return E_INVALIDARG;
    if ((array->fFeatures & FADF_HAVEVARTYPE) == 0) return E_INVALIDARG;
    *vt = static_cast<VARTYPE>(*VartypeSlot(array));
    return S_OK;
}

uint32_t SafeArrayGetDim(SAFEARRAY* array) { return array == nullptr ? 0 : array->cDims; }

uint32_t SafeArrayGetElemsize(SAFEARRAY* array) { return array == nullptr ? 0 : array->cbElements; }

HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dim, LONG* bound) {
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    if (dim != 1 || !IsVector(array)) return DISP_E_BADINDEX;
    *bound = array->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dim, LONG* bound) {
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    if (dim != 1 || !IsVector(array)) return DISP_E_BADINDEX;
    // As on Windows: an empty array starting at 0 has the upper bound -1.
    *bound = static_cast<LONG>(int64_t{array->rgsabound[0].lLbound} +
                               int64_t{array->rgsabound[0].cElements} - 1);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* array) {
    if (array == nullptr) return E_INVALIDARG;
    if (array->cLocks == std::numeric_limits<ULONG>::max()) return E_UNEXPECTED;
    ++array->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) {
    if (array == nullptr) return E_INVALIDARG;
    if (array->cLocks == 0) return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
    if (array == nullptr || data == nullptr) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(array);
    if (FAILED(hr)) return hr;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) { return SafeArrayUnlock(array); }

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
    if (copy == nullptr) return E_INVALIDARG;
    *copy = nullptr;
    if (array == nullptr) return S_OK;
    VARTYPE vt = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(array, &vt)) || !IsVector(array)) return E_INVALIDARG;
    SAFEARRAY* made =
        SafeArrayCreateVector(vt, array->rgsabound[0].lLbound, array->rgsabound[0].cElements);
    if (made == nullptr) return E_OUTOFMEMORY;
    std::memcpy(made->pvData, array->pvData, array->rgsabound[0].cElements);
    *copy = made;
    return S_OK;
}

namespace platform::com {

UniqueSafeArray MakeByteArray(std::span<const uint8_t> bytes) {
    if (bytes.size() > std::numeric_limits<ULONG>::max()) throw std::bad_alloc();
    UniqueSafeArray array(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size())));
    if (!array) throw std::bad_alloc();
    if (!bytes.empty()) std::memcpy(array->pvData, bytes.data(), bytes.size());
    return array;
}

std::span<const uint8_t> ByteArrayView(const SAFEARRAY* array) noexcept {
    if (!IsVector(array) || array->cbElements != 1) return {};
    return {static_cast<const uint8_t*>(array->pvData), array->rgsabound[0].cElements};
}

}  // namespace platform::com
