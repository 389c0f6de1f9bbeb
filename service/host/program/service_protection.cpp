#include "service_protection.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrin/module_path.h"
#include "platform/spin_policy.h"
#include "platform/user_files.h"
#include "umbrane/scanning.h"
#include "velnor/judging/exclusions.h"
#include "velnor/judging/service_judge.h"
#include "velnor/realtime/real_time_protection.h"
#include "velnor/realtime/started_programs.h"
#include "velnor/removable/removable_drives.h"
#include "velnor/reports/timing_logs.h"
#include "velnor/scans/scan_task_worker.h"
#include "velnor/threats/threat_protection.h"
#include "velnor/webfilter/web_filter.h"
#include "service_cloud.h"

namespace Velnor::Host {

using Velnor::Seams::AnalysisRequester;
using Velnor::Seams::DriverDaemon;
using Velnor::Seams::FileRequester;
using Velnor::Seams::ProtectionHost;
using Velnor::Seams::ProtectionOperations;
using Velnor::Seams::ProtectionReadiness;
using Velnor::Seams::ScanReports;
using Velnor::Seams::ScanWorker;
using Velnor::Seams::ServiceSite;

namespace {

using Velnor::Threats::QuarantineStore;

// Whose rights an action a client asked for is taken with: none (the service's own) for
// root, else the requester's, an administrator's too.
std::optional<platform::UserIdentity> ActorOf(const FileRequester& requester) {
    if (requester.uid == 0) return std::nullopt;
    return platform::IdentityOfUser(requester.uid, requester.gid);
}

// Tests of the program end it (as kill -9 would) at the quarantine step named by
// VELNOR_QUARANTINE_CRASH_AT, to show that a restart loses no file. Only builds that carry
// the tests have the hook; others never read the variable.
std::function<void(QuarantineStore::Step, const std::u16string&)> CrashPoint() {
#ifndef VELNOR_TEST_HOOKS
    return {};
#else
    using Step = QuarantineStore::Step;
    const char* name = std::getenv("VELNOR_QUARANTINE_CRASH_AT");
    if (name == nullptr) return {};
    static const std::pair<std::string_view, Step> kSteps[] = {
        {"Packing", Step::Packing},     {"Packed", Step::Packed},
        {"Renamed", Step::Renamed},     {"Recorded", Step::Recorded},
        {"Restoring", Step::Restoring}, {"Restored", Step::Restored}};
    for (const auto& [text, step] : kSteps) {
        if (text == name) {
            return [at = step](Step reached, const std::u16string&) {
                if (reached == at) ::raise(SIGKILL);
            };
        }
    }
    return {};
#endif
}

class ServiceProtection final : public ProtectionOperations {
  public:
    ServiceProtection(const ServiceSite& site, ProtectionHost& host, const ServiceShares& shares)
        : site_(site),
          host_(host),
          timing_(std::make_shared<const Velnor::Reports::TimingLogs>(
              site.paths, [&host] { return host.RealTimeScanLogActive(); })),
          judge_(site, JudgeOptions(shares)),
          threats_(site, judge_.Judge(), ThreatOptions(), CrashPoint()),
          realTime_(site, judge_, threats_.Detections(), RealTimeOptions()),
          startedPrograms_(StartedProgramsOptions()),
          web_(site, netFilterDevice_, WebHooks()),
          analysis_(site) {}

    // The engine has been loaded by now: web protection, which waited for it, starts.
    void Start() override {
        threats_.Start();
        if (judge_.Start()) realTime_.Start();
        realTimeStarted_ = true;
        startedPrograms_.Start();
        web_.EngineChanged();
    }

    // ---- Quarantine ----
    // Every scan and real-time protection leave a restored file alone from the moment it
    // appears: its exclusion is in the list in force before.
    bool RestoreQuarantineItems(const std::vector<std::u16string>& ids, bool secondVariant,
                                const FileRequester& requester) override {
        return threats_.RestoreItems(ids, secondVariant, requester.uid, ExclusionsReader());
    }
    bool RestoreQuarantineItem(const std::u16string& id, const std::u16string& folder,
                               const FileRequester& requester) override {
        return threats_.RestoreItem(id, folder, ActorOf(requester), ExclusionsReader());
    }
    void DeleteQuarantineItem(const std::u16string& id) override { threats_.DeleteItem(id); }
    void DeleteAllQuarantineItems() override { threats_.DeleteAllItems(); }
    void QuarantineFile(uint64_t taskId, const Quarantine& record, int32_t killValue,
                        bool killFlag, const FileRequester& requester) override {
        threats_.QuarantineFile(taskId, record, killValue, killFlag, ActorOf(requester));
    }

    // ---- Verdict caches (usable once the judge has started) ----
    void RemoveFromScanCache(const std::u16string& path) override {
        if (!judge_.Started()) return;
        // A cache that cannot be used holds no verdict to drop; the request goes on.
        try {
            judge_.Cache().Remove(std::u16string_view(path));
        } catch (const std::exception& error) {
            if (site_.log) site_.log(std::string("The scan cache cannot be used: ") + error.what());
        }
    }
    void SaveVerdictCaches() override {
        if (judge_.Started()) judge_.SaveCaches();
    }
    void ForgetCloudVerdicts() override { judge_.HashVerdicts().Clear(); }
    void SignaturesChanged() override {
        if (realTimeStarted_) realTime_.SignaturesChanged();
        web_.EngineChanged();
    }

    // ---- Exclusions ----
    // A verdict remembered for a file holds only under the rules that made it: the next
    // open of a file now excluded (or no longer) is judged again.
    void ExclusionsChanged() override {
        exclusions_->Load(site_.database);
        if (realTimeStarted_) realTime_.RulesChanged();
    }
    // The scan tasks read the cloud's settings as each starts; real-time protection is told.
    void CloudSettingsChanged() override { realTime_.CloudSettingsChanged(); }

    // ---- The rest ----
    std::vector<LogicalDriveInfo> EnumerateDrives(int32_t driveType, bool allDrives) override {
        return drives_.EnumerateDrives(driveType, allDrives);
    }
    int32_t GetDomainVerdict(const std::string& address) override {
        return int32_t(Velnor::NetFilter::VerdictCategory(web_.MailSenderVerdict(address)));
    }
    void SubmitAnalysis(const ServiceSendToAnalysisRequest& analysis,
                        const AnalysisRequester& requester) override {
        analysis_.Submit(analysis, requester);
    }
    // Requests ask from the moment the pipes answer; real-time protection is looked at once
    // it has started.
    ProtectionReadiness Readiness() const override {
        return {realTimeStarted_ && realTime_.Connected(), web_.Running()};
    }
    // A daemon that is back is connected to at once; one that ended takes its connection
    // along, which the protection notices by itself (and here at once).
    void DaemonChanged(DriverDaemon daemon, bool running) override {
        if (daemon == DriverDaemon::FileFilter && running && realTimeStarted_)
            realTime_.FilterReady();
        if (daemon == DriverDaemon::NetFilter) web_.DeviceChanged(running);
        if (daemon == DriverDaemon::ProcessGuard && running) startedPrograms_.ConnectNow();
    }
    void StopDaemonClients() override {
        realTime_.Stop();
        startedPrograms_.Stop();
    }
    // The switches changed, real-time protection's among them: what it remembered was
    // decided under the old ones.
    void FilteringChanged() override {
        web_.FilteringChanged();
        if (realTimeStarted_) realTime_.RulesChanged();
    }

    std::unique_ptr<ScanWorker> MakeScanWorker(ScanReports& reports) override {
        // Every scan is judged by the service's one judge: one set of rules.
        Velnor::Scans::ScanWorkerOptions options;
        options.judge = &judge_.Judge();
        options.threatActions = &threats_.Actions();
        options.hashVerdicts = &judge_.HashVerdicts();
        options.cloudSettings =
            MakeCloudSettings(site_, [&host = host_] { return host.SuggestedAction(); });
        return Velnor::Scans::MakeScanTaskWorker(site_, reports, std::move(options));
    }

  private:
    // The scan settings in force, from the host's options and the settings snapshot: what a
    // judgement reads is held in memory, so no scan reads the database for a file.
    Velnor::Judging::ScanOptions ScanOptionsNow() {
        Velnor::Judging::ScanOptions options;
        options.suspiciousScan = host_.SuspiciousScanOn();
        options.archiveScan = host_.ArchiveScanOn();
        options.suggestedAction = host_.SuggestedAction();
        options.maxFileSizeKb = host_.MaxFileSizeKb();
        options.fileTypes = host_.FileTypesToBeScanned();
        const std::shared_ptr<const Velnor::Database::ServiceSettings> settings = site_.Settings();
        options.cloudScanType = settings->cScanType;
        options.cloudHashLimitMb = CloudLimitsOf(*settings).hashMb;
        return options;
    }

    std::function<void()> ExclusionsReader() {
        return [this] { exclusions_->Load(site_.database); };
    }

    // A file deleted or quarantined leaves the scan cache.
    Velnor::Threats::ThreatActions::Options ThreatOptions() {
        Velnor::Threats::ThreatActions::Options options;
        options.forgetVerdict = [this](const std::u16string& path) { RemoveFromScanCache(path); };
        return options;
    }

    // Programs started where the file filter does not see are judged by the process-image
    // scan of the image the process runs, while real-time protection is on.
    Velnor::Realtime::StartedProgramsOptions StartedProgramsOptions() {
        Velnor::Realtime::StartedProgramsOptions options;
        options.judge = [this](const Velnor::Realtime::StartedImage& image) {
            Velnor::Realtime::ImageJudgement judgement;
            const auto result = threats_.Detections().ScanProcessImage(
                image.fd, image.path, uint32_t(image.processId), image.named, &judgement.report);
            judgement.infected = result.code == 2;
            judgement.threat = result.threatName;
            return judgement;
        };
        options.judging = [&host = host_] { return host.RealTimeOn(); };
        options.log = site_.log;
        options.detectionLog = [this](uid_t user, const std::u16string& path,
                                      std::string_view line) {
            threats_.Detections().LogStartedProgram(user, path, line);
        };
        return options;
    }

    // The one judge of every scan: the engine, the settings in force, the user's
    // exclusions, the timing logs, the program's mount table watch and file types; the
    // service's own program folder is never judged (it holds true only where it is the
    // service's indeed: the judge asks the file's identity).
    Velnor::Judging::FileJudgeOptions JudgeOptions(const ServiceShares& shares) {
        Velnor::Judging::FileJudgeOptions options;
        options.mountTable = shares.mountTable;
        options.fileTypes = shares.fileTypes;
        options.engine = [&host = host_] { return host.Engine(); };
        options.databaseVersion = [&host = host_] { return host.DatabaseVersion(); };
        options.scanOptions = [this] { return ScanOptionsNow(); };
        options.exclusions = exclusions_;
        options.timing = timing_;
        const std::u16string program = GetCurrentModulePath();
        if (!program.empty())
            options.productFolders.push_back(Velnor::Realtime::FolderOfProgram(program));
        return options;
    }

    // Real-time protection answers the file filter's questions once started.
    Velnor::Realtime::RealTimeOptions RealTimeOptions() {
        Velnor::Realtime::RealTimeOptions options;
        options.databaseVersion = [&host = host_] { return host.DatabaseVersion(); };
        options.scan.realTimeOn = [&host = host_] { return host.RealTimeOn(); };
        options.programFile = GetCurrentModulePath();
        options.cloudSettings =
            MakeCloudSettings(site_, [&host = host_] { return host.SuggestedAction(); });
        options.client.connectionChanged = [&host = host_](bool) { host.ReadinessChanged(); };
        return options;
    }

    // Web protection starts its packet thread once the engine is loaded (it is told so) and
    // the network filter's device answers.
    Velnor::NetFilter::WebProtectionHooks WebHooks() {
        Velnor::NetFilter::WebProtectionHooks hooks;
        hooks.filtering = [&host = host_] { return host.WebFilteringOn(); };
        hooks.engine = [&host = host_] { return host.Engine(); };
        hooks.databaseVersion = [&host = host_] { return host.DatabaseVersion(); };
        hooks.urlDatabaseVersion = [&host = host_] { return host.UrlDatabaseVersion(); };
        hooks.timing = timing_;
        hooks.runningChanged = [&host = host_] { host.ReadinessChanged(); };
        return hooks;
    }

    const ServiceSite site_;
    ProtectionHost& host_;
    // The setting of the looks without sleeping of the packet threads and the real-time
    // workers, read here and kept as stored off those threads (they never open a file).
    platform::drivers::SpinSettingWatch spinSetting_;
    // The user's exclusions in memory, which every scan asks; read again whenever the
    // stored list changes.
    const std::shared_ptr<Velnor::Judging::ExclusionList> exclusions_ =
        std::make_shared<Velnor::Judging::ExclusionList>();
    // The timing logs of web, mail and on-access checks, written while the setting is on.
    const std::shared_ptr<const Velnor::Reports::TimingLogs> timing_;
    std::atomic<bool> realTimeStarted_{false};
    // Made in this order and ended in the reverse one: what each uses outlives it. The judge
    // first: every part that judges a file is given it, and it saves its caches once they
    // have all ended.
    Velnor::Judging::ServiceJudge judge_;
    Velnor::Threats::ThreatProtection threats_;
    Velnor::Realtime::RealTimeProtection realTime_;
    // Judges through threat protection's process-image scan.
    Velnor::Realtime::StartedPrograms startedPrograms_;
    // The network filter's device (its handle and the kernel queue its daemon hands over),
    // the service's own, lent to web protection, which starts and closes it.
    Velnor::NetFilter::NetFilterDevice netFilterDevice_;
    Velnor::NetFilter::WebProtection web_;
    Velnor::Removable::DriveInventory drives_;
    AnalysisSubmissions analysis_;
};

}  // namespace

std::unique_ptr<ProtectionOperations> MakeServiceProtection(const ServiceSite& site,
                                                            ProtectionHost& host,
                                                            const ServiceShares& shares) {
    // Where a benchmark reads how the service's looks without sleeping went (its packet
    // threads' and its real-time workers').
    platform::drivers::PublishSpinCounters("VelnorService");
    return std::make_unique<ServiceProtection>(site, host, shares);
}

}  // namespace Velnor::Host
