#include "pending_requests.h"

namespace Velnor::Connector {

std::shared_ptr<PendingRequestTable::DetailsTask::TaskHandle> PendingRequestTable::Register(
    int64_t key) {
    std::lock_guard hold(lock_);
    auto [entry, added] = entries_.try_emplace(key);
    if (added) entry->second.waiter = DetailsTask::TaskHandle::Create();
    return entry->second.waiter;
}

void PendingRequestTable::AddPage(const ServiceScanLogDetailsEventArgument& page) {
    std::lock_guard hold(lock_);
    auto all = entries_.find(kAllDetails);
    for (const ScanLogDetail& detail : page.Items) {
        if (all != entries_.end()) all->second.received.push_back(detail);
        if (detail.TaskId == kAllDetails) continue;
        if (auto task = entries_.find(detail.TaskId); task != entries_.end()) {
            task->second.received.push_back(detail);
        }
    }
    if (!page.IsLastPage) return;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        auto next = std::next(entry);
        if (entry->first == kAllDetails || !entry->second.received.empty()) {
            CompleteLocked(entry);
        }
        entry = next;
    }
}

void PendingRequestTable::Complete(int64_t key) {
    std::lock_guard hold(lock_);
    if (auto entry = entries_.find(key); entry != entries_.end()) CompleteLocked(entry);
}

void PendingRequestTable::Forget(int64_t key) {
    std::lock_guard hold(lock_);
    entries_.erase(key);
}

size_t PendingRequestTable::Size() {
    std::lock_guard hold(lock_);
    return entries_.size();
}

void PendingRequestTable::CompleteLocked(std::map<int64_t, Entry>::iterator entry) {
    Entry taken = std::move(entry->second);
    entries_.erase(entry);
    // The waiter's continuations run here; the connector attaches none, so the lock held
    // meanwhile reaches no other code.
    taken.waiter->SetResult(taken.received);
}

}  // namespace Velnor::Connector
