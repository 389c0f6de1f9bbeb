// Text helpers of the engine and the streams: UTF-16 wide strings inside, UTF-8 (or ANSI)
// narrow texts at the edges. Every wide string these functions build has its trailing NULs removed.
// Pure functions, safe from any thread; conversions never raise on bad input.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Velnor::Text {

// Removes every NUL at the end of text (in place); NULs elsewhere stay.
void TrimTrailingNuls(std::u16string& text);

// The characters before the first NUL (all of them when there is none).
std::u16string CopyToFirstNul(std::u16string_view text);

// UTF-8 of the text up to its first NUL. Unpaired surrogates survive the round trip
// (see platform/text.h), so nothing is lost and nothing fails.
std::string ToUtf8(std::u16string_view text);
// UTF-16 of the UTF-8 text up to its first NUL; bad bytes map to U+DC80..U+DCFF.
std::u16string FromUtf8(std::string_view text);
// The text up to its first NUL in the ANSI code page (Windows-1252); "?" for what it
// cannot map.
std::string ToAnsi(std::u16string_view text);

// One wide character per byte, each byte taken as a signed 8-bit value (so bytes 0x80 and
// above become U+FF80..U+FFFF). Meant for ASCII texts.
std::u16string Widen(std::string_view text);

// Decimal digits, with a leading "-" for negative numbers.
std::string ToString(int32_t value);
std::string ToString(uint64_t value);

// printf-style narrow text. The buffer starts at 100 bytes and doubles while it stays below
// 1 MiB; a text that does not fit in the largest (819200 bytes) gives an empty result.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);

// "0"-"9" give 0-9, "A"-"F" and "a"-"f" give 10-15; anything else throws
// std::out_of_range "Invalid input string".
int ParseHexDigit(char16_t c);

// Index of the last `ch` among the `count` characters that end at `startIndex`, or -1.
// Empty text gives -1; startIndex at or past the end throws std::invalid_argument
// "startIndex argument is out of range"; count - 1 above startIndex (count 0 included)
// throws std::invalid_argument "count argument is out of range".
int32_t LastIndexOf(std::u16string_view text, char16_t ch, size_t startIndex, uint64_t count);

// The part from `start` of `length` characters, or to the end; both clamp to the text.
std::u16string Substring(std::u16string_view text, size_t start,
                         std::optional<size_t> length = std::nullopt);

}  // namespace Velnor::Text
