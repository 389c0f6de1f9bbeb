// How the removable-drive control of threat protection meets the host: it watches drives
// arrive and leave on a thread of its own, and asks the host for the removable-media scan
// mode, the removable-disk whitelist and the start of removable-drive scans.
//
// Threads: every member of RemovableDriveHost may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/messages.h"

namespace Velnor::Seams {

class RemovableDriveHost {
  public:
    virtual ~RemovableDriveHost() = default;
    // The setting removableMediaScanType (1 nothing, 2 and 3 scan, others announce).
    virtual int32_t RemovableMediaScanType() = 0;
    // A copy of the removable-disk whitelist.
    virtual std::vector<RemovableDiskWhiteListData> RemovableDiskWhiteList() = 0;
    // Queues a removable-drive scan (type 3) of the paths for the service itself; the task
    // id comes from the host's task-id source.
    virtual void StartRemovableDriveScan(std::vector<std::u16string> paths) = 0;
};

// The removable-drive control: from Start to its destruction it watches the drives.
class RemovableDriveControl {
  public:
    // Stops watching and waits for the watcher thread.
    virtual ~RemovableDriveControl() = default;
    // Records the removable drives present (no scan, no event), then starts watching.
    // Once, when the host's lists are loaded.
    virtual void Start() = 0;
};

}  // namespace Velnor::Seams
