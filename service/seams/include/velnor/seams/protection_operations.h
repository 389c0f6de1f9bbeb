// The protection side of the service as the host sees it: what requests need of threat
// protection (quarantine archives, drives, verdict caches, mail verdicts, analysis
// submissions), what its protections judge right now, and the on-demand scan worker it
// makes. It reads the engine and the host's switches through ProtectionHost.
//
// Threads: any member of both interfaces from any thread at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipc/messages.h"
#include "velnor/seams/driver_daemons.h"
#include "velnor/seams/scan_worker.h"

namespace Umbrane {
struct IUmbrane;
}

namespace Velnor::Seams {

// Who named a file the service is to act on: root (uid 0, also the service itself) acts
// with every right, any other user, an administrator too, only where that user's own
// file-system ids and groups allow. An analysis sends a file only when its requester may
// read it (root for the service's own quarantine archives).
struct FileRequester {
    uid_t uid = 0;
    gid_t gid = 0;
};
using AnalysisRequester = FileRequester;

// What the protections judge at this moment.
struct ProtectionReadiness {
    bool filesJudged = false;    // real-time protection is the file filter's client
    bool packetsJudged = false;  // web protection's packet thread runs
};

// What the protection side reads of the host while it runs.
class ProtectionHost {
  public:
    virtual ~ProtectionHost() = default;
    // The current engine, kept alive while the caller holds it; null when none is loaded.
    virtual std::shared_ptr<Umbrane::IUmbrane> Engine() = 0;
    // The versions of the loaded main and URL signature databases (0 when none).
    virtual int32_t DatabaseVersion() = 0;
    virtual int64_t UrlDatabaseVersion() = 0;
    // The computer-protection switch: opened files are to be judged.
    virtual bool RealTimeOn() = 0;
    // The web and computer-protection switches: packets are to be judged.
    virtual bool WebFilteringOn() = 0;
    // The largest file scanned, in KB; below 1 no limit.
    virtual int64_t MaxFileSizeKb() = 0;
    // The file types to scan, upper case (empty: every type); the list in force, unchanged
    // while held.
    virtual std::shared_ptr<const std::vector<std::u16string>> FileTypesToBeScanned() = 0;
    // Whether the timing logs are written (setting "realTimeScanLogActive").
    virtual bool RealTimeScanLogActive() = 0;
    // The suggested action and the suspicious- and archive-scan switches as stored, held in
    // memory.
    virtual int32_t SuggestedAction() = 0;
    virtual bool SuspiciousScanOn() = 0;
    virtual bool ArchiveScanOn() = 0;
    // What the protections judge (Readiness) has changed: the host tells its clients.
    virtual void ReadinessChanged() {}
};

class ProtectionOperations {
  public:
    virtual ~ProtectionOperations() = default;
    // Called once at start-up, when the data folders and the database are in place and the
    // engine has been loaded: finishes what a stopped run left under way and starts
    // real-time protection, and web protection, which waits for the engine.
    virtual void Start() = 0;
    // The restores: each item restored gets an exclusion (its path where it now is, and the
    // size and MD5 of its content) that the scans and real-time protection have in force
    // before the file appears; an item that stays quarantined keeps none.
    //
    // Restores each quarantined item to where it came from (archive and row removed), made
    // as the owner of the file it was, with that owner's rights, through folders none of
    // which is a link, never over a file; the requester is logged. Way of adding 0 with
    // secondVariant (request 12), else 2. True when one was restored.
    virtual bool RestoreQuarantineItems(const std::vector<std::u16string>& ids,
                                        bool secondVariant, const FileRequester& requester) = 0;
    // Extracts the item into the folder as a new file of the requester's, made only where
    // the requester may write and never over a file already there, then removes its archive
    // and row; false when it could not be restored (then nothing is removed). A requester
    // other than root restores only items whose file it owned. Way of adding 2.
    virtual bool RestoreQuarantineItem(const std::u16string& id, const std::u16string& folder,
                                       const FileRequester& requester) = 0;
    // Deletes the item's archive file and its row.
    virtual void DeleteQuarantineItem(const std::u16string& id) = 0;
    // Deletes every item of the quarantine, each as DeleteQuarantineItem does.
    virtual void DeleteAllQuarantineItems() = 0;
    // Packs the file into its archive (when quarantine is on) and queues it for removal,
    // both with the requester's rights; the processes ended are those running the content
    // packed (its MD5 as computed from the file opened, never the record's), and for a
    // requester other than root only its own.
    virtual void QuarantineFile(uint64_t taskId, const Quarantine& record, int32_t killValue,
                                bool killFlag, const FileRequester& requester) = 0;
    // Drops the file's verdict from the scan cache, so that its next open is judged again.
    virtual void RemoveFromScanCache(const std::u16string& path) = 0;
    // The stored exclusions (table WhiteList) changed, or are to be read for the first
    // time: the scans' list in memory reads them again before this returns. Throws the
    // database's error (the list in force then stays as it was).
    virtual void ExclusionsChanged() = 0;
    // The drives; filter 2 with allDrives false: the removable ones.
    virtual std::vector<LogicalDriveInfo> EnumerateDrives(int32_t driveType, bool allDrives) = 0;
    // Writes the verdict caches to their files.
    virtual void SaveVerdictCaches() = 0;
    // Forgets the cloud's verdicts on contents (an update asked for it).
    virtual void ForgetCloudVerdicts() = 0;
    // The engine has loaded another signature set: verdicts of the old one are forgotten, and
    // web protection is started where it still waits.
    virtual void SignaturesChanged() = 0;
    // The stored cloud server changed: the protections that ask the cloud read it again.
    // Any thread; returns at once.
    virtual void CloudSettingsChanged() = 0;
    // The mail verdict of a sender address (ANSI text).
    virtual int32_t GetDomainVerdict(const std::string& address) = 0;
    // Submits an analysis (upload with the file for types 1 and 3, request only for 2 and 4).
    virtual void SubmitAnalysis(const ServiceSendToAnalysisRequest& analysis,
                                const AnalysisRequester& requester) = 0;
    virtual ProtectionReadiness Readiness() const = 0;
    // A driver daemon has ended (running false) or is ready again (true, also the first
    // time): a protection that runs through it gives up the connection that went with the
    // daemon, or connects to the new one at once.
    virtual void DaemonChanged(DriverDaemon daemon, bool running) {}
    // The service stops: the protections that seek their daemon again once it has gone
    // (real-time protection, the process guard's reports) disconnect and seek it no more.
    // Before the daemons are stopped; more than once; the operations stay usable otherwise
    // until they are destroyed.
    virtual void StopDaemonClients() {}
    // The switches that decide whether packets are judged (ProtectionHost::WebFilteringOn)
    // changed: web protection looks at them at once. Any thread; returns at once.
    virtual void FilteringChanged() {}
    // The on-demand scan worker, over the same threat actions and verdict caches; made once
    // the host's scan reports exist (they outlive it), and ended before these operations.
    virtual std::unique_ptr<ScanWorker> MakeScanWorker(ScanReports& reports) = 0;
};

}  // namespace Velnor::Seams
