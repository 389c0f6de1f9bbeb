#include "timer_days.h"

#include <limits>

namespace Velnor::Database {

namespace detail {

std::u16string JoinDays(const std::vector<std::int32_t>& days) {
    std::u16string text;
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (i > 0) text += u',';
        for (char c : std::to_string(days[i])) text += static_cast<char16_t>(c);
    }
    return text;
}

namespace {

bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

bool ParsePiece(std::u16string_view piece, std::int32_t& value) {
    std::size_t i = 0;
    while (i < piece.size() && IsSpace(piece[i])) ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == u'+' || piece[i] == u'-')) negative = piece[i++] == u'-';
    std::int64_t magnitude = 0;
    std::size_t digits = 0;
    for (; i < piece.size() && piece[i] >= u'0' && piece[i] <= u'9'; ++i, ++digits) {
        magnitude = magnitude * 10 + (piece[i] - u'0');
        if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return false;
    }
    if (digits == 0) return false;
    std::int64_t signed_value = negative ? -magnitude : magnitude;
    if (signed_value > std::numeric_limits<std::int32_t>::max()) return false;
    value = static_cast<std::int32_t>(signed_value);
    return true;
}

}  // namespace

std::vector<std::int32_t> ParseDays(std::u16string_view text) {
    std::vector<std::int32_t> days;
    if (text.empty()) return days;
    for (;;) {
        std::size_t comma = text.find(u',');
        std::int32_t value = 0;
        if (ParsePiece(text.substr(0, comma), value)) days.push_back(value);
        if (comma == std::u16string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return days;
}

}  // namespace detail

}  // namespace Velnor::Database
