// printf-style formatting over char16_t and char, shared by the service's Kestrin::Format
// family and the engine's texts.
//
// The conversions follow the Windows C runtime's reading of a format, which is what every
// format text of the suite was written for: in a wide format "%s" takes a wide string and
// "%hs" (or "%S") a narrow one; in a narrow format "%s" takes a narrow string and "%ls"
// (or "%S") a wide one. Supported: flags "-+ #0", width and precision (digits or "*"),
// the length modifiers h hh l ll L w j z t I I32 I64 (only h and hh change a value: they
// cut it to 16 or 8 bits), and the conversions d i u o x X c s S p f F e E g G a A %.
//
// Unlike the C runtime, arguments carry their own type, so a mismatch cannot read the
// wrong memory: an integer argument prints with its own width (an int32 -1 under "%x" is
// ffffffff, a uint32 under "%d" reads as signed 32-bit, as on the C runtime), a byte is
// zero-extended, numbers convert between integer and floating conversions, and a
// conversion whose argument is missing or is of the wrong family (a number for "%s") prints
// nothing. Narrow text reaching a wide format is read as UTF-8, wide text reaching a narrow
// format is written as UTF-8 (platform::FromUtf8 / platform::ToUtf8).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace Velnor::Printf {

// One formatting argument: a view of the caller's value. String arguments are borrowed, so
// an Argument must not outlive the call it is made for.
class Argument {
  public:
    enum class Kind : uint8_t { Signed, Unsigned, Floating, Wide, Narrow, Pointer };

    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Argument(T value)
    noexcept : bytes_(sizeof(T)) {  // NOLINT: implicit by design
        // Bytes travel zero-extended, as the runtime's callers pass them.
        if constexpr (std::is_signed_v<T> && sizeof(T) > 1) {
            kind_ = Kind::Signed;
            signed_ = value;
        } else {
            kind_ = Kind::Unsigned;
            unsigned_ = static_cast<std::make_unsigned_t<T>>(value);
        }
    }
    Argument(bool value) noexcept : kind_(Kind::Unsigned), bytes_(4), unsigned_(value) {}
    Argument(double value) noexcept : kind_(Kind::Floating), bytes_(8), floating_(value) {}
    Argument(float value) noexcept : Argument(static_cast<double>(value)) {}
    Argument(std::u16string_view text) noexcept : kind_(Kind::Wide), wide_(text) {}
    Argument(const std::u16string& text) noexcept : kind_(Kind::Wide), wide_(text) {}
    Argument(const char16_t* text) noexcept : kind_(Kind::Wide), wide_(Wide(text)) {}
    Argument(std::string_view text) noexcept : kind_(Kind::Narrow), narrow_(text) {}
    Argument(const std::string& text) noexcept : kind_(Kind::Narrow), narrow_(text) {}
    Argument(const char* text) noexcept : kind_(Kind::Narrow), narrow_(Narrow(text)) {}
    Argument(const void* pointer) noexcept
        : kind_(Kind::Pointer),
          bytes_(sizeof(void*)),
          unsigned_(reinterpret_cast<uintptr_t>(pointer)) {}

    Kind kind() const noexcept { return kind_; }
    int bytes() const noexcept { return bytes_; }
    int64_t AsSigned() const noexcept;     // the value as a signed number of its own width
    uint64_t AsUnsigned() const noexcept;  // the value's bits as an unsigned number of its width
    double AsDouble() const noexcept;
    std::u16string_view wide() const noexcept { return wide_; }
    std::string_view narrow() const noexcept { return narrow_; }

  private:
    static std::u16string_view Wide(const char16_t* t) noexcept {
        return t ? std::u16string_view(t) : std::u16string_view(u"(null)");
    }
    static std::string_view Narrow(const char* t) noexcept {
        return t ? std::string_view(t) : std::string_view("(null)");
    }

    Kind kind_;
    int bytes_ = 0;
    union {
        int64_t signed_;
        uint64_t unsigned_;
        double floating_;
    };
    std::u16string_view wide_;
    std::string_view narrow_;
};

// Appends the formatted text to out. Returns false, with out holding an unspecified prefix,
// as soon as the text would grow beyond maxLength characters; true otherwise.
bool FormatTo(std::u16string& out, std::u16string_view format, std::span<const Argument> args,
              size_t maxLength);
bool FormatTo(std::string& out, std::string_view format, std::span<const Argument> args,
              size_t maxLength);

}  // namespace Velnor::Printf
