// The service's threat protection: the quarantine store, the threat actions and the
// real-time detection road, made once from the host's site over the service's file judge,
// and the quarantine requests over them. The scan worker hands its detections to
// Actions().HandleDetection, real-time protection to Detections(); the threat actions judge
// the images of the processes they would end through Detections() as well.
//
// Threads: every member from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velnor/seams/service_site.h"
#include "velnor/judging/file_judge.h"
#include "velnor/threats/quarantine_store.h"
#include "velnor/threats/real_time_detections.h"
#include "velnor/threats/threat_actions.h"

namespace Velnor::Threats {

class ThreatProtection {
  public:
    // Makes the store over site's Quarantine folder and database and starts the
    // kill-and-delete thread; the site's folders and database may still be empty. `judge`
    // judges process images and outlives this object; the actions' imageInfected is this
    // object's. checkpoint, when given, is the store's (see QuarantineStore::Options).
    ThreatProtection(
        const Seams::ServiceSite& site, const Judging::FileJudge& judge,
        ThreatActions::Options options = {},
        std::function<void(QuarantineStore::Step, const std::u16string&)> checkpoint = {});
    // Once folders and database are in place: the store's start-up recovery, and the
    // deletion of the originals it found still waiting. Later calls do nothing.
    void Start();

    QuarantineStore& Store() { return store_; }
    ThreatActions& Actions() { return actions_; }
    RealTimeDetections& Detections() { return detections_; }

    // ---- The quarantine requests -----------------------------------------------------
    // A restored file is left alone by every scan from the moment it appears: before it is
    // made, its exclusion is stored (its path where it is put back, and the size and MD5 of
    // the content the archive held) and exclusionsChanged is called to put the stored list
    // in force; a file that then could not be put back loses that exclusion again (and
    // exclusionsChanged is called again). A restore whose exclusion cannot be stored does
    // not happen.
    //
    // Restores each item to the folder it came from, as the owner of the file it was (see
    // QuarantineStore::RestoreInPlace); way of adding 0 with secondVariant, else 2.
    // requester is logged. True when one was restored.
    bool RestoreItems(const std::vector<std::u16string>& ids, bool secondVariant,
                      uid_t requester, const std::function<void()>& exclusionsChanged);
    // The item into folder (see QuarantineStore::Restore), with the actor's rights when
    // there is one; way of adding 2.
    bool RestoreItem(const std::u16string& id, const std::u16string& folder,
                     const std::optional<platform::UserIdentity>& actor,
                     const std::function<void()>& exclusionsChanged);
    void DeleteItem(const std::u16string& id);
    void DeleteAllItems();
    // Packs the file into its archive (when quarantine is on) and queues it for removal,
    // with the actor's rights when there is one (see DetectedFile::actor).
    void QuarantineFile(uint64_t taskId, const Quarantine& record, int32_t killValue,
                        bool killFlag, const std::optional<platform::UserIdentity>& actor = {});

  private:
    Database::ServiceDatabase& database_;
    std::function<void(std::string_view)> log_;
    QuarantineStore store_;
    // Before the actions, whose thread asks it to judge images until that thread ends.
    RealTimeDetections detections_;
    ThreatActions actions_;
    std::once_flag started_;
};

}  // namespace Velnor::Threats
