#include "velnor/judging/exclusions.h"

#include <utility>

#include "velnor/database/service_database.h"

namespace Velnor::Judging {

namespace {

// The table stores the kind by these numbers.
static_assert(static_cast<int32_t>(ExclusionKind::Path) == kExclusionOfPath);
static_assert(static_cast<int32_t>(ExclusionKind::RestoredFile) == kExclusionOfRestoredFile);

bool PathMatches(const ExclusionRow& row, std::u16string_view path) {
    if (row.kind != ExclusionKind::Path || row.fileName.empty()) return false;
    const char16_t last = row.fileName.back();
    // A folder row ends with its separator, so a match ends on a component boundary.
    if (last == u'/' || last == u'\\') return path.starts_with(row.fileName);
    return path == row.fileName;
}

}  // namespace

ExclusionList::ExclusionList() : rows_(std::make_shared<const Rows>()) {}

std::shared_ptr<const ExclusionList::Rows> ExclusionList::Snapshot() const {
    std::lock_guard hold(current_);
    return rows_;
}

void ExclusionList::Publish(std::shared_ptr<const Rows> rows) {
    std::lock_guard hold(current_);
    rows_.swap(rows);
    // The old snapshot goes when its last reader lets it go, here or on that reader's thread.
}

bool ExclusionList::ExcludesPath(std::u16string_view path) const {
    if (path.empty()) return false;
    const std::shared_ptr<const Rows> rows = Snapshot();
    for (const ExclusionRow& row : *rows) {
        if (PathMatches(row, path)) return true;
    }
    return false;
}

bool ExclusionList::RestoredAt(std::u16string_view path, int64_t size) const {
    if (path.empty() || size <= 0) return false;
    const std::shared_ptr<const Rows> rows = Snapshot();
    for (const ExclusionRow& row : *rows) {
        if (row.kind == ExclusionKind::RestoredFile && row.size == size && row.fileName == path &&
            !row.md5.empty())
            return true;
    }
    return false;
}

bool ExclusionList::ExcludesRestored(std::u16string_view path, int64_t size,
                                     std::u16string_view md5) const {
    if (path.empty() || md5.empty() || size <= 0) return false;
    const std::shared_ptr<const Rows> rows = Snapshot();
    for (const ExclusionRow& row : *rows) {
        if (row.kind == ExclusionKind::RestoredFile && row.size == size && row.md5 == md5 &&
            row.fileName == path)
            return true;
    }
    return false;
}

bool ExclusionList::ExcludesContent(std::u16string_view md5, int64_t size) const {
    if (md5.empty() || size <= 0) return false;
    const std::shared_ptr<const Rows> rows = Snapshot();
    for (const ExclusionRow& row : *rows) {
        if (row.kind == ExclusionKind::Path && !row.md5.empty() && row.md5 == md5 &&
            row.size == size)
            return true;
    }
    return false;
}

void ExclusionList::Replace(Rows rows) {
    auto next = std::make_shared<const Rows>(std::move(rows));
    std::lock_guard hold(writing_);
    Publish(std::move(next));
}

void ExclusionList::Load(Database::ServiceDatabase& database) {
    std::lock_guard hold(writing_);
    Rows rows;
    for (const WhiteListData& stored : database.GetWhiteList()) {
        // A kind this release does not know is read as the narrowest: that path holding that
        // content.
        const ExclusionKind kind = stored.Kind == kExclusionOfPath ? ExclusionKind::Path
                                                                   : ExclusionKind::RestoredFile;
        rows.push_back({stored.FileName, stored.Size, stored.MD5Hash, kind});
    }
    Publish(std::make_shared<const Rows>(std::move(rows)));
}

}  // namespace Velnor::Judging
