#include "umbrane/file_scan_task.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/folder_listing.h"
#include "platform/text.h"
#include "umbrane/engine.h"
#include "platform/unique_fd.h"
#include "velnor/io/directory.h"
#include "velnor/io/path.h"

namespace Umbrane::detail {

namespace {

constexpr int kFolderQueue = 0;
constexpr int kFileQueue = 1;

}  // namespace

FileScanTaskImpl::FileScanTaskImpl(const Engine& engine, std::u16string path, uint32_t flags,
                                   std::unique_ptr<FileScanObserver> observer)
    : engine_(engine), flags_(flags), observer_(std::move(observer)), root_(path) {
    Dispatch(path);
}

FileScanTaskImpl::~FileScanTaskImpl() = default;

void FileScanTaskImpl::Dispatch(const std::u16string& path) {
    int queue;
    if (Velnor::IO::Directory::Exists(path))
        queue = kFolderQueue;
    else if (Velnor::IO::File::Exists(path))
        queue = kFileQueue;
    else
        return;
    Push(queue, path);
}

void FileScanTaskImpl::Push(int queue, const std::u16string& path) {
    // Counted before it is queued, so the work never reads as done while an item exists.
    outstanding_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard lock(queues_[queue].lock);
        queues_[queue].items.push_back(path);
    }
    Changed();
}

bool FileScanTaskImpl::AnyQueued() const {
    for (const Queue& queue : queues_) {
        std::lock_guard lock(queue.lock);
        if (!queue.items.empty()) return true;
    }
    return false;
}

void FileScanTaskImpl::Changed() {
    if (sleepers_.load() == 0) return;
    // Taken so that a waiter between its look and its sleep is asleep by the time it is told.
    { std::lock_guard hold(changeLock_); }
    changed_.notify_all();
}

void FileScanTaskImpl::ScanFolder(const std::u16string& folder) {
    if (IsCancelled()) return;
    // The task's own folder may be a link, as its caller named it; folders found in the
    // walk never are followed.
    const int follow = folder == root_ ? 0 : O_NOFOLLOW;
    platform::UniqueFd fd(
        ::open(platform::ToUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow));
    struct stat st {};
    if (!fd) {
        // A folder gone or swapped for a link or a file since the listing holds nothing to
        // report; one that cannot be read (its permissions) is reported unscanned, so that
        // no caller takes what it did not see for clean.
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) ReportUnreadable(folder, errno);
        return;
    }
    if (::fstat(fd.Get(), &st) != 0) return;
    {
        std::lock_guard lock(visitedLock_);
        if (!visited_.emplace(st.st_dev, st.st_ino).second) return;
    }
    // The listing reads the descriptor already open, asking it nothing more.
    platform::FolderListing listing(std::move(fd));
    for (platform::FolderListing::Entry entry; listing.Next(entry);) {
        // The listing tells each entry's type; a file system that does not is asked.
        unsigned char type = entry.type;
        if (type == DT_UNKNOWN) {
            // The name ends with a NUL in the listing's buffer.
            if (::fstatat(listing.Descriptor(), entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        // A link could lead anywhere, back up the tree included, and opening a device
        // node or a pipe can block for ever: a walk takes only folders and regular files.
        if (type != DT_DIR && type != DT_REG) continue;
        Push(type == DT_DIR ? kFolderQueue : kFileQueue,
             Velnor::IO::Path::Combine(folder, platform::FromUtf8(entry.name)));
    }
}

void FileScanTaskImpl::ReportUnreadable(const std::u16string& folder, int error) {
    if (!observer_) return;
    observer_->OnFileScanning(folder);
    ScanResult notScanned;
    notScanned.path = folder;
    notScanned.error = std::string("the folder cannot be read: ") + std::strerror(error);
    observer_->OnFileScanned(folder, notScanned);
}

ScanResult FileScanTaskImpl::ScanPath(const std::u16string& path) const {
    // One open, and every fact from that descriptor. A file found in the walk is opened
    // without following a link and without waiting on a pipe put in its place since the
    // listing, and only a regular file is read.
    const bool named = path == root_;
    platform::UniqueFd fd(::open(platform::ToUtf8(path).c_str(),
                                 O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                                     (named ? 0 : O_NOFOLLOW)));
    struct stat st {};
    if (fd && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
        return engine_.ScanOpenFile(fd.Get(), static_cast<uint64_t>(st.st_size), path, flags_,
                                    &stop_);
    }
    // What the caller named is scanned as named, whatever it is.
    if (named) return engine_.ScanFile(path, flags_, &stop_);
    ScanResult notScanned;
    notScanned.path = path;
    return notScanned;
}

void FileScanTaskImpl::ScanOneFile(const std::u16string& path) {
    if (observer_) observer_->OnFileScanning(path);
    ScanResult result;
    try {
        if (IsCancelled()) {
            result.path = path;
            result.error = kCancelledError;
        } else {
            result = ScanPath(path);
        }
    } catch (const std::exception& e) {
        // The caller was told this file is being scanned and waits for its verdict.
        result = ScanResult{};
        result.path = path;
        result.error = e.what();
    } catch (...) {
        result = ScanResult{};
        result.path = path;
        result.error = "The scan failed.";
    }
    if (observer_) observer_->OnFileScanned(path, result);
}

bool FileScanTaskImpl::RunOne(int queue) {
    std::u16string item;
    {
        std::lock_guard lock(queues_[queue].lock);
        if (queues_[queue].items.empty()) return false;
        item = std::move(queues_[queue].items.front());
        queues_[queue].items.pop_front();
    }
    // The item stays outstanding until it has run and queued whatever it found.
    struct Done {
        FileScanTaskImpl& task;
        ~Done() {
            // Sequentially consistent, as the sleepers' count Changed reads: a waiter that
            // counted itself before this is told, one after sees the end.
            if (task.outstanding_.fetch_sub(1) == 1) task.Changed();
        }
    } done{*this};
    try {
        if (queue == kFolderQueue)
            ScanFolder(item);
        else
            ScanOneFile(item);
    } catch (...) {
        // A folder that cannot be listed ends only its own item.
    }
    return true;
}

bool FileScanTaskImpl::IsIdle() const { return outstanding_.load(std::memory_order_acquire) == 0; }

bool FileScanTaskImpl::WaitIdle(int32_t /*milliseconds*/) {
    for (;;) {
        while (RunOne(kFolderQueue)) {
        }
        while (RunOne(kFileQueue)) {
        }
        if (IsIdle()) return true;
        // Another thread runs an item, which may queue more: until it does, or the last ends.
        ++sleepers_;
        {
            std::unique_lock hold(changeLock_);
            changed_.wait(hold, [this] { return AnyQueued() || outstanding_.load() == 0; });
        }
        --sleepers_;
    }
}

}  // namespace Umbrane::detail
