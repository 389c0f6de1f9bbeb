// Text at the operating-system edge.
//
// The suite holds text as UTF-16 (std::u16string); the kernel, SQLite, syslog and JSON see
// bytes. These two functions are the only bridge, and they are lossless both ways for what
// the suite meets in practice:
//   - file names that are not valid UTF-8 map each bad byte b to the lone surrogate
//     U+DC00+b (b >= 0x80) and back, so every file can be named, logged and reopened;
//   - lone surrogates in UTF-16 text become their three-byte generalised UTF-8 form and
//     come back unchanged (U+DC80..U+DCFF excepted: those stand for raw bytes).
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view bytes);

}  // namespace platform
