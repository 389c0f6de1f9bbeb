#include "gui/pages/string_util.h"

#include <limits>

namespace Kestrin::StringUtil {

namespace {

bool IsBlank(char16_t c) {
    return (c >= 9 && c <= 13) || c == 32 || c == 133 || c == 160;
}

}  // namespace

bool TryParseInt32(QStringView text, int32_t& value) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && IsBlank(text[i].unicode())) ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Accumulated as a negative number so that the int32 minimum fits too.
    int64_t magnitude = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    while (i < n && text[i] >= u'0' && text[i] <= u'9') {
        magnitude = magnitude * 10 + (text[i].unicode() - u'0');
        if (magnitude > kLimit) return false;
        ++i;
    }
    while (i < n && IsBlank(text[i].unicode())) ++i;
    if (i != n) return false;
    if (!negative && magnitude == kLimit) return false;
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

}  // namespace Kestrin::StringUtil

namespace Velnor::Gui {

std::optional<int32_t> ParsePositiveInterval(QStringView text) {
    int32_t value = 0;
    if (!Kestrin::StringUtil::TryParseInt32(text, value) || value < 1) return std::nullopt;
    return value;
}

}  // namespace Velnor::Gui
