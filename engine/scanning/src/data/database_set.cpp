#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

#include "umbrane/data/bytes.h"
#include "umbrane/data/database.h"
#include "umbrane/data/format.h"

namespace Umbrane::Data {

std::u16string DatabaseSet::GetPartPath(const std::u16string& main_path, size_t part) {
    size_t slash = main_path.rfind(u'/');
    size_t name_at = slash == std::u16string::npos ? 0 : slash + 1;
    size_t dot = main_path.rfind(u'.');
    size_t stem_end = dot == std::u16string::npos || dot < name_at ? main_path.size() : dot;
    char digits[24];
    std::snprintf(digits, sizeof digits, "%04zu.cdb", part);
    std::u16string path = main_path.substr(0, stem_end);
    for (const char* c = digits; *c; ++c) path.push_back(static_cast<char16_t>(*c));
    return path;
}

std::optional<PartRecord> DatabaseSet::ReadPartRecord(const std::u16string& main_path) {
    DatabaseReader main;
    if (!main.Open(main_path)) return std::nullopt;
    std::vector<uint8_t> metadata = main.ReadMetadata();
    ByteCursor cursor(metadata);
    auto magic = cursor.Fixed(4), count = cursor.Fixed(4), reserved = cursor.Fixed(4);
    if (!reserved || *magic != Format::kPartRecordMagic) return std::nullopt;
    return PartRecord{static_cast<uint32_t>(*magic), static_cast<uint32_t>(*count),
                      static_cast<uint32_t>(*reserved)};
}

bool DatabaseSet::Open(const std::u16string& main_path) {
    parts_.clear();
    std::optional<PartRecord> record = ReadPartRecord(main_path);
    if (!record) return false;

    // Opening a part reads the whole file for its digest; parts are independent, so they
    // are opened side by side, each worker taking the next part until one fails. The
    // workers are joined before Open returns.
    std::vector<DatabaseReader> parts(record->part_count);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (size_t i; !failed && (i = next++) < parts.size();)
            if (!parts[i].Open(GetPartPath(main_path, i))) failed = true;
    };
    size_t workers =
        std::min<size_t>(parts.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer workers: the parts still all get opened
        }
    }
    work();
    for (std::thread& t : threads) t.join();
    if (failed) return false;

    for (const DatabaseReader& part : parts) {
        if (part.IndexCount() != parts.front().IndexCount()) return false;
        for (size_t k = 0; k < part.IndexCount(); ++k)
            if (part.KeyWidth(k) != parts.front().KeyWidth(k)) return false;
    }
    parts_ = std::move(parts);
    return true;
}

std::vector<Blob> DatabaseSet::Find(const Blob& key) const {
    if (parts_.empty()) return {};
    if (!key.IsNull()) return parts_[key.GetHashCode() % parts_.size()].Find(key);
    std::vector<Blob> all;
    for (const DatabaseReader& part : parts_)
        for (Blob& record : part.Find(key)) all.push_back(std::move(record));
    return all;
}

}  // namespace Umbrane::Data
