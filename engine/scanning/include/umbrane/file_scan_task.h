// The work behind an asynchronous file scan: a file or a folder tree scanned on the
// threads that wait on it, each file reported to an observer before and after its scan.
//
// Nothing runs until a thread calls WaitIdle; the constructor only queues the first item.
// Folders are walked one level per item, breadth first, all of a tree's folders before its
// first file; links and device nodes found in a folder are not followed or opened, and a
// folder reached twice (a bind mount) is walked once; a folder that cannot be opened (its
// permissions) is reported as scanning and scanned with a level-0 result whose error says
// why, as a file is. Each file is opened once and judged
// by that descriptor alone; one that became a link or a special file since its folder was
// listed gets a level-0 result. Every file that is reported as
// scanning is also reported as scanned: a scan that fails inside gives a level-0 result
// carrying the error.
//
// Cancel stops the task: folders still queued are not walked, and files still queued (or
// announced but not yet read) are not scanned but reported as scanned with a level-0
// result whose error is kCancelledError, so every file the task took on is still reported.
// A file whose scan is under way when Cancel comes stops within a few milliseconds (see
// ScanStop): a detection it found by then is its verdict, else it too is reported with a
// level-0 result whose error is kCancelledError.
//
// Threading: any number of threads may wait at once; each runs queued items, so the
// observer is called from any of them. WaitIdle returns once no item is queued or running;
// a waiter with nothing to run sleeps until an item is queued or the last one ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "umbrane/scan_result.h"
#include "umbrane/scan_stop.h"

namespace Umbrane {
class Engine;
}

namespace Umbrane::detail {

// Told of each file of a task, on the thread that scans it. Must not throw.
class FileScanObserver {
  public:
    virtual ~FileScanObserver() = default;
    virtual void OnFileScanning(const std::u16string& path) = 0;
    virtual void OnFileScanned(const std::u16string& path, const ScanResult& result) = 0;
};

class FileScanTaskImpl {
  public:
    // The error of the level-0 result of a file the task did not scan because it was
    // cancelled.
    static constexpr const char* kCancelledError = ScanStop::kCancelledError;

    // engine is not owned and must outlive the task; observer may be null.
    FileScanTaskImpl(const Engine& engine, std::u16string path, uint32_t flags,
                     std::unique_ptr<FileScanObserver> observer);
    virtual ~FileScanTaskImpl();
    FileScanTaskImpl(const FileScanTaskImpl&) = delete;
    FileScanTaskImpl& operator=(const FileScanTaskImpl&) = delete;

    // Runs queued items on the calling thread until none is queued or running anywhere.
    // The time-out is not used: the scan always completes. Returns true.
    virtual bool WaitIdle(int32_t milliseconds);
    // Whether no item is queued or running.
    bool IsIdle() const;
    // Asks the task to stop (see above); the items left run out at the next WaitIdle.
    void Cancel() noexcept { stop_.Cancel(); }
    bool IsCancelled() const noexcept { return stop_.IsCancelled(); }
    // The task identifier, 0 until assigned (by the task object that hands it out).
    std::atomic<uint64_t>& Identifier() noexcept { return identifier_; }

  private:
    struct Queue {
        mutable std::mutex lock;
        std::deque<std::u16string> items;
    };

    void Dispatch(const std::u16string& path);
    void Push(int queue, const std::u16string& path);
    void ScanFolder(const std::u16string& folder);
    void ScanOneFile(const std::u16string& path);
    void ReportUnreadable(const std::u16string& folder, int error);
    ScanResult ScanPath(const std::u16string& path) const;
    // Takes and runs the front item of queue; false when it was empty.
    bool RunOne(int queue);
    // Whether an item waits in either queue.
    bool AnyQueued() const;
    // Wakes the waiters with nothing to run: an item was queued, or the last one ended.
    void Changed();

    std::atomic<uint64_t> identifier_{0};
    const Engine& engine_;
    const uint32_t flags_;
    const std::unique_ptr<FileScanObserver> observer_;
    const std::u16string root_;  // the path the task was made for
    Queue queues_[2];                       // 0 folders, 1 files
    std::atomic<uint64_t> outstanding_{0};  // items queued or running
    // The waiters with nothing to run sleep on `changed_`; `sleepers_` spares every push the
    // lock while nobody sleeps.
    std::mutex changeLock_;
    std::condition_variable changed_;
    std::atomic<int> sleepers_{0};
    ScanStop stop_;  // every file's scan looks at it
    std::mutex visitedLock_;
    std::set<std::pair<uint64_t, uint64_t>> visited_;  // (device, inode) of walked folders
};

}  // namespace Umbrane::detail
