// The files that wait for the cloud, by the name their check carries, each with the task
// that waits for it and what settles its scan-cache record when the answer comes (the file
// judged, never whatever the name reaches by then). A name may wait more than once (two
// opens of one file, or one file in two tasks).
//
// Threads: any member from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "velnor/judging/file_judge.h"

namespace Velnor::Judging {

class AwaitedFiles {
  public:
    void Add(const std::u16string& name, uint64_t taskId, std::shared_ptr<AwaitedFile> file) {
        if (!file) return;
        std::lock_guard hold(lock_);
        waiting_.emplace(name, Entry{taskId, std::move(file)});
    }
    // Takes every file waiting under the name.
    std::vector<std::shared_ptr<AwaitedFile>> Take(const std::u16string& name) {
        std::lock_guard hold(lock_);
        std::vector<std::shared_ptr<AwaitedFile>> taken;
        auto [first, last] = waiting_.equal_range(name);
        for (auto it = first; it != last; ++it) taken.push_back(std::move(it->second.file));
        waiting_.erase(first, last);
        return taken;
    }
    // Settles every file waiting under the name with `code`.
    void Settle(const std::u16string& name, VerdictFiles::CachedVerdictCode code) {
        for (const std::shared_ptr<AwaitedFile>& file : Take(name)) file->Settle(code);
    }
    // The task ended: its files wait no longer (their records stay as they are).
    void Forget(uint64_t taskId) {
        std::lock_guard hold(lock_);
        std::erase_if(waiting_, [taskId](const auto& entry) { return entry.second.taskId == taskId; });
    }

  private:
    struct Entry {
        uint64_t taskId;
        std::shared_ptr<AwaitedFile> file;
    };
    std::mutex lock_;
    std::unordered_multimap<std::u16string, Entry> waiting_;
};

}  // namespace Velnor::Judging
