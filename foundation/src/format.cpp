#include "kestrin/format.h"

#include "kestrin/string_util.h"

namespace Kestrin {
namespace detail {

std::u16string FormatWide(std::u16string_view format,
                          std::span<const Velnor::Printf::Argument> args) {
    std::u16string out;
    if (!Velnor::Printf::FormatTo(out, format, args, kMaxFormatLength)) return {};
    return out;
}

std::string FormatNarrow(std::string_view format, std::span<const Velnor::Printf::Argument> args) {
    std::string out;
    if (!Velnor::Printf::FormatTo(out, format, args, kMaxFormatLength)) return {};
    return out;
}

}  // namespace detail

std::u16string FormatInt(int32_t value) { return Format(u"%d", value); }

std::u16string FormatTrimmed(std::u16string_view format, int32_t value) {
    std::u16string out = Format(format, value);
    StringUtil::TrimTrailingNulls(out);
    return out;
}

}  // namespace Kestrin
