// The service's threat protection as the host sees it: the quarantine store and the threat
// actions, made once from the host's site, and the ProtectionOperations the request
// handlers call. The scan worker takes the same ThreatProtection and hands its detections
// to Actions().HandleDetection.
//
// Threads: every member from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "velnor/protection/exclusions.h"
#include "velnor/protection/quarantine_store.h"
#include "velnor/protection/threat_actions.h"
#include "velnor/seams/protection_operations.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Protection {

class ThreatProtection {
  public:
    // Makes the store over site's Quarantine folder and database and starts the
    // kill-and-delete thread; the site's folders and database may still be empty.
    // checkpoint, when given, is the store's (see QuarantineStore::Options).
    ThreatProtection(const ServiceSite& site, ThreatActions::Options options = {},
                     std::function<void(QuarantineStore::Step, const std::u16string&)>
                         checkpoint = {});
    // Once folders and database are in place: the store's start-up recovery, and the
    // deletion of the originals it found still waiting. Later calls do nothing.
    void Start();

    QuarantineStore& Store() { return store_; }
    ThreatActions& Actions() { return actions_; }

  private:
    QuarantineStore store_;
    ThreatActions actions_;
    std::once_flag started_;
};

// The request side over protection: quarantine requests go to the store and the actions,
// and a change of the stored exclusions (a restore adds its own) is read into exclusions,
// the list every scan asks; what belongs to other parts (drives, cloud checks, signatures,
// mail verdicts, analysis, verdict caches) goes to rest. The result owns protection, so
// that the kill-and-delete thread ends while the host's database and folders are still
// there.
std::unique_ptr<ProtectionOperations> MakeProtectionOperations(
    std::unique_ptr<ThreatProtection> protection, ServiceDatabase& database,
    std::shared_ptr<ExclusionList> exclusions, std::unique_ptr<ProtectionOperations> rest);

}  // namespace Velnor::Protection
