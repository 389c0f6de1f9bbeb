// Real-time file protection: the file filter's client, the on-access decision and the
// scan cache they share, over the service's site. It connects to vfsflt whenever the
// filter is there and reconnects when the signature set changes, so that the filter
// forgets the verdicts of the old set.
//
// Threads: made and destroyed on one thread; ScanProcessImage from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "velnor/protection/on_access_scan.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Protection {

struct RealTimeOptions {
    OnAccessOptions scan;      // isExcluded: the site's white list when empty
    std::u16string programFile;  // the service program; its folder is never scanned
    FileFilterClientOptions client;  // paths and decide are filled in
};

class RealTimeProtection {
  public:
    RealTimeProtection(const ServiceSite& site, RealTimeOptions options);
    ~RealTimeProtection();  // disconnects and saves the scan cache
    RealTimeProtection(const RealTimeProtection&) = delete;
    RealTimeProtection& operator=(const RealTimeProtection&) = delete;

    // Starts connecting to the filter (again and again until it is there).
    void Start();
    bool Connected() const;
    ProcessImageScanResult ScanProcessImage(const std::u16string& path, uint32_t processId);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Velnor::Protection
