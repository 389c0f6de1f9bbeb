#include "library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/com/variant.h"

namespace SevenZip {

namespace {

Bstr OwnAllocStringLen(const char32_t* text, uint32_t length) {
    if (length > (UINT32_MAX - 8) / sizeof(char32_t)) return nullptr;
    auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + (length + 1) * 4));
    if (block == nullptr) return nullptr;
    block[0] = length * 4;
    auto* chars = reinterpret_cast<char32_t*>(block + 1);
    if (text != nullptr) {
        std::memcpy(chars, text, length * sizeof(char32_t));
    } else {
        std::memset(chars, 0, length * sizeof(char32_t));
    }
    chars[length] = 0;
    return chars;
}

void OwnFreeString(Bstr text) {
    if (text != nullptr) std::free(reinterpret_cast<uint32_t*>(text) - 1);
}

std::u32string ToUtf32(std::u16string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);  // a lone surrogate keeps its value, so names round-trip
    }
    return out;
}

}  // namespace

const Library* Library::Load(const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<Library>> loaded;
    std::lock_guard guard(lock);
    if (auto it = loaded.find(path); it != loaded.end()) return it->second.get();
    if (path.empty() || path[0] != '/') return nullptr;  // only an absolute path is loaded
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto create = reinterpret_cast<CreateObjectFunc>(dlsym(handle, "CreateObject"));
    if (create == nullptr) {
        dlclose(handle);
        return nullptr;
    }
    auto alloc =
        reinterpret_cast<Bstr (*)(const char32_t*, uint32_t)>(dlsym(handle, "SysAllocStringLen"));
    auto free = reinterpret_cast<void (*)(Bstr)>(dlsym(handle, "SysFreeString"));
    if (alloc == nullptr || free == nullptr) {
        alloc = OwnAllocStringLen;
        free = OwnFreeString;
    }
    auto& slot = loaded[path];
    slot = std::make_unique<Library>(create, alloc, free);
    return slot.get();
}

Bstr Library::AllocBstr(std::u16string_view text) const {
    std::u32string wide = ToUtf32(text);
    if (wide.size() > (UINT32_MAX - 8) / sizeof(char32_t)) return nullptr;
    return sysAllocStringLen_(wide.data(), static_cast<uint32_t>(wide.size()));
}

void Library::FreeBstr(Bstr text) const {
    if (text != nullptr) sysFreeString_(text);
}

void Library::Clear(PropVariant& value) const {
    if (value.vt == VT_BSTR) FreeBstr(value.bstrVal);
    value.vt = VT_EMPTY;
    value.uhVal = 0;
}

std::u16string Library::FromBstr(const char32_t* text) {
    std::u16string out;
    if (text == nullptr) return out;
    // The length prefix counts bytes; embedded NULs are not expected in names.
    uint32_t bytes = reinterpret_cast<const uint32_t*>(text)[-1];
    size_t length = bytes / sizeof(char32_t);
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t c = text[i];
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else if (c > 0x10FFFF) {
            out.push_back(u'\uFFFD');
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

}  // namespace SevenZip
