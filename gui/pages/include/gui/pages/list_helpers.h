// Helpers of the list pages (quarantine, exclusions, analysis, web threats, scheduled
// tasks): the size and time texts of their rows and the cutting of long lists into the
// chunked requests the service reads.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace Velnor::Gui {

// "1023 Bayt", "1.00 KB", "1.50 MB", "2.00 GB", "1.00 TB".
QString FormatFileSize(int64_t bytes);

// Seconds since 1970 in local time with a strftime format.
QString FormatLocalTime(int64_t seconds, const char* format);
// Seconds since 1970 as "%d.%m.%Y %H:%M:%S" in local time; empty for 0.
QString FormatRecordTime(int64_t seconds);

// The chunks of a list as the service takes them: all items in one chunk below
// single_below items, else chunks of chunk_size with the remainder last. No chunk for an
// empty list. The last chunk is the one to flag as last.
template <class T>
std::vector<std::vector<T>> SplitIntoChunks(const std::vector<T>& items, size_t single_below = 10,
                                            size_t chunk_size = 5) {
    std::vector<std::vector<T>> chunks;
    if (items.empty()) return chunks;
    if (items.size() < single_below) {
        chunks.push_back(items);
        return chunks;
    }
    for (size_t at = 0; at < items.size(); at += chunk_size) {
        const size_t end = std::min(items.size(), at + chunk_size);
        chunks.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(at),
                            items.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return chunks;
}

}  // namespace Velnor::Gui
