// The pending cloud checks: per scan task, the files whose verdict waits for the cloud
// hash check, grouped by MD5 (compared case-insensitively), and the end-ready flag by which
// whichever of the task's walk and its cloud checks finishes last ends the task.
//
// Threads: every member from any thread; one shared mutex guards the table. The end
// callback given to Take runs under that lock and must not call back into the table.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velnor/cloud/cloud_host.h"

namespace Velnor::Judging {

// The paths of one task whose contents share one MD5: the cloud client's own record.
using PendingFile = Velnor::Cloud::PendingFile;

class PendingCloudChecks {
  public:
    // Ends a task (the table's lock is held): task id and its type.
    using EndTask = std::function<void(uint64_t taskId, int32_t type)>;

    // Records one file; returns the task's record for that MD5 after the addition.
    PendingFile Add(uint64_t taskId, const std::u16string& md5, const std::u16string& path,
                    int64_t size);
    // The first task record holding the MD5 (task id 0 and no paths when none).
    std::pair<uint64_t, std::vector<std::u16string>> Find(const std::u16string& md5) const;
    // The same, removing the record; when that empties an end-ready task, `end` ends it.
    std::pair<uint64_t, std::vector<std::u16string>> Take(const std::u16string& md5,
                                                          const EndTask& end);
    // True when the task has no entry or its end-ready flag is set.
    bool EndReady(uint64_t taskId) const;
    // Sets the flag of an existing entry and, when type is not 0, its type.
    void SetState(uint64_t taskId, int32_t type, bool endReady);

    // Merges a record into a batch (same MD5: its paths replaced).
    static void TakeInto(std::vector<PendingFile>& batch, const PendingFile& record);

  private:
    struct Entry {
        bool endReady = false;
        std::vector<PendingFile> files;
        int32_t type = 0;
    };
    mutable std::shared_mutex lock_;
    std::unordered_map<uint64_t, Entry> tasks_;
};

}  // namespace Velnor::Judging
