// The log transfers a connection to the service is waiting for: the scan-log details the
// service pushes as pages of event 32 after a details request (60 for one task, 81 for all).
//
// The service sends a client the listings it asked for alone, each whole, one after another
// in the order asked (docs/ipc-protocol.md, Lists), and every listing opens with a page that
// has IsFirstPage set and closes with one that has IsLastPage set. So the transfers of one
// connection are matched to listings by order: a transfer is entered as its request is
// queued, pages belong to the oldest transfer still open, and its last page completes it.
// A first page that meets a transfer already under way means its listing was cut short (the
// service ended it without the closing page): that transfer fails and the page opens the
// next one's listing. A page with details of another task than the one a transfer asked for
// is not its listing: that transfer's never came, and it fails.
//
// Threads: Start, Abandon and FailAll from any thread; pages arrive on the event worker.
// One lock guards the table.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ipc/messages.h"
#include "kestrin/concurrency/task.h"

namespace Velnor::Connector {

class PendingRequestTable {
  public:
    // A transfer's details, or nothing when it failed.
    using Details = std::optional<std::vector<ScanLogDetail>>;
    using DetailsTask = Kestrin::Concurrency::Task<Details>;
    using Waiter = std::shared_ptr<DetailsTask::TaskHandle>;

    // Enters a transfer and queues its request by calling send, one Start at a time, so that
    // transfers are in the order their requests go out. A send that fails (false) leaves no
    // entry and the waiter completed as failed.
    // task: the task whose details the request asks for (60), none for all details (81).
    Waiter Start(std::optional<int64_t> task, const std::function<bool()>& send);
    // One page of event 32.
    void AddPage(const ServiceScanLogDetailsEventArgument& page);
    // The transfer's request never reached the service: its entry goes, failed, unless its
    // listing has begun.
    void Unsent(const Waiter& waiter);
    // The transfer's caller gave up: its entry stays until its listing ends (so the ones
    // after it keep their listings), but what it receives is dropped.
    void Abandon(const Waiter& waiter);
    // The connection broke: every transfer fails and the table is empty.
    void FailAll();
    size_t Size();

  private:
    struct Entry {
        Waiter waiter;
        std::optional<int64_t> task;
        std::vector<ScanLogDetail> received;
        bool begun = false;      // a page of its listing has come
        bool abandoned = false;
    };
    void Finish(Entry& entry, Details result);

    std::mutex order_lock_;  // one Start at a time: entries in the order requests go out
    std::mutex lock_;
    std::deque<Entry> entries_;
};

}  // namespace Velnor::Connector
