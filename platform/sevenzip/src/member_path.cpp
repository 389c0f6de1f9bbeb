#include "member_path.h"

#include "platform/text.h"

namespace SevenZip {

std::optional<std::vector<std::string>> SafeMemberPath(std::u16string_view name) {
    if (name.find(u'\0') != std::u16string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find(u'/', start);
        if (end == std::u16string_view::npos) end = name.size();
        std::u16string_view part = name.substr(start, end - start);
        if (part == u"..") return std::nullopt;
        if (!part.empty() && part != u".") parts.push_back(platform::ToUtf8(part));
        start = end + 1;
    }
    return parts;
}

}  // namespace SevenZip
