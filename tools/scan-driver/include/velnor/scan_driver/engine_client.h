// The scan driver's side of the engine: loads libumbrane.so, makes the engine object
// through CreateInstance, initialises it on a signature folder and scans paths (files or
// folder trees) through file-scan tasks, handing every verdict to a callback.
//
// Threading: Scan spreads the paths it is given over `threads` threads, and every thread
// helps with the folders' tasks, so the callback is called from any of them, one call at a
// time. Failure: Open and Initialize return an error text (empty on success); Scan reports
// every file, unreadable ones at level 0, and every named path that does not exist. A
// named path that is neither a regular file nor a folder (a FIFO, a device, a socket) is
// reported at level 0 with its reason, never opened for reading; a folder's walk passes
// such files by.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "umbrane/scanning.h"

namespace Velnor::ScanDriver {

struct Verdict {
    std::string path;
    int32_t level = 0;
    std::string threatName;  // empty when nothing matched
    std::string md5;         // empty when the scan did not hash the content
    std::vector<Verdict> inner;  // the members of an archive, each named inside it
    std::string incomplete;      // why the members were not all scanned; empty when they were
    std::string reason;          // why a file has no verdict, where that is known (level 0)
    int openError = 0;           // the errno of the driver's failed open of a named path, else 0
};

// Why a file of that mode, neither a regular file nor a folder, is not scanned.
std::string SpecialFileReason(mode_t mode);

// The library beside the running program.
std::string DefaultLibraryPath();
// The signature sets: the service's own, the one updates replace
// ($VELNOR_ROOT/var/lib/VELNOR/Granite/Signatures, root's alone to read), and the bundled
// one installed beside the program (/opt/VELNOR/Granite/Signatures).
std::string ServiceDatabaseFolder();
std::string BundledDatabaseFolder();
// The set the driver uses without --db: the service's when this user may read it, else the
// bundled one.
std::string DefaultDatabaseFolder();

class EngineClient {
  public:
    EngineClient() = default;
    ~EngineClient();
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    std::string Open(const std::string& libraryPath);
    std::string Initialize(const std::string& databaseFolder);

    // Scans each path with flags, `threads` paths at a time: a file through the one
    // descriptor the driver opens for it, a folder by a task that every thread helps with
    // once no path is left. With one thread, paths are scanned in the order given.
    // `missing` hears of each path that does not exist, one call at a time with `report`.
    void Scan(const std::vector<std::string>& paths, uint32_t flags, unsigned threads,
              const std::function<void(const Verdict&)>& report,
              const std::function<void(const std::string&)>& missing);

    Umbrane::IUmbrane* Engine() const noexcept { return engine_.Get(); }

  private:
    void* library_ = nullptr;
    platform::com::ComPtr<Umbrane::IUmbrane> engine_;
    platform::com::ComPtr<Umbrane::IUmbrane2> opened_;  // null when the engine has no such scan
};

// What a result object says, as texts.
Verdict ReadVerdict(Umbrane::IFileScanResult& result);

}  // namespace Velnor::ScanDriver
