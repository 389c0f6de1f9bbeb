// The cloud service in the service: the settings the scan worker's hash checks and sample
// uploads are made with, and the analysis submissions of requests 14 and 33.
//
// Settings (the service's settings snapshot, taken at each use): "cloudServer", the cloud
// service as "https://host[:port]" (none: files that wait for the cloud are counted as
// scanned with an error result); the update server ("updateServers") receives analysis
// submissions; "updateCaFile" (or VELNOR_CA_FILE) names the trust anchors of both; "cFM"
// the sample upload limit in MiB, "cHM" the largest content hashed for the check in MiB,
// "cScanType" whether clean programs are checked too (2).
//
// Threads: the settings function from any thread; submissions run one after another on a
// thread of the operations, which ends when they are destroyed.
#pragma once

#include <functional>
#include <memory>

#include "velnor/cloud/cloud_host.h"
#include "velnor/seams/protection_operations.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Host {

// The cloud settings of the service over site's settings; `suggestedAction` gives the
// action a detection of the hash checks suggests (0 when empty).
std::function<Velnor::Cloud::CloudSettings()> MakeCloudSettings(
    const Velnor::Seams::ServiceSite& site, std::function<int32_t()> suggestedAction);

// The analysis submissions of the service: each sent in turn, in the order given, on a
// thread of the object's own, which ends with it (a submission under way first).
class AnalysisSubmissions {
  public:
    explicit AnalysisSubmissions(const Velnor::Seams::ServiceSite& site);
    ~AnalysisSubmissions();
    AnalysisSubmissions(const AnalysisSubmissions&) = delete;
    AnalysisSubmissions& operator=(const AnalysisSubmissions&) = delete;

    // Queues the submission; returns at once.
    void Submit(const ServiceSendToAnalysisRequest& analysis,
                const Velnor::Seams::AnalysisRequester& requester);

  private:
    class Sender;
    std::unique_ptr<Sender> sender_;
};

}  // namespace Velnor::Host
