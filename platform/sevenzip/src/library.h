// The loaded 7-Zip library: its CreateObject entry and its own BSTR allocator, so that
// every text the library frees was allocated the way it expects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sevenzip/interfaces.h"

namespace SevenZip {

class Library {
  public:
    // The library at path, loaded on first use and never unloaded; null when it cannot be
    // loaded or has no CreateObject. Thread-safe; the object lives for the process.
    static const Library* Load(const std::string& path);

    HRESULT CreateObject(const GUID& classId, const GUID& iid, void** object) const {
        return createObject_(&classId, &iid, object);
    }

    // A library BSTR of the text (UTF-16 converted to the library's 4-byte characters);
    // null when memory runs out. The receiver frees it with FreeBstr (or the library does).
    Bstr AllocBstr(std::u16string_view text) const;
    void FreeBstr(Bstr text) const;
    // Frees what a PROPVARIANT owns and leaves VT_EMPTY.
    void Clear(PropVariant& value) const;

    // Library text back to UTF-16.
    static std::u16string FromBstr(const char32_t* text);

    Library(CreateObjectFunc create, Bstr (*alloc)(const char32_t*, uint32_t), void (*free)(Bstr))
        : createObject_(create), sysAllocStringLen_(alloc), sysFreeString_(free) {}

  private:
    CreateObjectFunc createObject_;
    // The library's exported SysAllocStringLen/SysFreeString when it has them; else our own
    // form of its layout (malloc, 4-byte byte length, NUL-terminated).
    Bstr (*sysAllocStringLen_)(const char32_t*, uint32_t);
    void (*sysFreeString_)(Bstr);
};

// Owns one PropVariant filled by the library.
class PropValue {
  public:
    explicit PropValue(const Library& library) : library_(library) { value_.vt = 0; }
    ~PropValue() { library_.Clear(value_); }
    PropValue(const PropValue&) = delete;
    PropValue& operator=(const PropValue&) = delete;

    PropVariant* Put() {
        library_.Clear(value_);
        return &value_;
    }
    const PropVariant& operator*() const { return value_; }
    const PropVariant* operator->() const { return &value_; }

  private:
    const Library& library_;
    PropVariant value_{};
};

}  // namespace SevenZip
