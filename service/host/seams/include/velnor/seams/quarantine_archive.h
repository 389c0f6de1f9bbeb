// The one rule that names a quarantined item's archive: the Quarantine folder, one
// separator, the item's Id, "kqf" and ".7z". Every place that makes, restores, deletes or
// sends an item's archive uses it.
#pragma once

#include <string>
#include <string_view>

inline constexpr std::u16string_view kQuarantineArchiveSuffix = u"kqf";
inline constexpr std::u16string_view kQuarantineArchiveExtension = u".7z";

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
