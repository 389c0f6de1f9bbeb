#include "named_mounts.h"

#include <unordered_set>

#include "velnor/volumes/volume.h"
#include "platform/mount_table.h"
#include "platform/text.h"
#include "velnor/judging/file_tests.h"

namespace Velnor::Judging {

namespace {

constexpr std::chrono::milliseconds kUnknownIdPause{100};
constexpr std::chrono::seconds kTableLife{1};

}  // namespace

struct NamedMounts::View {
    Clock::time_point readAt;
    uint64_t changesAt = 0;  // the table's changes told before it was read
    std::u16string dataFolder;
    std::shared_ptr<const ExclusionList::Rows> rows;
    std::unordered_set<uint64_t> known;    // every mount of the table
    std::unordered_set<uint64_t> unnamed;  // those no rule relates to
};

NamedMounts::NamedMounts(std::vector<std::u16string> folders,
                         std::shared_ptr<const Velnor::Volumes::MountTableWatch> table)
    : folders_(std::move(folders)),
      table_(table ? std::move(table)
                   : std::make_shared<const Velnor::Volumes::MountTableWatch>()) {}

bool NamedMounts::Related(std::u16string_view point, std::u16string_view path) {
    // The mount lies on or under the rule's folder, or the rule's path lies on the mount.
    return IsUnderFolder(point, path) || IsUnderFolder(path, point);
}

std::shared_ptr<const NamedMounts::View> NamedMounts::Current() const {
    std::lock_guard hold(current_);
    return view_;
}

bool NamedMounts::MayName(uint64_t mountId, std::u16string_view dataFolder,
                          const std::shared_ptr<const ExclusionList::Rows>& rows) {
    if (!table_->Watching()) return true;
    std::shared_ptr<const View> view = Current();
    const Clock::time_point now = Clock::now();
    if (view && view->rows == rows && view->dataFolder == dataFolder) {
        // Reading the name is never wrong: only an answer that skips it needs a table
        // that is young and unchanged since.
        if (!view->unnamed.contains(mountId)) {
            if (view->known.contains(mountId) || now - view->readAt < kUnknownIdPause) return true;
        } else if (now - view->readAt < kTableLife && table_->Changes() == view->changesAt) {
            return false;
        }
    }
    view = Rebuild(dataFolder, rows);
    return !view || !view->unnamed.contains(mountId);
}

std::shared_ptr<const NamedMounts::View> NamedMounts::Rebuild(
    std::u16string_view dataFolder, const std::shared_ptr<const ExclusionList::Rows>& rows) {
    std::unique_lock reading(reading_, std::try_to_lock);
    if (!reading.owns_lock()) return nullptr;
    auto view = std::make_shared<View>();
    // Taken before the read: a change during the read is read again next time.
    view->changesAt = table_->Changes();
    view->readAt = Clock::now();
    view->dataFolder = dataFolder;
    view->rows = rows;
    std::string text;
    int error = 0;
    if (!Velnor::Volumes::CurrentVolumeSource()->ReadMountInfo(text, error)) return nullptr;
    std::vector<std::u16string_view> paths(folders_.begin(), folders_.end());
    paths.push_back(view->dataFolder);
    if (rows) {
        for (const ExclusionRow& row : *rows) paths.push_back(row.fileName);
    }
    for (const platform::MountEntry& mount : platform::ParseMountInfo(text)) {
        view->known.insert(mount.id);
        const std::u16string point = platform::FromUtf8(mount.point);
        bool related = false;
        for (std::u16string_view path : paths) related = related || Related(point, path);
        if (!related) view->unnamed.insert(mount.id);
    }
    std::lock_guard hold(current_);
    view_ = view;
    return view;
}

}  // namespace Velnor::Judging
