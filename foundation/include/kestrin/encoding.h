// Kestrin::Encoding: UTF-16 text to and from UTF-8 and the ANSI code page.
//
// UTF-8 goes through platform::ToUtf8/FromUtf8, which are lossless both ways: lone
// surrogates and bytes that are not UTF-8 survive a round trip. The ANSI code page is
// Windows-1252 by a fixed table; a character it cannot hold becomes "?". Inputs that the
// service treats as C strings are read up to their first NUL. Functions whose result
// "keeps the terminator" return a string whose last element is that NUL (its size counts
// it); the others return the bare text.
// Pure functions; safe from any thread; they do not throw except std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace Kestrin::Encoding {

std::string ToUtf8(std::u16string_view text);           // up to the first NUL; NUL kept
std::string ToAnsi(std::u16string_view text);           // up to the first NUL; NUL kept
std::string Utf8FromWide(std::u16string_view text);     // up to the first NUL; no terminator
std::string StringToAnsi(std::u16string_view text);     // up to the first NUL; no terminator
std::u16string FromUtf8(std::string_view text);         // up to the first NUL; no terminator
std::u16string FromUtf8Trimmed(std::string_view text);  // FromUtf8, trailing NULs trimmed

// One code unit per byte, the byte read as signed 8-bit and widened: 0x00-0x7F keep their
// value, 0x80-0xFF become U+FF80-U+FFFF. No code page is involved.
std::u16string WidenBytes(std::string_view bytes);

}  // namespace Kestrin::Encoding
