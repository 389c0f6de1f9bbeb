#include "velnor/judging/pending_cloud_checks.h"

#include <mutex>

namespace Velnor::Judging {

namespace {

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

bool SameMd5(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

}  // namespace

PendingFile PendingCloudChecks::Add(uint64_t taskId, const std::u16string& md5,
                                    const std::u16string& path, int64_t size) {
    std::unique_lock hold(lock_);
    Entry& entry = tasks_[taskId];
    for (PendingFile& file : entry.files) {
        if (SameMd5(file.md5, md5)) {
            file.paths.push_back(path);
            return file;
        }
    }
    entry.files.push_back({md5, {path}, size});
    return entry.files.back();
}

std::pair<uint64_t, std::vector<std::u16string>> PendingCloudChecks::Find(
    const std::u16string& md5) const {
    std::unique_lock hold(lock_);
    for (const auto& [id, entry] : tasks_) {
        for (const PendingFile& file : entry.files) {
            if (SameMd5(file.md5, md5)) return {id, file.paths};
        }
    }
    return {0, {}};
}

std::pair<uint64_t, std::vector<std::u16string>> PendingCloudChecks::Take(
    const std::u16string& md5, const EndTask& end) {
    std::unique_lock hold(lock_);
    for (auto& [id, entry] : tasks_) {
        for (auto file = entry.files.begin(); file != entry.files.end(); ++file) {
            if (!SameMd5(file->md5, md5)) continue;
            std::pair<uint64_t, std::vector<std::u16string>> result{id, std::move(file->paths)};
            entry.files.erase(file);
            if (entry.files.empty() && entry.endReady && end) end(id, entry.type);
            return result;
        }
    }
    return {0, {}};
}

bool PendingCloudChecks::EndReady(uint64_t taskId) const {
    std::shared_lock hold(lock_);
    auto found = tasks_.find(taskId);
    return found == tasks_.end() || found->second.endReady;
}

void PendingCloudChecks::SetState(uint64_t taskId, int32_t type, bool endReady) {
    std::unique_lock hold(lock_);
    auto found = tasks_.find(taskId);
    if (found == tasks_.end()) return;
    found->second.endReady = endReady;
    if (type != 0) found->second.type = type;
}

void PendingCloudChecks::TakeInto(std::vector<PendingFile>& batch, const PendingFile& record) {
    for (PendingFile& file : batch) {
        if (SameMd5(file.md5, record.md5)) {
            file.paths = record.paths;
            return;
        }
    }
    batch.push_back(record);
}

}  // namespace Velnor::Judging
