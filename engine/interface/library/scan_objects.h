// The engine object's class and the objects its scans hand out (results, tasks, event
// arguments, database information), made from the engine core's values. Each maker
// gives the new object with one reference, or throws std::bad_alloc.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/com/com.h"
#include "platform/unique_fd.h"
#include "umbrane/engine.h"
#include "umbrane/file_scan_task.h"
#include "umbrane/scanning.h"

namespace Umbrane::Impl {

platform::com::ComPtr<IUnknown> NewUmbrane();

platform::com::ComPtr<IFileScanResult> NewFileScanResult(const ScanResult& result);
platform::com::ComPtr<IDatabaseInfo> NewDatabaseInfo(const Data::DatabaseInfo& info);
// The task keeps work alive; the listener is neither owned nor referenced.
platform::com::ComPtr<ITask> NewFileScanTask(std::shared_ptr<detail::FileScanTaskImpl> work);
// A task that scans the file open as fd (the task's own descriptor) with core on a thread
// of its own, holding owner (the engine object, which owns core) until the scan ends; the
// task's Cancel, or the deadline when there is one, stops the scan. Throws
// std::system_error when no thread can be had.
platform::com::ComPtr<ITask> NewOpenFileScanTask(
    const Engine& core, platform::com::ComPtr<IUnknown> owner, platform::UniqueFd fd, uint64_t size,
    std::u16string displayPath, uint32_t flags,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// A task already complete with the lookup's answer.
platform::com::ComPtr<ITask> NewUrlScanTask(UrlLookupResult lookup);
// Reports each file of a task to listener (may be null: nothing is reported).
std::unique_ptr<detail::FileScanObserver> NewListenerObserver(IFileScanTaskEventListener* listener);

}  // namespace Umbrane::Impl
