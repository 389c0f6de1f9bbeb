// The shredder entries: shred jobs of files (recorded and announced, the latest kept for the
// shredding worker) and free-space wipe jobs of disks. Only administrators make them, and
// only root and the administrators hear of and list their paths.
//
// Threads: any member from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "velnor/requests/request_call.h"
#include "velnor/database/service_database.h"
#include "velnor/seams/event_sink.h"

namespace Velnor::Requests {

class Shredder {
  public:
    struct ShredJob {
        int32_t method = 0;
        std::vector<ServiceSetShredderMethodsRequest> entries;
    };

    Shredder(Velnor::Database::ServiceDatabase& database, Velnor::Seams::EventSink& events);

    // The latest jobs not yet taken by the worker that carries them out.
    std::optional<ShredJob> TakeShredJob();
    std::optional<ShredderDiskEntry> TakeWipeJob();

    // ---- Requests ----------------------------------------------------------------------
    SerializedObject ShredFiles(const RequestCall&, const ServiceSetShredderMethodsRequest&);
    SerializedObject WipeDisks(const RequestCall&, const ServiceShredderDisksRequest&);
    SerializedObject GetShredderFiles(const RequestCall&);

  private:
    Velnor::Database::ServiceDatabase& database_;
    Velnor::Seams::EventSink& events_;
    std::mutex lock_;
    std::optional<ShredJob> shredJob_;
    std::optional<ShredderDiskEntry> wipeJob_;
};

}  // namespace Velnor::Requests
