// Real-time file protection: the file filter's client and the on-access decision over the
// service's file judge and its caches, and the real-time cloud checks. It connects to vfsflt
// whenever the filter is there, and when the signature set changes it has the filter forget
// the verdicts of the old set (the opens that wait are judged, not let go). Suspicious files
// wait for the cloud's verdict on a thread of their own (see RealTimeCloud); the cloud's
// verdicts on contents go to the judge's hash verdict cache. Detections take the real-time
// detection road of threat protection.
//
// Threads: made and destroyed on one thread; the rest from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "velnor/cloud/cloud_host.h"
#include "velnor/judging/service_judge.h"
#include "velnor/realtime/on_access_scan.h"
#include "velnor/seams/service_site.h"
#include "velnor/threats/real_time_detections.h"

namespace Velnor::Realtime {

struct RealTimeOptions {
    OnAccessOptions scan;
    // The signature-set version the judge's verdicts come from (0 when none is loaded).
    std::function<int32_t()> databaseVersion;
    std::u16string programFile;  // the service program; its folder is never scanned
    FileFilterClientOptions client;  // paths and decide are filled in
    // The cloud service's settings; null, or no hash-submission address: no cloud checks.
    std::function<Velnor::Cloud::CloudSettings()> cloudSettings;
};

class RealTimeProtection {
  public:
    // `judge` and `detections` outlive this object; the site is copied.
    RealTimeProtection(const Seams::ServiceSite& site, Judging::ServiceJudge& judge,
                       Threats::RealTimeDetections& detections, RealTimeOptions options);
    // Disconnects; the cloud thread settles what it still holds into the judge's caches.
    ~RealTimeProtection();
    RealTimeProtection(const RealTimeProtection&) = delete;
    RealTimeProtection& operator=(const RealTimeProtection&) = delete;

    // Starts connecting to the filter (again and again until it is there), once the judge's
    // caches may be used.
    void Start();
    // Disconnects from the filter and seeks it no more (the service stops); the cloud
    // thread ends with the object. More than once.
    void Stop();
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

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The program's folder: the folder the real-time client tells the filter to leave alone, and
// one of the product folders the judge lets be.
std::u16string FolderOfProgram(const std::u16string& programFile);

}  // namespace Velnor::Realtime
