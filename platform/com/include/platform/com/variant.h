// VARIANT: the tagged value of COM-style interfaces, in its Windows x64 layout (24 bytes:
// the type, three reserved words, a 16-byte union).
//
// VariantClear frees what the value owns (a BSTR, a SAFEARRAY, one reference of an
// object) and leaves VT_EMPTY; VariantCopy deep-copies those. Thread contract: one
// VARIANT is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/bstr.h"
#include "platform/com/hresult.h"
#include "platform/com/safearray.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"

struct IDispatch;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0fff,
};

struct VARIANT {
    VARTYPE vt;
    USHORT wReserved1;
    USHORT wReserved2;
    USHORT wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        int16_t iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        int8_t cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        int32_t intVal;
        uint32_t uintVal;
        void* byref;
        struct {
            void* pvRecord;
            void* pRecInfo;
        } record;
    };
};
static_assert(sizeof(VARIANT) == 24 && offsetof(VARIANT, llVal) == 8);

using VARIANTARG = VARIANT;

void VariantInit(VARIANT* value);
// Frees what the value owns and sets VT_EMPTY. E_INVALIDARG for null, DISP_E_BADVARTYPE
// for a type it does not know (the value is left as it was).
HRESULT VariantClear(VARIANT* value);
// Clears dest, then copies source into it (a new BSTR or array, one more reference of an
// object). E_OUTOFMEMORY when a copy cannot be made (dest is then VT_EMPTY).
HRESULT VariantCopy(VARIANT* dest, const VARIANT* source);

// VarCmp results.
inline constexpr HRESULT VARCMP_LT = 0;
inline constexpr HRESULT VARCMP_EQ = 1;
inline constexpr HRESULT VARCMP_GT = 2;
inline constexpr HRESULT VARCMP_NULL = 3;
// Compares two values: both numeric (the integer, real and boolean types, compared by
// value) or both BSTR (code unit by code unit; flags and locale are accepted and
// ignored). VT_NULL on either side gives VARCMP_NULL; other pairs DISP_E_TYPEMISMATCH.
HRESULT VarCmp(const VARIANT* left, const VARIANT* right, uint32_t locale, ULONG flags);
