// Real-time file protection: the file filter's client, the on-access decision, the file
// judge (which the on-demand scans share) and the scan cache, over the service's site. It connects to vfsflt whenever the
// filter is there, and when the signature set changes it has the filter forget the
// verdicts of the old set (the opens that wait are judged, not let go). Suspicious files wait for the cloud's verdict on a
// thread of their own (see RealTimeCloud); the cloud's verdicts on contents are kept in a
// hash verdict cache beside the scan cache, saved with it.
//
// Threads: made and destroyed on one thread; ScanProcessImage and the caches from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "velnor/cloud/cloud_host.h"
#include "velnor/judging/scan_cache.h"
#include "velnor/judging/verdict_caches.h"
#include "velnor/realtime/on_access_scan.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Protection {

struct RealTimeOptions {
    // The judge's options; the caches are filled in (this object's), and the program folder.
    FileJudgeOptions judging;
    OnAccessOptions scan;
    std::u16string programFile;  // the service program; its folder is never scanned
    FileFilterClientOptions client;  // paths and decide are filled in
    // The cloud service's settings; null, or no hash-submission address: no cloud checks.
    std::function<Velnor::Cloud::CloudSettings()> cloudSettings;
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
    // The filter is (again) ready: a client that lost it connects at once.
    void FilterReady();
    // The engine now judges with another signature set (called after each load; any
    // thread). Also noticed at the next question the filter asks.
    void SignaturesChanged();
    // The rules a verdict is made under changed (the exclusions, the switches): the
    // verdicts the client remembers (and the kernel's clean marks) go, so that the next
    // open of each file is judged under the new ones. Any thread.
    void RulesChanged();
    // The cloud service's settings changed (any thread; returns at once): whether a cloud
    // server is set is read again.
    void CloudSettingsChanged();
    ProcessImageScanResult ScanProcessImage(const std::u16string& path, uint32_t processId);
    // The same for an image open on `fd` (OnAccessScanner::ScanProcessImage).
    ProcessImageScanResult ScanProcessImage(int fd, const std::u16string& path, uint32_t processId,
                                            bool named, std::function<void()>* report);

    // The service's verdict caches and its file judge, which the on-demand scans share; they
    // live as long as this object and are usable once it has started.
    ScanCache& Cache();
    HashVerdictCache& HashVerdicts();
    const FileJudge& Judge() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Velnor::Protection
