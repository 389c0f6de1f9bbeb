#include "named_mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <unordered_set>

#include "kestrin/io/volume.h"
#include "platform/text.h"
#include "velnor/protection/file_tests.h"

namespace Velnor::Protection {

namespace {

constexpr std::chrono::milliseconds kUnknownIdPause{100};
constexpr std::chrono::seconds kTableLife{1};

}  // namespace

struct NamedMounts::View {
    Clock::time_point readAt;
    std::u16string dataFolder;
    std::shared_ptr<const ExclusionList::Rows> rows;
    std::unordered_set<uint64_t> known;    // every mount of the table
    std::unordered_set<uint64_t> unnamed;  // those no rule relates to
};

NamedMounts::NamedMounts(std::vector<std::u16string> folders)
    : folders_(std::move(folders)),
      table_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without a watcher no table is trusted: every name is read.
    if (!table_ || !stop_) return;
    watching_.store(true);
    watcher_ = std::thread([this] { WatchTable(); });
}

NamedMounts::~NamedMounts() {
    if (!watcher_.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t told = ::write(stop_.Get(), &one, sizeof one);
    watcher_.join();
}

void NamedMounts::WatchTable() {
    for (;;) {
        pollfd fds[2] = {{table_.Get(), POLLPRI, 0}, {stop_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & (POLLPRI | POLLERR)) != 0) changed_.store(true);
    }
    // Nobody tells of changes any more: no table may be trusted from now on.
    watching_.store(false);
}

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
    if (!watching_.load()) return true;
    std::shared_ptr<const View> view = Current();
    const Clock::time_point now = Clock::now();
    if (view && view->rows == rows && view->dataFolder == dataFolder) {
        // Reading the name is never wrong: only an answer that skips it needs a table
        // that is young and unchanged since.
        if (!view->unnamed.contains(mountId)) {
            if (view->known.contains(mountId) || now - view->readAt < kUnknownIdPause) return true;
        } else if (now - view->readAt < kTableLife && !changed_.load()) {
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
    // Taken before the read: a change during the read is read again next time.
    changed_.store(false);
    auto view = std::make_shared<View>();
    view->readAt = Clock::now();
    view->dataFolder = dataFolder;
    view->rows = rows;
    std::string text;
    int error = 0;
    if (!Kestrin::IO::CurrentVolumeSource()->ReadMountInfo(text, error)) {
        changed_.store(true);
        return nullptr;
    }
    std::vector<std::u16string_view> paths(folders_.begin(), folders_.end());
    paths.push_back(view->dataFolder);
    if (rows) {
        for (const ExclusionRow& row : *rows) paths.push_back(row.fileName);
    }
    for (const Kestrin::IO::MountEntry& mount : Kestrin::IO::ParseMountInfo(text)) {
        view->known.insert(mount.id);
        const std::u16string point = platform::FromUtf8(mount.mountPoint);
        bool related = false;
        for (std::u16string_view path : paths) related = related || Related(point, path);
        if (!related) view->unnamed.insert(mount.id);
    }
    std::lock_guard hold(current_);
    view_ = view;
    return view;
}

}  // namespace Velnor::Protection
