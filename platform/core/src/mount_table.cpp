#include "platform/mount_table.h"

#include <sys/sysmacros.h>

#include <charconv>

namespace platform {
namespace {

// The fields of a line, split at each space: the kernel writes exactly one between two
// fields, so an empty source ("- tmpfs  rw") is an empty field, not a shifted line.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t space = line.find(' ', start);
        fields.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos) return fields;
        start = space + 1;
    }
}

template <class Number>
bool ReadNumber(std::string_view text, Number& value) {
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && at == end;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string UnescapeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) && IsOctal(field[i + 2]) &&
            IsOctal(field[i + 3])) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::vector<std::string_view> fields = Fields(text.substr(start, end - start));
        start = end + 1;
        // id parent major:minor root point options [optional...] - type source super
        constexpr size_t kOptional = 6;
        size_t dash = kOptional;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash >= fields.size() || fields.size() - dash < 4) continue;  // type source super
        MountEntry entry;
        const std::string_view device = fields[2];
        const size_t colon = device.find(':');
        unsigned major = 0, minor = 0;
        if (!ReadNumber(fields[0], entry.id) || entry.id == 0 || !ReadNumber(fields[1], entry.parent) ||
            colon == std::string_view::npos || !ReadNumber(device.substr(0, colon), major) ||
            !ReadNumber(device.substr(colon + 1), minor)) {
            continue;
        }
        entry.device = makedev(major, minor);
        entry.root = UnescapeMountField(fields[3]);
        entry.point = UnescapeMountField(fields[4]);
        entry.type = UnescapeMountField(fields[dash + 1]);
        entry.source = UnescapeMountField(fields[dash + 2]);
        entry.superOptions = std::string(fields[dash + 3]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace platform
