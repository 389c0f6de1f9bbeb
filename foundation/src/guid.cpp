#include "kestrin/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace Kestrin::Guid {
namespace {

void FillRandom(void* buffer, size_t size) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = getrandom(bytes, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

GUID NewGuid() {
    GUID guid;
    FillRandom(&guid, sizeof guid);
    // Version 4 in the top nibble of Data3 (shown first in the third group), RFC 4122
    // variant in the top bits of the first Data4 byte.
    guid.Data3 = static_cast<uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
    guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
    return guid;
}

std::u16string NewGuidString() { return ToString(NewGuid()); }

std::u16string ToString(const GUID& guid) { return platform::com::GuidText<char16_t>(guid); }

std::u16string ToTrimmedString(const GUID& guid) { return ToString(guid); }

bool TryParse(std::u16string_view text, GUID& guid) { return platform::com::ParseGuid(text, guid); }

bool Equals(const GUID& a, const GUID& b) { return a == b; }

}  // namespace Kestrin::Guid
