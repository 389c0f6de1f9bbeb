#include "pending_requests.h"

#include <algorithm>

namespace Velnor::Connector {

// Completions run under the lock; the connector attaches no continuation to these waiters,
// so it reaches no other code.
void PendingRequestTable::Finish(Entry& entry, Details result) {
    if (!entry.abandoned) entry.waiter->SetResult(std::move(result));
}

PendingRequestTable::Waiter PendingRequestTable::Start(std::optional<int64_t> task,
                                                       const std::function<bool()>& send) {
    Waiter waiter = DetailsTask::TaskHandle::Create();
    // Entered and sent under the order lock, not the table's: sending may wait for the
    // request worker, which may be completing a transfer in the table meanwhile.
    std::lock_guard order(order_lock_);
    {
        std::lock_guard hold(lock_);
        entries_.push_back(Entry{waiter, task, {}, false, false});
    }
    if (!send()) Unsent(waiter);
    return waiter;
}

void PendingRequestTable::AddPage(const ServiceScanLogDetailsEventArgument& page) {
    std::lock_guard hold(lock_);
    // A listing cut short ends at the next one's first page.
    if (page.IsFirstPage && !entries_.empty() && entries_.front().begun) {
        Finish(entries_.front(), std::nullopt);
        entries_.pop_front();
    }
    // A task's transfer that meets another task's details: its own listing never came.
    while (!entries_.empty() && entries_.front().task &&
           std::any_of(page.Items.begin(), page.Items.end(), [&](const ScanLogDetail& d) {
               return d.TaskId != *entries_.front().task;
           })) {
        Finish(entries_.front(), std::nullopt);
        entries_.pop_front();
    }
    // Pages nobody here waits for (a transfer whose request was dropped) are let go.
    if (entries_.empty()) return;
    Entry& front = entries_.front();
    front.begun = true;
    if (!front.abandoned) {
        front.received.insert(front.received.end(), page.Items.begin(), page.Items.end());
    }
    if (!page.IsLastPage) return;
    Finish(front, std::move(front.received));
    entries_.pop_front();
}

void PendingRequestTable::Unsent(const Waiter& waiter) {
    std::lock_guard hold(lock_);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.waiter == waiter; });
    if (found == entries_.end() || found->begun) return;
    Finish(*found, std::nullopt);
    entries_.erase(found);
}

void PendingRequestTable::Abandon(const Waiter& waiter) {
    std::lock_guard hold(lock_);
    for (Entry& entry : entries_) {
        if (entry.waiter != waiter) continue;
        entry.abandoned = true;
        entry.received.clear();
    }
}

void PendingRequestTable::FailAll() {
    std::lock_guard hold(lock_);
    for (Entry& entry : entries_) Finish(entry, std::nullopt);
    entries_.clear();
}

size_t PendingRequestTable::Size() {
    std::lock_guard hold(lock_);
    return entries_.size();
}

}  // namespace Velnor::Connector
