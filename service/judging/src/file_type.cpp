#include "velnor/judging/file_type.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kestrin/string_util.h"
#include "umbrane/file_type_magic.h"
#include "velnor/judging/file_open.h"

namespace Velnor::Protection {

FileTypeTable::FileTypeTable() {
    // The engine's table, every row of it.
    for (const Umbrane::FileTypeMagic& row : Umbrane::kFileTypeMagic)
        Add(int64_t(row.offset), row.hex, std::string(row.name), row.id);
}

const FileTypeTable& FileTypeTable::Standard() {
    static const FileTypeTable table;
    return table;
}

void FileTypeTable::Add(int64_t offset, std::string_view magicHex, std::string name,
                        int32_t typeId) {
    FileTypeEntry entry;
    entry.offset = offset;
    entry.name = std::move(name);
    entry.typeId = typeId;
    // A text that does not convert leaves the magic empty.
    Kestrin::StringUtil::FromHex(magicHex, entry.magic);
    const int64_t end = offset + static_cast<int64_t>(entry.magic.size());
    if (entries_.empty()) {
        windowStart_ = offset;
        windowEnd_ = end;
    } else {
        windowStart_ = std::min(windowStart_, offset);
        windowEnd_ = std::max(windowEnd_, end);
    }
    entries_.push_back(std::move(entry));
}

FileTypeMatch FileTypeTable::Match(std::span<const uint8_t> header) const {
    const int64_t limit = windowStart_ + static_cast<int64_t>(header.size());
    for (const FileTypeEntry& entry : entries_) {
        // An empty magic would match anything; it stands for a text that did not convert.
        if (entry.magic.empty()) continue;
        if (entry.offset < windowStart_ || entry.offset >= limit) continue;
        if (entry.offset + static_cast<int64_t>(entry.magic.size()) > limit) continue;
        if (std::memcmp(header.data() + (entry.offset - windowStart_), entry.magic.data(),
                        entry.magic.size()) == 0) {
            return {entry.typeId, entry.name};
        }
    }
    return {};
}

FileTypeMatch FileTypeTable::MatchFile(const std::string& nativePath) const {
    const OpenedFile file = OpenForInspection(nativePath);
    if (!file.readable) return {};
    return MatchOpenFile(file.readable.Get());
}

FileTypeMatch FileTypeTable::MatchOpenFile(int fd) const {
    std::vector<uint8_t> header(static_cast<size_t>(windowEnd_ - windowStart_), 0);
    size_t done = 0;
    while (done < header.size()) {
        const ssize_t n = ::pread(fd, header.data() + done, header.size() - done,
                                  windowStart_ + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;  // the rest of the window stays zero
        done += static_cast<size_t>(n);
    }
    return Match(header);
}

}  // namespace Velnor::Protection
