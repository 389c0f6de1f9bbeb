#include "velnor/guid.h"

#include <stdexcept>

#include "velnor/text.h"

namespace Velnor::Guid {

namespace {

uint64_t ReadHex(std::string_view text, size_t at, size_t digits) {
    uint64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        value = (value << 4) | static_cast<uint64_t>(Text::ParseHexDigit(text[at + i]));
    }
    return value;
}

}  // namespace

GUID Parse(std::string_view text) {
    if (text.size() < 36) throw std::out_of_range("Invalid input string");
    GUID g{};
    g.Data1 = static_cast<uint32_t>(ReadHex(text, 0, 8));
    g.Data2 = static_cast<uint16_t>(ReadHex(text, 9, 4));
    g.Data3 = static_cast<uint16_t>(ReadHex(text, 14, 4));
    g.Data4[0] = static_cast<uint8_t>(ReadHex(text, 19, 2));
    g.Data4[1] = static_cast<uint8_t>(ReadHex(text, 21, 2));
    for (size_t i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<uint8_t>(ReadHex(text, 24 + 2 * i, 2));
    return g;
}

std::string ToString(const GUID& g) {
    return Text::Format("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2,
                        g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                        g.Data4[5], g.Data4[6], g.Data4[7]);
}

}  // namespace Velnor::Guid
