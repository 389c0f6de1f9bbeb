// The one rule that names a quarantined item's archive: the Quarantine folder, one
// separator, the item's Id, "kqf" and ".7z". Every place that makes, restores, deletes or
// sends an item's archive uses it. Only an Id that is a GUID text (as the service makes
// them) names an archive: any other Id, such as one with "../" in it, names no file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Velnor::Seams {

inline constexpr std::u16string_view kQuarantineArchiveSuffix = u"kqf";
inline constexpr std::u16string_view kQuarantineArchiveExtension = u".7z";

// True for the GUID texts the service makes: 36 characters, hyphens at 8, 13, 18 and 23,
// hexadecimal digits elsewhere.
inline constexpr size_t kQuarantineItemIdLength = 36;
inline bool IsQuarantineItemId(std::u16string_view id) {
    if (id.size() != kQuarantineItemIdLength) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char16_t c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-') return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') ||
                     (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

// The archive file name of the item (no folder).
inline std::u16string QuarantineArchiveName(std::u16string_view id) {
    std::u16string name(id);
    name += kQuarantineArchiveSuffix;
    name += kQuarantineArchiveExtension;
    return name;
}

// The archive's full path. The separator is appended as the folder text stands.
inline std::u16string QuarantineArchivePath(std::u16string_view folder, std::u16string_view id) {
    std::u16string path(folder);
    path += u'/';
    path += QuarantineArchiveName(id);
    return path;
}

}  // namespace Velnor::Seams
