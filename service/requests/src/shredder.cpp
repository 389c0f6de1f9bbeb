#include "velnor/requests/shredder.h"

#include "kestrin/guid.h"

namespace Velnor::Requests {

using Velnor::Seams::EventSink;

namespace {

// The status texts shred and wipe jobs are recorded with; clients show them as they are.
constexpr std::u16string_view kShredQueuedStatus =
    u"S\u00C4\u00B1raya al\u00C4\u00B1nd\u00C4\u00B1";
constexpr std::u16string_view kWipeRunningStatus = u"Bo\u00C5\u0178 Alanlar Siliniyor";

}  // namespace

Shredder::Shredder(Velnor::Database::ServiceDatabase& database, EventSink& events)
    : database_(database), events_(events) {}

std::optional<Shredder::ShredJob> Shredder::TakeShredJob() {
    std::lock_guard hold(lock_);
    return std::exchange(shredJob_, std::nullopt);
}

std::optional<ShredderDiskEntry> Shredder::TakeWipeJob() {
    std::lock_guard hold(lock_);
    return std::exchange(wipeJob_, std::nullopt);
}

SerializedObject Shredder::ShredFiles(const RequestCall& call,
                                      const ServiceSetShredderMethodsRequest& arg) {
    std::vector<ServiceSetShredderMethodsRequest> entries;
    for (const std::u16string& path : arg.Files) {
        ServiceSetShredderMethodsRequest entry;
        entry.Id = Kestrin::Guid::NewGuidString();
        entry.PathName = path;
        entry.Status = std::u16string(kShredQueuedStatus);
        entries.push_back(std::move(entry));
    }
    database_.AddDataShredderEntries(entries);
    ServiceShredderResponse result;
    result.Entries = entries;
    // The paths are an administrator's: they go to those who may list them.
    events_.BroadcastAbout(call.peer.Uid, ServiceEvent::MakeShredderResponse(result));
    std::lock_guard hold(lock_);
    shredJob_ = ShredJob{arg.Method, std::move(entries)};
    return {};
}

SerializedObject Shredder::WipeDisks(const RequestCall& call,
                                     const ServiceShredderDisksRequest& arg) {
    std::vector<ShredderDiskEntry> jobs;
    for (const ShredderDiskEntry& disk : arg.Disks) {
        ShredderDiskEntry job;
        job.Id = Kestrin::Guid::NewGuidString();
        job.PathName = disk.PathName;
        job.Status = std::u16string(kWipeRunningStatus);
        job.Method = disk.Method;
        {
            std::lock_guard hold(lock_);
            wipeJob_ = job;
        }
        jobs.push_back(std::move(job));
    }
    // Named by an administrator, as the shred paths are: told to those who may list them.
    events_.BroadcastAbout(call.peer.Uid, ServiceEvent::MakeShredderDisks(jobs));
    return {};
}

SerializedObject Shredder::GetShredderFiles(const RequestCall& call) {
    ServiceGetShredderFilesResponse files;
    // Only administrators record shred jobs: a user who is not one has none to list.
    if (call.rights.admin) files.Entries = database_.GetDataShredderEntries();
    return ServiceResponse::MakeShredderFiles(files);
}

}  // namespace Velnor::Requests
