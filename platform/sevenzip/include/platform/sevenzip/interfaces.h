// The 7-Zip library's COM-style interfaces, as its Linux build lays them out.
//
// Declared here from the library's published identifiers and operation orders; nothing of
// the library's own headers is used. Every interface derives from platform/com's IUnknown
// (three slots, no virtual destructor), which matches the library as Debian builds it; the
// probe test names the vtable slots of a live handler so that a build that differs (some
// give IUnknown a virtual destructor, which takes two slots) shows at once.
//
// Text crosses this boundary in the library's own forms: a 4-byte wchar_t per character
// (declared here as char32_t, the same size and representation) inside BSTRs and
// PROPVARIANTs, with BSTR blocks from malloc behind a 4-byte byte length. Use the helpers
// of text.h, never platform/com's char16_t BSTR, for anything the library frees or hands
// out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"  // the VT_ type codes

namespace SevenZip {

// The library's BSTR: UTF-32 text (Linux wchar_t) behind a 4-byte byte length.
using Bstr = char32_t*;
using PROPID = uint32_t;

struct FileTime {
    uint32_t low;
    uint32_t high;
};

// PROPVARIANT: only the members the archive operations use.
struct PropVariant {
    VARTYPE vt;
    uint16_t reserved1;
    uint16_t reserved2;
    uint16_t reserved3;
    union {
        VARIANT_BOOL boolVal;
        uint8_t bVal;
        uint16_t uiVal;
        uint32_t ulVal;
        int32_t lVal;
        uint64_t uhVal;
        int64_t hVal;
        FileTime filetime;
        Bstr bstrVal;
        // Room for the 16-byte members of the Windows layout, which the library's may
        // have; the archive operations never pass arrays, so the extra room is harmless.
        uint8_t room[16];
    };
};
static_assert(sizeof(PropVariant) == 24 && offsetof(PropVariant, uhVal) == 8);

inline constexpr VARTYPE kVtFileTime = 64;  // VT_FILETIME

// Item property ids (kpid...).
enum : PROPID {
    kpidPath = 3,
    kpidIsDir = 6,
    kpidSize = 7,
    kpidAttrib = 9,
    kpidCTime = 10,
    kpidATime = 11,
    kpidMTime = 12,
    kpidEncrypted = 15,
    kpidIsAnti = 21,
    kpidMethod = 22,
    kpidPosixAttrib = 53,
    kpidSymLink = 54,
    kpidHardLink = 90,
};

// IArchiveExtractCallback::GetStream modes and SetOperationResult codes.
enum : int32_t {
    kExtractModeExtract = 0,
    kExtractModeTest = 1,
    kExtractModeSkip = 2,
};
enum : int32_t {
    kOpResultOk = 0,
    kOpResultUnsupportedMethod = 1,
    kOpResultDataError = 2,
    kOpResultCrcError = 3,
    kOpResultUnavailable = 4,
    kOpResultUnexpectedEnd = 5,
    kOpResultDataAfterEnd = 6,
    kOpResultIsNotArc = 7,
    kOpResultHeadersError = 8,
    kOpResultWrongPassword = 9,
};

// {23170F69-40C1-278A-0000-00gg00ss0000}: the library's interface ids by group and sub id.
consteval GUID InterfaceId(uint8_t group, uint8_t sub) {
    return GUID{0x23170F69, 0x40C1, 0x278A, {0, 0, 0, group, 0, sub, 0, 0}};
}
// {23170F69-40C1-278A-1000-000110xx0000}: the archive handler class of format id xx.
consteval GUID FormatClassId(uint8_t format) {
    return GUID{0x23170F69, 0x40C1, 0x278A, {0x10, 0, 0, 0x01, 0x10, format, 0, 0}};
}

struct ISequentialInStream : IUnknown {
    static constexpr IID kIid = InterfaceId(3, 0x01);
    virtual HRESULT Read(void* data, uint32_t size, uint32_t* processed) = 0;

  protected:
    ~ISequentialInStream() = default;
};

struct ISequentialOutStream : IUnknown {
    static constexpr IID kIid = InterfaceId(3, 0x02);
    virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processed) = 0;

  protected:
    ~ISequentialOutStream() = default;
};

struct IInStream : ISequentialInStream {
    static constexpr IID kIid = InterfaceId(3, 0x03);
    // origin: 0 set, 1 current, 2 end.
    virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;

  protected:
    ~IInStream() = default;
};

struct IOutStream : ISequentialOutStream {
    static constexpr IID kIid = InterfaceId(3, 0x04);
    virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;
    virtual HRESULT SetSize(uint64_t size) = 0;

  protected:
    ~IOutStream() = default;
};

struct IStreamGetSize : IUnknown {
    static constexpr IID kIid = InterfaceId(3, 0x06);
    virtual HRESULT GetSize(uint64_t* size) = 0;

  protected:
    ~IStreamGetSize() = default;
};

struct IProgress : IUnknown {
    static constexpr IID kIid = InterfaceId(0, 0x05);
    virtual HRESULT SetTotal(uint64_t total) = 0;
    virtual HRESULT SetCompleted(const uint64_t* completed) = 0;

  protected:
    ~IProgress() = default;
};

struct ICryptoGetTextPassword : IUnknown {
    static constexpr IID kIid = InterfaceId(5, 0x10);
    // The library frees *password with its own SysFreeString.
    virtual HRESULT CryptoGetTextPassword(Bstr* password) = 0;

  protected:
    ~ICryptoGetTextPassword() = default;
};

struct ICryptoGetTextPassword2 : IUnknown {
    static constexpr IID kIid = InterfaceId(5, 0x11);
    virtual HRESULT CryptoGetTextPassword2(int32_t* passwordIsDefined, Bstr* password) = 0;

  protected:
    ~ICryptoGetTextPassword2() = default;
};

struct IArchiveOpenCallback : IUnknown {
    static constexpr IID kIid = InterfaceId(6, 0x10);
    virtual HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) = 0;
    virtual HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) = 0;

  protected:
    ~IArchiveOpenCallback() = default;
};

struct IArchiveExtractCallback : IProgress {
    static constexpr IID kIid = InterfaceId(6, 0x20);
    virtual HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t mode) = 0;
    virtual HRESULT PrepareOperation(int32_t mode) = 0;
    virtual HRESULT SetOperationResult(int32_t result) = 0;

  protected:
    ~IArchiveExtractCallback() = default;
};

struct IInArchive : IUnknown {
    static constexpr IID kIid = InterfaceId(6, 0x60);
    virtual HRESULT Open(IInStream* stream, const uint64_t* maxCheckStartPosition,
                         IArchiveOpenCallback* callback) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT GetNumberOfItems(uint32_t* count) = 0;
    // The caller clears *value (text with the library's SysFreeString form).
    virtual HRESULT GetProperty(uint32_t index, PROPID id, PropVariant* value) = 0;
    // indices null and count 0xFFFFFFFF: every item.
    virtual HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode,
                            IArchiveExtractCallback* callback) = 0;
    virtual HRESULT GetArchiveProperty(PROPID id, PropVariant* value) = 0;
    virtual HRESULT GetNumberOfProperties(uint32_t* count) = 0;
    virtual HRESULT GetPropertyInfo(uint32_t index, Bstr* name, PROPID* id, VARTYPE* type) = 0;
    virtual HRESULT GetNumberOfArchiveProperties(uint32_t* count) = 0;
    virtual HRESULT GetArchivePropertyInfo(uint32_t index, Bstr* name, PROPID* id,
                                           VARTYPE* type) = 0;

  protected:
    ~IInArchive() = default;
};

struct IArchiveUpdateCallback : IProgress {
    static constexpr IID kIid = InterfaceId(6, 0x80);
    virtual HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProps,
                                      uint32_t* indexInArchive) = 0;
    // The library clears *value after use (text with its own SysFreeString).
    virtual HRESULT GetProperty(uint32_t index, PROPID id, PropVariant* value) = 0;
    virtual HRESULT GetStream(uint32_t index, ISequentialInStream** stream) = 0;
    virtual HRESULT SetOperationResult(int32_t result) = 0;

  protected:
    ~IArchiveUpdateCallback() = default;
};

struct IOutArchive : IUnknown {
    static constexpr IID kIid = InterfaceId(6, 0xA0);
    virtual HRESULT UpdateItems(ISequentialOutStream* stream, uint32_t count,
                                IArchiveUpdateCallback* callback) = 0;
    virtual HRESULT GetFileTimeType(uint32_t* type) = 0;

  protected:
    ~IOutArchive() = default;
};

// How a handler is told its method, level and threads: "x" (the level, VT_UI4), "mt" (the
// threads, VT_UI4) and the rest of the library's property names.
struct ISetProperties : IUnknown {
    static constexpr IID kIid = InterfaceId(6, 0x03);
    virtual HRESULT SetProperties(const char32_t* const* names, const PropVariant* values,
                                  uint32_t count) = 0;

  protected:
    ~ISetProperties() = default;
};

// The library's one entry point: CreateObject(class id, interface id, out object).
using CreateObjectFunc = HRESULT (*)(const GUID* classId, const GUID* iid, void** object);

}  // namespace SevenZip
