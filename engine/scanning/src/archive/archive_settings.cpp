#include <charconv>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "umbrane/archive_scan.h"

namespace Umbrane {

namespace {

constexpr std::string_view kEngineKey = "Software\\VELNOR\\Granite\\Engine";

// A value as written by hand: surrounding blanks and a final newline do not count.
std::string_view Trimmed(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

void ReadCount(std::string_view name, uint64_t& setting) {
    std::string bytes;
    if (platform::registry::GetValue(kEngineKey, name, bytes) != 0) return;
    const std::string_view text = Trimmed(bytes);
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) {
        setting = value;
    }
}

}  // namespace

ArchiveScanSettings ReadArchiveSettings() {
    ArchiveScanSettings settings;
    std::string bytes;
    if (platform::registry::GetValue(kEngineKey, "SevenZipLibrary", bytes) == 0) {
        // Only an absolute path: a bare name would be looked up along the loader's path.
        const std::string_view path = Trimmed(bytes);
        if (!path.empty() && path.front() == '/') settings.libraryPath = std::string(path);
    }
    ReadCount("ArchiveMaxDepth", settings.maxDepth);
    ReadCount("ArchiveMaxMembers", settings.maxMembers);
    ReadCount("ArchiveMaxBytes", settings.maxTotalBytes);
    return settings;
}

}  // namespace Umbrane
