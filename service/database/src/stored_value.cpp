#include "velnor/database/stored_value.h"

#include <vector>

#include "ipc/messages.h"
#include "ipc/wire.h"
#include "kestrin/string_util.h"

namespace Velnor::Database {

namespace {

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

}  // namespace

std::u16string ConvertStoredValue(std::u16string_view text, bool encode) {
    if (encode) {
        std::u16string value(text);
        Kestrin::StringUtil::TrimTrailingNulls(value);
        SerializedObject bytes = SerializeMessage(ServiceEncrptionStruct(std::move(value)));
        static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
        std::u16string hex;
        hex.reserve(bytes.Length() * 2);
        for (std::uint8_t byte : bytes.Bytes()) {
            hex += kDigits[byte >> 4];
            hex += kDigits[byte & 0xF];
        }
        return hex;
    }
    if (text.size() % 2 != 0) return {};
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = HexDigit(text[i]);
        int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    try {
        return ServiceEncrptionStruct(bytes.data(), bytes.size()).Value;
    } catch (const MessageFormatError&) {
        return {};
    }
}

}  // namespace Velnor::Database
