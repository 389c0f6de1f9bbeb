#include "velnor/io/path.h"

#include "velnor/text.h"

namespace Velnor::IO::Path {

namespace {

constexpr bool IsWindowsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

std::u16string Trimmed(std::u16string text) {
    Text::TrimTrailingNuls(text);
    return text;
}

std::u16string NormalizeWindows(std::u16string_view path) {
    std::u16string out;
    out.reserve(path.size());
    size_t i = 0;
    if (IsWindowsSeparator(path[0])) {
        out += u'\\';
        i = 1;
    }
    for (; i < path.size(); ++i) {
        char16_t c = path[i];
        if (!IsWindowsSeparator(c)) {
            out += c;
        } else if (i + 1 >= path.size() || !IsWindowsSeparator(path[i + 1])) {
            out += u'\\';
        }
    }
    return out;
}

std::u16string NormalizeNative(std::u16string_view path) {
    std::u16string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == u'/' && !out.empty() && out.back() == u'/') continue;
        out += path[i];
    }
    return out;
}

size_t WindowsRootLength(std::u16string_view path) {
    const bool isLong = path.starts_with(u"\\\\?\\");
    const bool isLongUnc = path.starts_with(u"\\\\?\\UNC\\");
    const size_t n = path.size();
    if ((!isLong || isLongUnc) && n > 0 && IsWindowsSeparator(path[0])) {
        if (isLongUnc || (n > 1 && IsWindowsSeparator(path[1]))) {
            size_t i = isLongUnc ? 8 : 2;
            int separators = 0;
            for (; i < n; ++i) {
                if (IsWindowsSeparator(path[i]) && ++separators == 2) return i;
            }
            return n;
        }
        return 1;
    }
    const size_t v = isLong ? 6 : 2;
    if (n < v || path[v - 1] != u':') return 0;
    return (v < n && IsWindowsSeparator(path[v])) ? v + 1 : v;
}

}  // namespace

bool IsWindowsForm(std::u16string_view path) {
    if (path.empty()) return false;
    if (path[0] == u'\\') return true;
    return path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':';
}

std::u16string Normalize(std::u16string_view path) {
    if (path.empty()) return {};
    return Trimmed(IsWindowsForm(path) ? NormalizeWindows(path) : NormalizeNative(path));
}

size_t GetRootLength(std::u16string_view path) {
    if (IsWindowsForm(path)) return WindowsRootLength(path);
    return (!path.empty() && path[0] == u'/') ? 1 : 0;
}

std::u16string GetDirectoryName(std::u16string_view path) {
    if (path.empty()) return {};
    const bool windows = IsWindowsForm(path);
    // The root comes from the normalised text, the search runs over the text as passed;
    // they agree for paths without doubled separators.
    const size_t root = GetRootLength(Normalize(path));
    if (path.size() <= root) return {};
    size_t i = path.size();
    while (i > root) {
        --i;
        if (windows ? IsWindowsSeparator(path[i]) : path[i] == u'/') break;
    }
    return Trimmed(std::u16string(path.substr(0, i)));
}

std::u16string GetFileNameWithoutExtension(std::u16string_view path) {
    if (path.empty()) return {};
    const bool windows = IsWindowsForm(path);
    size_t a = 0;
    for (size_t i = path.size(); i > 0; --i) {
        char16_t c = path[i - 1];
        if (c == u'/' || (windows && (c == u'\\' || c == u':'))) {
            a = i;
            break;
        }
    }
    if (!windows && a == path.size()) return {};
    const int32_t dot = Text::LastIndexOf(path, u'.', path.size() - 1, path.size() - a);
    const size_t end = dot < 0 ? path.size() : static_cast<size_t>(dot);
    return Trimmed(std::u16string(path.substr(a, end - a)));
}

std::u16string GetExtension(std::u16string_view path) {
    const char16_t separator = IsWindowsForm(path) ? u'\\' : u'/';
    const size_t dot = path.rfind(u'.');
    if (dot == std::u16string_view::npos) return {};
    const size_t sep = path.rfind(separator);
    if (sep != std::u16string_view::npos && sep > dot) return {};
    return Trimmed(std::u16string(path.substr(dot)));
}

std::u16string Combine(std::u16string_view first, std::u16string_view second) {
    if (first.empty()) return Trimmed(std::u16string(second));
    if (second.empty()) return Trimmed(std::u16string(first));
    const char16_t separator = IsWindowsForm(first) ? u'\\' : u'/';
    std::u16string joined(first);
    if (joined.back() != separator) joined += separator;
    joined += second;
    return Normalize(joined);
}

std::u16string Concat(std::u16string_view first, std::u16string_view second) {
    std::u16string joined(first);
    joined += second;
    return Trimmed(std::move(joined));
}

}  // namespace Velnor::IO::Path
