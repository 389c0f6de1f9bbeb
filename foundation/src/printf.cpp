#include "velnor/printf.h"

#include <cstdio>

#include "platform/text.h"

namespace Velnor::Printf {

int64_t Argument::AsSigned() const noexcept {
    switch (kind_) {
        case Kind::Signed:
        case Kind::Unsigned:
        case Kind::Pointer: {
            const uint64_t bits =
                kind_ == Kind::Signed ? static_cast<uint64_t>(signed_) : unsigned_;
            switch (bytes_) {
                case 1:
                    return static_cast<int8_t>(bits);
                case 2:
                    return static_cast<int16_t>(bits);
                case 4:
                    return static_cast<int32_t>(bits);
                default:
                    return static_cast<int64_t>(bits);
            }
        }
        case Kind::Floating:
            return static_cast<int64_t>(floating_);
        default:
            return 0;
    }
}

uint64_t Argument::AsUnsigned() const noexcept {
    switch (kind_) {
        case Kind::Signed:
        case Kind::Unsigned:
        case Kind::Pointer: {
            const uint64_t bits =
                kind_ == Kind::Signed ? static_cast<uint64_t>(signed_) : unsigned_;
            return bytes_ >= 8 ? bits : bits & ((uint64_t{1} << (8 * bytes_)) - 1);
        }
        case Kind::Floating:
            return static_cast<uint64_t>(static_cast<int64_t>(floating_));
        default:
            return 0;
    }
}

double Argument::AsDouble() const noexcept {
    switch (kind_) {
        case Kind::Floating:
            return floating_;
        case Kind::Signed:
            return static_cast<double>(signed_);
        case Kind::Unsigned:
        case Kind::Pointer:
            return static_cast<double>(unsigned_);
        default:
            return 0.0;
    }
}

namespace {

struct Spec {
    bool left = false, plus = false, space = false, alternate = false, zero = false;
    int width = 0;
    int precision = -1;  // -1: none given
    int cut = 0;         // 1 or 2 bytes for hh / h, 0 for the argument's own width
};

template <class CharT>
class Writer {
  public:
    Writer(std::basic_string<CharT>& out, size_t max) : out_(out), max_(max) {}

    bool ok() const { return ok_; }

    void Put(CharT c, size_t count = 1) {
        if (!Room(count)) return;
        out_.append(count, c);
    }
    void Put(std::basic_string_view<CharT> text) {
        if (!Room(text.size())) return;
        out_.append(text);
    }
    // ASCII text made by the number formatting below.
    void PutAscii(std::string_view text) {
        if (!Room(text.size())) return;
        for (char c : text) out_.push_back(static_cast<CharT>(c));
    }

    // Pads body (already converted to CharT) to the field width.
    void Field(const Spec& s, std::basic_string_view<CharT> body) {
        const size_t pad = s.width > 0 && static_cast<size_t>(s.width) > body.size()
                               ? static_cast<size_t>(s.width) - body.size()
                               : 0;
        if (!s.left) Put(CharT(' '), pad);
        Put(body);
        if (s.left) Put(CharT(' '), pad);
    }

  private:
    bool Room(size_t count) {
        if (!ok_ || out_.size() + count > max_) {
            ok_ = false;
            return false;
        }
        return true;
    }

    std::basic_string<CharT>& out_;
    size_t max_;
    bool ok_ = true;
};

// Integer conversions, built in ASCII: sign or prefix, precision zeros, width.
std::string FormatInteger(const Spec& s, char conv, const Argument& arg) {
    bool negative = false;
    uint64_t magnitude;
    if (conv == 'd' || conv == 'i') {
        int64_t v = arg.AsSigned();
        if (s.cut == 1) v = static_cast<int8_t>(v);
        if (s.cut == 2) v = static_cast<int16_t>(v);
        negative = v < 0;
        magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    } else {
        magnitude = arg.AsUnsigned();
        if (s.cut == 1) magnitude &= 0xFF;
        if (s.cut == 2) magnitude &= 0xFFFF;
    }

    const unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10;
    const char* digitSet = (conv == 'X' || conv == 'p') ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string digits;
    for (uint64_t m = magnitude; m != 0; m /= base)
        digits.insert(digits.begin(), digitSet[m % base]);

    int precision = s.precision;
    if (conv == 'p') precision = 2 * arg.bytes();
    if (precision < 0) precision = 1;
    if (digits.size() < static_cast<size_t>(precision))
        digits.insert(0, precision - digits.size(), '0');

    std::string prefix;
    if (conv == 'd' || conv == 'i') {
        if (negative)
            prefix = "-";
        else if (s.plus)
            prefix = "+";
        else if (s.space)
            prefix = " ";
    } else if (s.alternate && magnitude != 0) {
        if (conv == 'x') prefix = "0x";
        if (conv == 'X') prefix = "0X";
        if (conv == 'o' && digits.front() != '0') prefix = "0";
    }

    const size_t length = prefix.size() + digits.size();
    if (s.zero && !s.left && s.precision < 0 && s.width > 0 &&
        static_cast<size_t>(s.width) > length)
        digits.insert(0, s.width - length, '0');
    return prefix + digits;
}

std::string FormatFloating(const Spec& s, char conv, double value) {
    std::string spec = "%";
    if (s.left) spec += '-';
    if (s.plus) spec += '+';
    if (s.space) spec += ' ';
    if (s.alternate) spec += '#';
    if (s.zero) spec += '0';
    spec += "*.*";
    spec += conv;
    const int precision = s.precision < 0 ? 6 : s.precision;
    const int needed = std::snprintf(nullptr, 0, spec.c_str(), s.width, precision, value);
    if (needed <= 0) return {};
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(text.data(), text.size(), spec.c_str(), s.width, precision, value);
    text.pop_back();
    return text;
}

template <class CharT>
std::basic_string<CharT> Convert(std::u16string_view wide, std::string_view narrow, bool isWide) {
    if constexpr (std::is_same_v<CharT, char16_t>) {
        return isWide ? std::u16string(wide) : platform::FromUtf8(narrow);
    } else {
        return isWide ? platform::ToUtf8(wide) : std::string(narrow);
    }
}

template <class CharT>
bool FormatImpl(std::basic_string<CharT>& out, std::basic_string_view<CharT> format,
                std::span<const Argument> args, size_t maxLength) {
    Writer<CharT> w(out, maxLength);
    size_t next = 0;  // next argument
    const Argument* none = nullptr;
    auto take = [&]() -> const Argument* { return next < args.size() ? &args[next++] : none; };
    // The next argument when it is a number; a string there is used up and prints nothing.
    auto takeNumber = [&]() -> const Argument* {
        const Argument* a = take();
        const bool text =
            a && (a->kind() == Argument::Kind::Wide || a->kind() == Argument::Kind::Narrow);
        return text ? none : a;
    };

    size_t i = 0;
    const size_t n = format.size();
    while (i < n && w.ok()) {
        const CharT c = format[i];
        if (c != CharT('%')) {
            size_t j = format.find(CharT('%'), i);
            if (j == std::basic_string_view<CharT>::npos) j = n;
            w.Put(format.substr(i, j - i));
            i = j;
            continue;
        }
        const size_t start = i++;
        Spec s;
        for (; i < n; ++i) {
            const CharT f = format[i];
            if (f == CharT('-'))
                s.left = true;
            else if (f == CharT('+'))
                s.plus = true;
            else if (f == CharT(' '))
                s.space = true;
            else if (f == CharT('#'))
                s.alternate = true;
            else if (f == CharT('0'))
                s.zero = true;
            else
                break;
        }
        auto number = [&](int& target) {
            if (i < n && format[i] == CharT('*')) {
                ++i;
                const Argument* a = take();
                target = a ? static_cast<int>(a->AsSigned()) : 0;
                return;
            }
            int64_t v = 0;
            while (i < n && format[i] >= CharT('0') && format[i] <= CharT('9')) {
                if (v < 1000000) v = v * 10 + (format[i] - CharT('0'));  // wider is no field
                ++i;
            }
            target = static_cast<int>(v);
        };
        number(s.width);
        if (s.width < 0) {  // a negative "*" width means left alignment
            s.left = true;
            s.width = s.width == INT32_MIN ? 0 : -s.width;
        }
        if (i < n && format[i] == CharT('.')) {
            ++i;
            number(s.precision);
            if (s.precision < 0) s.precision = -1;
        }
        for (bool more = true; more && i < n;) {
            switch (format[i]) {
                case CharT('h'):
                    s.cut = s.cut == 2 ? 1 : 2;
                    ++i;
                    break;
                case CharT('l'):
                case CharT('w'):
                case CharT('L'):
                case CharT('j'):
                case CharT('z'):
                case CharT('t'):
                case CharT('q'):
                    ++i;
                    break;
                case CharT('I'):
                    ++i;
                    if (i + 1 < n && ((format[i] == CharT('6') && format[i + 1] == CharT('4')) ||
                                      (format[i] == CharT('3') && format[i + 1] == CharT('2'))))
                        i += 2;
                    break;
                default:
                    more = false;
            }
        }
        if (i >= n) {  // an unfinished conversion is printed as it stands
            w.Put(format.substr(start));
            break;
        }
        const CharT conv = format[i++];
        switch (conv) {
            case CharT('%'):
                w.Put(CharT('%'));
                break;
            case CharT('d'):
            case CharT('i'):
            case CharT('u'):
            case CharT('o'):
            case CharT('x'):
            case CharT('X'):
            case CharT('p'): {
                const Argument* a = takeNumber();
                if (!a) break;
                Spec field = s;
                field.zero = false;  // zero padding is already inside the body
                const std::string body = FormatInteger(s, static_cast<char>(conv), *a);
                w.Field(field, Convert<CharT>({}, body, false));
                break;
            }
            case CharT('f'):
            case CharT('F'):
            case CharT('e'):
            case CharT('E'):
            case CharT('g'):
            case CharT('G'):
            case CharT('a'):
            case CharT('A'): {
                const Argument* a = takeNumber();
                if (!a) break;
                w.PutAscii(FormatFloating(s, static_cast<char>(conv), a->AsDouble()));
                break;
            }
            case CharT('c'):
            case CharT('C'): {
                const Argument* a = takeNumber();
                if (!a) break;
                const CharT unit = static_cast<CharT>(a->AsUnsigned());
                w.Field(s, std::basic_string_view<CharT>(&unit, 1));
                break;
            }
            case CharT('s'):
            case CharT('S'): {
                const Argument* a = take();
                if (!a ||
                    (a->kind() != Argument::Kind::Wide && a->kind() != Argument::Kind::Narrow))
                    break;
                std::basic_string<CharT> text =
                    Convert<CharT>(a->wide(), a->narrow(), a->kind() == Argument::Kind::Wide);
                if (s.precision >= 0 && text.size() > static_cast<size_t>(s.precision))
                    text.resize(s.precision);
                w.Field(s, text);
                break;
            }
            default:  // not a conversion: printed as it stands
                w.Put(format.substr(start, i - start));
        }
    }
    return w.ok();
}

}  // namespace

bool FormatTo(std::u16string& out, std::u16string_view format, std::span<const Argument> args,
              size_t maxLength) {
    return FormatImpl<char16_t>(out, format, args, maxLength);
}

bool FormatTo(std::string& out, std::string_view format, std::span<const Argument> args,
              size_t maxLength) {
    return FormatImpl<char>(out, format, args, maxLength);
}

}  // namespace Velnor::Printf
