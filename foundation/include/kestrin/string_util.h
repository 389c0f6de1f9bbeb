// Kestrin::StringUtil: the service's small text toolkit: trimming, C-locale case, comparison,
// splitting, joining, decimal and hexadecimal conversions.
//
// Wide strings are UTF-16 (std::u16string); narrow strings are bytes. Case mapping here is
// the C locale's: only A-Z and a-z change (culture-aware upper-casing is
// Kestrin::Globalization). Every splitter keeps empty pieces and always ends with the text
// after the last separator, so "" gives one empty piece and "a,,b," gives a, "", b, "".
// Pure functions, no locks, safe from any thread; none throws except std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrin::StringUtil {

// Removes every NUL at the end of text (a string of NULs becomes empty).
void TrimTrailingNulls(std::u16string& text);
// The NUL-terminated text as a string; null gives an empty string.
std::u16string FromNullTerminated(const char16_t* text);

std::u16string ToUpper(std::u16string_view text);  // A-Z only
std::u16string ToLower(std::u16string_view text);  // a-z only, then trailing NULs trimmed
std::string ToLowerA(std::string_view text);       // a-z only

// -1, 0 or 1 after ToUpper of both; code units compare unsigned; a proper prefix is less.
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b);
// Exact, code unit for code unit; an empty suffix always matches.
bool EndsWith(std::u16string_view text, std::u16string_view suffix);

// True when suffix ends text once both are lower-cased (A-Z only) and trimmed of trailing
// NULs, as ToLower does.
bool EndsWithIgnoreCase(std::u16string_view text, std::u16string_view suffix);

// The first element of [first, last) for which EndsWithIgnoreCase(text, element) holds;
// last when none does. Elements must convert to std::u16string_view.
template <class It>
It FindEndsWith(It first, It last, std::u16string_view text) {
    for (; first != last; ++first)
        if (EndsWithIgnoreCase(text, std::u16string_view(*first))) return first;
    return last;
}
template <class Range>
auto FindEndsWith(const Range& range, std::u16string_view text) {
    return FindEndsWith(std::begin(range), std::end(range), text);
}

std::vector<std::u16string> Split(std::u16string_view text, char16_t separator);
void SplitInto(std::u16string_view text, char16_t separator, std::vector<std::u16string>& out);
std::vector<std::string> SplitByComma(std::string_view text);
void SplitByCommaInto(std::string_view text, std::vector<std::string>& out);
std::vector<std::string> SplitByDot(std::string_view text);
void SplitByDotInto(std::string_view text, std::vector<std::string>& out);

// The elements with separator between neighbours; an empty range gives "".
template <class Range>
std::string Join(const Range& range, std::string_view separator) {
    std::string out;
    bool first = true;
    for (const auto& item : range) {
        if (!first) out += separator;
        out += std::string_view(item);
        first = false;
    }
    return out;
}

// text without its leading and trailing bytes for which drop(byte) holds.
template <class Predicate>
std::string TrimIf(std::string_view text, Predicate drop) {
    size_t begin = 0, end = text.size();
    while (begin < end && drop(text[begin])) ++begin;
    while (end > begin && drop(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// A copy without TAB, LF and CR.
std::string RemoveLineBreaks(std::string_view text);

// Unsigned decimal with optional white space around it (bytes 9-13, 32, 133, 160). White
// space alone reads as 0. False, value untouched, for the empty text, any other byte, and a
// number that does not fit 32 bits.
bool TryParseUInt32(std::string_view text, uint32_t& value);

// Two upper-case digits per byte, high nibble first.
std::u16string ToHexUpper(const uint8_t* bytes, size_t count);
std::u16string ToHexUpper(const std::vector<uint8_t>& bytes);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int HexValue(char c);

// Pairs of hexadecimal digits (either case) to bytes. True and bytes replaced, or false
// (odd length, a non-digit) and bytes untouched. "" succeeds with no bytes.
bool FromHex(std::string_view text, std::vector<uint8_t>& bytes);

}  // namespace Kestrin::StringUtil
