// Velnor.Windows.Service: the protection service program (see velnor/host/command_line.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "kestrin/module_path.h"
#include "umbrane/scanning.h"
#include "velnor/host/command_line.h"
#include "velnor/host/install.h"
#include "velnor/host/service_context.h"
#include "velnor/host/stand_ins.h"
#include "velnor/host/supervised_daemons.h"
#include "velnor/protection/exclusions.h"
#include "velnor/protection/netfilter/web_filter.h"
#include "velnor/protection/real_time_protection.h"
#include "velnor/protection/removable_drives.h"
#include "velnor/protection/scan_scheduler.h"
#include "velnor/protection/scan_task_worker.h"
#include "velnor/protection/threat_protection.h"
#include "velnor/protection/timing_logs.h"
#include "service_cloud.h"
#include "service_updates.h"

namespace {

// Scans through the engine the context holds at the time: a reload swaps it between two
// files, never under one.
std::shared_ptr<Umbrane::IUmbrane> CurrentEngine() {
    std::shared_ptr<EngineObject> engine = ServiceContext::Instance().Engine().Acquire();
    if (!engine || engine->Interface() == nullptr) return nullptr;
    return std::shared_ptr<Umbrane::IUmbrane>(engine,
                                              static_cast<Umbrane::IUmbrane*>(engine->Interface()));
}

// Tests of the program end it (as kill -9 would) at the quarantine step named by
// VELNOR_QUARANTINE_CRASH_AT, to show that a restart loses no file.
std::function<void(Velnor::Protection::QuarantineStore::Step, const std::u16string&)>
CrashPoint() {
    using Step = Velnor::Protection::QuarantineStore::Step;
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
}

// The service's protection operations together with the web protection that runs beside
// them, so that both end together, while the site they use is still there. A mail sender is
// judged as web protection judges a name (pass lists, the machine's own networks, the clean
// cache, then the engine); mail clients are told the verdict's URL category.
class WithWebProtection final : public ForwardingProtectionOperations {
  public:
    WithWebProtection(std::unique_ptr<Velnor::NetFilter::WebProtection> web,
                      std::unique_ptr<ProtectionOperations> rest)
        : ForwardingProtectionOperations(std::move(rest)), web_(std::move(web)) {}

    int32_t GetDomainVerdict(const std::string& address) override {
        return int32_t(Velnor::NetFilter::VerdictCategory(web_->MailSenderVerdict(address)));
    }

  private:
    std::unique_ptr<Velnor::NetFilter::WebProtection> web_;
};

// Real-time protection as parts made before it reach it: the threat actions, to judge the
// image of a process that opened an infected file, and the updater, to forget the cloud's
// verdicts. It is let go before it ends, never while one of these calls runs.
class RealTimeAccess {
  public:
    bool ImageInfected(const std::u16string& image, pid_t pid) {
        std::shared_lock hold(lock_);
        return realTime_ != nullptr && realTime_->ScanProcessImage(image, uint32_t(pid)).code == 2;
    }
    void ClearHashVerdicts() {
        std::shared_lock hold(lock_);
        if (realTime_ != nullptr) realTime_->HashVerdicts().Clear();
    }
    void SignaturesChanged() {
        std::shared_lock hold(lock_);
        if (realTime_ != nullptr) realTime_->SignaturesChanged();
    }
    void Use(Velnor::Protection::RealTimeProtection* realTime) {
        std::unique_lock hold(lock_);
        realTime_ = realTime;
    }

  private:
    std::shared_mutex lock_;
    Velnor::Protection::RealTimeProtection* realTime_ = nullptr;
};

// The service's protection operations together with real-time file protection, which
// starts once the engine is loaded and ends before the threat actions it hands detections.
class WithRealTimeProtection final : public ForwardingProtectionOperations {
  public:
    WithRealTimeProtection(std::unique_ptr<Velnor::Protection::RealTimeProtection> realTime,
                           std::shared_ptr<RealTimeAccess> access,
                           std::unique_ptr<ProtectionOperations> rest)
        : ForwardingProtectionOperations(std::move(rest)),
          realTime_(std::move(realTime)),
          access_(std::move(access)) {
        access_->Use(realTime_.get());
    }
    ~WithRealTimeProtection() override { access_->Use(nullptr); }
    void Start() override {
        ForwardingProtectionOperations::Start();
        realTime_->Start();
    }

  private:
    std::unique_ptr<Velnor::Protection::RealTimeProtection> realTime_;
    std::shared_ptr<RealTimeAccess> access_;
};

}  // namespace

int main(int argc, char** argv) {
    // The driver daemons beside this program, each under a supervisor; the service starts
    // them at start-up and they are stopped when it ends.
    static SupervisedDaemons daemons(ServiceProgramPath());

    // The parts that join the service through its seams: threat protection (web protection,
    // which also judges mail senders, the quarantine store and the threat actions, drive
    // inventory; the rest of its operations still the host's stand-ins), its scan worker
    // and removable-drive control, the driver daemons' supervisors and the update client.
    // The protection operations own the threat actions and real-time protection's verdict
    // caches; the worker, made after them and ended before them, hands them its detections
    // and shares the caches.
    HostServices services;
    auto actions = std::make_shared<Velnor::Protection::ThreatActions*>(nullptr);
    // Real-time protection's verdict caches, which the worker shares the same way.
    auto realTimeFiles = std::make_shared<Velnor::Protection::RealTimeProtection*>(nullptr);
    auto realTimeAccess = std::make_shared<RealTimeAccess>();
    // The user's exclusions in memory, which every scan asks and the protection operations
    // read again whenever the stored list changes.
    auto exclusions = std::make_shared<Velnor::Protection::ExclusionList>();
    services.protection = [actions, realTimeFiles, realTimeAccess,
                           exclusions](const ServiceSite& site) {
        // The timing logs of web, mail and on-access checks, written while the setting is on.
        auto timing = std::make_shared<const Velnor::Protection::TimingLogs>(
            site.paths, [] { return ServiceContext::Instance().RealTimeScanLogActive(); });
        // Web protection starts its packet thread once the engine is loaded and the network
        // filter's device answers; it ends with the operations, before the site goes.
        Velnor::NetFilter::WebProtectionHooks hooks;
        hooks.filtering = [] { return ServiceContext::Instance().WebFilteringOn(); };
        hooks.engine = CurrentEngine;
        hooks.databaseVersion = [] {
            return ServiceContext::Instance().Engine().Facts().databaseVersion;
        };
        hooks.urlDatabaseVersion = [] {
            return int64_t(ServiceContext::Instance().Engine().Facts().uasVersion);
        };
        hooks.timing = timing;
        auto web = std::make_unique<Velnor::NetFilter::WebProtection>(site, std::move(hooks));

        // A process that opened an infected file is ended when its own image scans infected.
        Velnor::Protection::ThreatActions::Options actionOptions;
        actionOptions.imageInfected = [realTimeAccess](const std::u16string& image, pid_t pid) {
            return realTimeAccess->ImageInfected(image, pid);
        };
        auto threats = std::make_unique<Velnor::Protection::ThreatProtection>(
            site, std::move(actionOptions), CrashPoint());
        *actions = &threats->Actions();

        // Real-time protection answers the file filter's questions once started.
        Velnor::Protection::RealTimeOptions realTime;
        realTime.scan.engine = CurrentEngine;
        realTime.scan.databaseVersion = [] {
            return ServiceContext::Instance().Engine().Facts().databaseVersion;
        };
        realTime.scan.realTimeOn = [] { return ServiceContext::Instance().RealTimeOn(); };
        realTime.scan.maxFileSizeKb = [] { return ServiceContext::Instance().MaxFileSizeToBeScannedKb(); };
        // What a decision reads is held in memory: no database while an open waits.
        realTime.scan.suggestedAction = [] { return ServiceContext::Instance().SuggestedAction(); };
        realTime.scan.cloudScanning = [] { return ServiceContext::Instance().SuspiciousScanOn(); };
        realTime.scan.fileTypes = [] { return ServiceContext::Instance().FileTypesToBeScanned(); };
        realTime.scan.timing = timing;
        realTime.scan.threatActions = &threats->Actions();
        realTime.scan.exclusions = exclusions;
        realTime.programFile = GetCurrentModulePath();
        realTime.cloudSettings = MakeCloudSettings(site);
        auto files = std::make_unique<Velnor::Protection::RealTimeProtection>(site, std::move(realTime));
        *realTimeFiles = files.get();

        return std::make_unique<WithWebProtection>(
            std::move(web),
            std::make_unique<WithRealTimeProtection>(
                std::move(files), realTimeAccess,
                Velnor::Protection::MakeProtectionOperations(
                    std::move(threats), site.database, exclusions,
                    WithAnalysisSubmission(site, Velnor::Protection::WithDriveInventory(
                                                     MakeBasicProtectionOperations(site))))));
    };
    services.removableDrives = [](const ServiceSite& site, RemovableDriveHost& host) {
        return Velnor::Protection::MakeRemovableDriveControl(site, host);
    };
    services.scanWorker = [actions, realTimeFiles, exclusions](const ServiceSite& site,
                                                              ScanReports& reports) {
        Velnor::Protection::ScanWorkerOptions options;
        options.engine = CurrentEngine;
        options.threatActions = *actions;
        options.exclusions = exclusions;
        options.fileTypes = [] { return ServiceContext::Instance().FileTypesToBeScanned(); };
        options.maxFileSizeKb = [] { return ServiceContext::Instance().MaxFileSizeToBeScannedKb(); };
        if (*realTimeFiles != nullptr) {
            options.scanCache = &(*realTimeFiles)->Cache();
            options.hashVerdicts = &(*realTimeFiles)->HashVerdicts();
            options.databaseVersion = [] {
                return ServiceContext::Instance().Engine().Facts().databaseVersion;
            };
        }
        options.cloudSettings = MakeCloudSettings(site);
        std::u16string program = GetCurrentModulePath();
        options.productFolders = {program.substr(0, program.find_last_of(u'/'))};
        return Velnor::Protection::MakeScanTaskWorker(site, reports, std::move(options));
    };
    services.scheduler = [](ScheduleHost& host) {
        // Tests of the program move the scheduler's clock through a file that root owns.
        const char* clockFile = std::getenv("VELNOR_SCHEDULER_CLOCK_FILE");
        return Velnor::Protection::MakeScanScheduler(
            host, clockFile != nullptr && *clockFile != '\0'
                      ? Velnor::Protection::MakeFileSchedulerClock(clockFile)
                      : Velnor::Protection::MakeSystemSchedulerClock());
    };
    services.driverDaemon = [](DriverDaemon daemon) { return daemons.Client(daemon); };
    services.updates = [realTimeAccess](const ServiceSite& site) {
        return MakeServiceUpdates(
            site, []() -> ServiceContext& { return ServiceContext::Instance(); },
            [realTimeAccess] { realTimeAccess->ClearHashVerdicts(); },
            [realTimeAccess] { realTimeAccess->SignaturesChanged(); });
    };
    ServiceContext::SetInstanceServices(std::move(services));

    std::vector<std::string> args(argv, argv + argc);
    int status = RunServiceProgram(args, std::cin, std::cout);
    // The guard first, then the others; a daemon the service did not start is left alone.
    daemons.StopAll();
    std::cout.flush();
    std::fflush(nullptr);
    // The service's threads run until the process ends; leave without tearing down the
    // objects they use.
    _exit(status);
}
