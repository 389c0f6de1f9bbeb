// Kestrin::Format (wide) and Kestrin::FormatA (narrow): printf-style formatting for the
// service, with the Windows C runtime's reading of a format ("%s" is a wide string in a
// wide format, "%hs" a narrow one; see velnor/printf.h for the conversions and for how
// typed arguments are read).
//
// The longest text either produces is kMaxFormatLength characters (the largest of the
// buffers 100, 200, ... 819,200 less its terminator); a longer text gives the empty string.
// The result holds exactly the characters written, no terminator.
// Pure functions; safe from any thread; they do not throw except std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velnor/printf.h"

namespace Kestrin {

inline constexpr size_t kMaxFormatLength = 819199;

namespace detail {
std::u16string FormatWide(std::u16string_view format,
                          std::span<const Velnor::Printf::Argument> args);
std::string FormatNarrow(std::string_view format, std::span<const Velnor::Printf::Argument> args);
}  // namespace detail

template <class... Args>
std::u16string Format(std::u16string_view format, const Args&... args) {
    const Velnor::Printf::Argument list[] = {Velnor::Printf::Argument(args)..., 0};
    return detail::FormatWide(format, std::span(list, sizeof...(Args)));
}

template <class... Args>
std::string FormatA(std::string_view format, const Args&... args) {
    const Velnor::Printf::Argument list[] = {Velnor::Printf::Argument(args)..., 0};
    return detail::FormatNarrow(format, std::span(list, sizeof...(Args)));
}

// "%d" of value.
std::u16string FormatInt(int32_t value);
// Format(format, value), trailing NULs trimmed.
std::u16string FormatTrimmed(std::u16string_view format, int32_t value);

}  // namespace Kestrin
