#include "velnor/host/stand_ins.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>

#include "kestrin/concurrency/task_queue.h"
#include "kestrin/concurrency/wait_handle.h"
#include "kestrin/io/file.h"
#include "kestrin/io/path.h"
#include "platform/locations.h"
#include "velnor/seams/quarantine_archive.h"

namespace {

class BasicProtectionOperations final : public ProtectionOperations {
  public:
    explicit BasicProtectionOperations(const ServiceSite& site) : site_(site) {}

    void RestoreQuarantineItems(const std::vector<std::u16string>& ids, bool, bool) override {
        if (!ids.empty()) NotAvailable("Quarantine restore");
    }
    bool RestoreQuarantineItem(const std::u16string&, const std::u16string&) override {
        NotAvailable("Quarantine restore");
        return false;
    }
    void DeleteQuarantineItem(const std::u16string& id) override {
        // Only a GUID text names an archive; the row goes either way.
        if (IsQuarantineItemId(id)) {
            Kestrin::IO::File::Delete(QuarantineArchivePath(site_.paths.quarantineFolder, id));
        }
        ServiceDatabase::WriteUnit unit(site_.database);
        ServiceDatabase::DeleteQuarantineEntry(id, unit.GetConnection());
    }
    void QuarantineFile(uint64_t, const Quarantine&, int32_t, bool) override {
        // The file stays where it is: without the archive code nothing may remove it.
        NotAvailable("Quarantine archive");
    }
    void RemoveFromScanCache(const std::u16string&) override {}
    // Nothing scans here, so no list is held to read again.
    void ExclusionsChanged() override {}
    std::vector<LogicalDriveInfo> EnumerateDrives(int32_t, bool) override { return {}; }
    bool GetCloudCheckFlag(uint64_t) override { return true; }
    void SaveVerdictCaches() override {}
    ServiceDigitalSignatureResponse GetDigitalSignature(const std::u16string&) override {
        return {};
    }
    int32_t GetDomainVerdict(const std::string&) override { return 0; }
    void SubmitAnalysis(const ServiceSendToAnalysisRequest&, const AnalysisRequester&) override {
        NotAvailable("Analysis submission");
    }

  private:
    void NotAvailable(const char* what) const {
        site_.log(std::string(what) + " is not available in this build");
    }

    ServiceSite site_;
};

class UnavailableScanWorker final : public ScanWorker,
                                    private Kestrin::Concurrency::Worker<ScanTask> {
  public:
    UnavailableScanWorker(const ServiceSite& site, ScanReports& reports)
        : site_(site), reports_(reports) {
        Start(16);
    }
    ~UnavailableScanWorker() override { Stop(); }

    void Submit(const ScanTask& task) override { Push(task); }

  private:
    void Process(ScanTask& task) override {
        ServiceScanTaskBeginArgument begin;
        begin.TaskId = static_cast<int64_t>(task.TaskId);
        begin.Type = task.ScanType;
        begin.TaskName = task.TaskName;
        reports_.TaskBegin(begin);
        site_.log("Scanning is not available in this build; the task ends at once");
        ServiceScanTaskEndArgument end;
        end.TaskId = begin.TaskId;
        end.Type = task.ScanType;
        reports_.TaskEnd(task, end);
    }

    ServiceSite site_;
    ScanReports& reports_;
};

// Until the daemons' own clients come, a daemon counts as running while its pid file in the
// run folder names a live process; the client cannot start one.
class PidFileDriverDaemon final : public DriverDaemonClient {
  public:
    explicit PidFileDriverDaemon(DriverDaemon daemon)
        : pidFile_(platform::UnderRoot(platform::locations::kRunFolder) + "/" +
                   std::string(DriverDaemonName(daemon)) + ".pid") {}

    bool Start() override { return IsRunning(); }
    void Watch(Watcher) override {}
    bool IsRunning() const override {
        std::ifstream in(pidFile_);
        long pid = 0;
        if (!(in >> pid) || pid <= 0) return false;
        return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    }

  private:
    std::string pidFile_;
};

// Keeps what the requests ask of the update client for it to find; none runs.
class UpdateStandIn final : public UpdateHooks {
  public:
    explicit UpdateStandIn(const ServiceSite& site) : site_(site) {}

    bool FullDatabaseUpdate() override {
        site_.log("Full database update is not available");
        return false;
    }
    void ApplyNow() override { apply_.Set(); }
    void CheckNow() override { check_.Set(); }
    void StopDownload() override { stopDownload_ = true; }
    std::optional<int32_t> RunningProgress() const override { return std::nullopt; }
    void ClearAvailable() override {}

  private:
    ServiceSite site_;
    Kestrin::Concurrency::ManualResetEvent apply_;
    Kestrin::Concurrency::ManualResetEvent check_;
    std::atomic<bool> stopDownload_{false};
};

}  // namespace

std::unique_ptr<ProtectionOperations> MakeBasicProtectionOperations(const ServiceSite& site) {
    return std::make_unique<BasicProtectionOperations>(site);
}

std::unique_ptr<ScanWorker> MakeUnavailableScanWorker(const ServiceSite& site,
                                                      ScanReports& reports) {
    return std::make_unique<UnavailableScanWorker>(site, reports);
}

std::unique_ptr<DriverDaemonClient> MakeDriverDaemonStandIn(DriverDaemon daemon) {
    return std::make_unique<PidFileDriverDaemon>(daemon);
}

std::unique_ptr<UpdateHooks> MakeUpdateStandIn(const ServiceSite& site) {
    return std::make_unique<UpdateStandIn>(site);
}
