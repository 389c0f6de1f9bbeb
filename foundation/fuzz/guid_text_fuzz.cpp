// GUID text: whatever TryParse accepts must come back unchanged through the canonical text,
// and hexadecimal text must round-trip through its bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrin/guid.h"
#include "kestrin/string_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input as UTF-16 code units (little-endian pairs) and, separately, as ASCII-widened
    // bytes, so that short inputs reach the digit paths too.
    std::u16string units;
    for (size_t i = 0; i + 1 < size; i += 2)
        units.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    const std::u16string widened(data, data + size);

    for (const std::u16string& text : {units, widened}) {
        GUID guid{};
        if (!Kestrin::Guid::TryParse(text, guid)) continue;
        const std::u16string canonical = Kestrin::Guid::ToString(guid);
        GUID again{};
        if (canonical.size() != 36 || !Kestrin::Guid::TryParse(canonical, again) ||
            !Kestrin::Guid::Equals(guid, again))
            std::abort();
    }

    std::vector<uint8_t> bytes;
    const std::string narrow(reinterpret_cast<const char*>(data), size);
    if (Kestrin::StringUtil::FromHex(narrow, bytes)) {
        const std::u16string hex = Kestrin::StringUtil::ToHexUpper(bytes);
        if (hex.size() != narrow.size()) std::abort();
        for (size_t i = 0; i < hex.size(); ++i)
            if (hex[i] !=
                static_cast<char16_t>(std::toupper(static_cast<unsigned char>(narrow[i]))))
                std::abort();
    }
    return 0;
}
