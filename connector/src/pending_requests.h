// The log transfers one Connector object is waiting for: the scan-log details the service
// pushes as pages of event 32 after a details request.
//
// A transfer is registered under a key before its request goes out: the task id for the
// details of one task (request 60), kAllDetails for every stored detail (request 81). Pages
// bring details; a details page adds each detail to the transfer of its task, and to the
// kAllDetails transfer, when such a transfer is waiting. Details nobody waits for are dropped
// at once, so pages of transfers other clients started (they reach every client) leave
// nothing behind. The last page of a pass carries no detail, so it cannot say whose pass it
// ends: it completes the kAllDetails transfer, and a task's transfer once that has received
// details (a task is asked for only when it has detections), so the end of a pass another
// client started before ours does not cut ours short.
//
// Threads: the owner registers and waits on its own thread; pages arrive on the event
// worker. One lock guards the table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc/messages.h"
#include "kestrin/concurrency/task.h"

namespace Velnor::Connector {

class PendingRequestTable {
  public:
    using DetailsTask = Kestrin::Concurrency::Task<std::vector<ScanLogDetail>>;
    static constexpr int64_t kAllDetails = 2;

    // Registers a waiter under the key unless one is already there (that one stays and is
    // returned).
    std::shared_ptr<DetailsTask::TaskHandle> Register(int64_t key);
    // One page of event 32.
    void AddPage(const ServiceScanLogDetailsEventArgument& page);
    // Completes the key's waiter with what it received and removes it; nothing when the key
    // has no entry.
    void Complete(int64_t key);
    // Removes the key's entry without completing it (its caller gave up).
    void Forget(int64_t key);
    size_t Size();

  private:
    struct Entry {
        std::shared_ptr<DetailsTask::TaskHandle> waiter;
        std::vector<ScanLogDetail> received;
    };
    void CompleteLocked(std::map<int64_t, Entry>::iterator entry);

    std::mutex lock_;
    std::map<int64_t, Entry> entries_;
};

}  // namespace Velnor::Connector
