#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);
constexpr size_t kTerminator = sizeof(OLECHAR);

uint32_t* PrefixOf(BSTR text) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - kPrefix);
}

// Room for the prefix, the bytes and the terminator; the text starts 4 bytes into a
// malloc block, which keeps it char16_t-aligned.
BSTR Allocate(uint32_t bytes) {
    void* block = std::malloc(kPrefix + size_t{bytes} + kTerminator);
    if (block == nullptr) return nullptr;
    std::memcpy(block, &bytes, kPrefix);
    char* text = static_cast<char*>(block) + kPrefix;
    std::memset(text + bytes, 0, kTerminator);
    return reinterpret_cast<BSTR>(text);
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    return SysAllocStringLen(text, static_cast<uint32_t>(std::u16string_view(text).size()));
}

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
    if (length > std::numeric_limits<uint32_t>::max() / sizeof(OLECHAR)) return nullptr;
    return SysAllocStringByteLen(reinterpret_cast<const char*>(text),
                                 static_cast<uint32_t>(length * sizeof(OLECHAR)));
}

BSTR SysAllocStringByteLen(const char* source, uint32_t bytes) {
    BSTR text = Allocate(bytes);
    if (text == nullptr) return nullptr;
    char* data = reinterpret_cast<char*>(text);
    if (source != nullptr) {
        std::memcpy(data, source, bytes);
    } else {
        std::memset(data, 0, bytes);
    }
    return text;
}

void SysFreeString(BSTR text) {
    if (text != nullptr) std::free(PrefixOf(text));
}

uint32_t SysStringByteLen(BSTR text) {
    if (text == nullptr) return 0;
    uint32_t bytes;
    std::memcpy(&bytes, PrefixOf(text), kPrefix);
    return bytes;
}

uint32_t SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

namespace platform::com {

UniqueBstr MakeBstr(std::u16string_view text) {
    if (text.size() > std::numeric_limits<uint32_t>::max() / sizeof(OLECHAR)) {
        throw std::bad_alloc();
    }
    BSTR made = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
    if (made == nullptr) throw std::bad_alloc();
    return UniqueBstr(made);
}

std::u16string_view BstrView(BSTR text) noexcept {
    if (text == nullptr) return {};
    return {text, SysStringLen(text)};
}

}  // namespace platform::com
