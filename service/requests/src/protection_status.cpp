#include "velnor/requests/protection_status.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include "platform/text.h"
#include "platform/user_files.h"
#include "umbrane/scanning.h"
#include "velnor/engine/engine_signature.h"

namespace Velnor::Requests {

using Velnor::Seams::DriverDaemon;

ProtectionStatus::ProtectionStatus(Sources sources, Reporting reporting)
    : sources_(sources), reporting_(std::move(reporting)) {}

ProtectionStatus::~ProtectionStatus() { Stop(); }

bool ProtectionStatus::ComputerProtectionOn() const {
    return sources_.switches.RealTime() && EngineLoaded() && DaemonRuns(DriverDaemon::FileFilter) &&
           sources_.protection.Readiness().filesJudged;
}

bool ProtectionStatus::WebProtectionOn() const {
    return sources_.switches.WebFiltering() && EngineLoaded() &&
           DaemonRuns(DriverDaemon::NetFilter) && sources_.protection.Readiness().packetsJudged;
}

bool ProtectionStatus::MailProtectionOn() const {
    return sources_.switches.Mail() && EngineLoaded();
}

ProtectionAnnouncer::State ProtectionStatus::Truth() const {
    return {ComputerProtectionOn(), WebProtectionOn(), MailProtectionOn()};
}

void ProtectionStatus::Announce() { sources_.announcer.Follow(); }

void ProtectionStatus::SetStartUpFacts(platform::identity::DeviceIdentity identity,
                                       int64_t realTimeScanStart) {
    std::lock_guard hold(factsLock_);
    identity_ = std::move(identity);
    realTimeScanStart_ = std::max<int64_t>(realTimeScanStart, 0);
}

platform::identity::DeviceIdentity ProtectionStatus::Identity() const {
    std::lock_guard hold(factsLock_);
    return identity_;
}

ServiceSystemInfoResponse ProtectionStatus::SystemInfo() const {
    const std::shared_ptr<const Velnor::Database::ServiceSettings> settings =
        sources_.settings.Store().Current();
    const Velnor::Engine::SignatureFacts facts = sources_.engine.Facts();
    ServiceSystemInfoResponse response;
    response.ProgramVersion = kProgramBuild;
    response.DatabaseVersion = facts.databaseVersion;
    // The passwords stay in the service: clients check one with VerifySettingsPassword.
    response.ReservedDate1 = facts.databaseDate;
    response.DatabaseDate = sources_.database.GetDatabaseDate();
    response.NotificationsDisabled = sources_.switches.NotificationsDisabled();
    response.ComputerProtection = ComputerProtectionOn();
    response.WebProtection = WebProtectionOn();
    response.ProtectionSwitch3 = MailProtectionOn();
    response.RemovableDeviceProtection = settings->removableDeviceProtection;
    response.AlertTimeoutCount = settings->dialogApparanceCount;
    std::lock_guard hold(factsLock_);
    response.RealTimeStartTime = realTimeScanStart_;
    response.DeviceUniqueId = identity_.deviceUniqueId;
    return response;
}

SerializedObject ProtectionStatus::GetSystemInfo(const RequestCall&) {
    const ServiceSystemInfoResponse info = SystemInfo();
    // A client that learns a state the events have not told yet hears the events that
    // follow from it too.
    if (sources_.announcer.Answered(
            {info.ComputerProtection, info.WebProtection, info.ProtectionSwitch3}))
        Announce();
    return ServiceResponse::MakeSystemInfo(info);
}

SerializedObject ProtectionStatus::GetDigitalSignature(const RequestCall& call,
                                                       const ServiceDigitalSignatureRequest& arg) {
    ServiceDigitalSignatureResponse answer;
    const std::shared_ptr<Velnor::Engine::EngineObject> engine = sources_.engine.Acquire();
    auto* umbrane = engine ? static_cast<Umbrane::IUmbrane*>(engine->Interface()) : nullptr;
    if (umbrane == nullptr || arg.Path.empty()) return ServiceResponse::MakeDigitalSignature(answer);
    const platform::UniqueFd file =
        platform::OpenAsUser(platform::ToUtf8(arg.Path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                             call.rights.user);
    struct stat info {};
    if (!file || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return ServiceResponse::MakeDigitalSignature(answer);
    }
    // The engine reads the very file opened, through its descriptor.
    const std::optional<Velnor::Engine::FileSignature> signature =
        Velnor::Engine::ReadFileSignature(*umbrane, file.Get());
    if (signature) {
        answer.IsValid = signature->valid;
        answer.IssuedBy = signature->issuedBy;
        answer.IssuedTo = signature->issuedTo;
        answer.SerialNumber = signature->serialNumber;
    }
    return ServiceResponse::MakeDigitalSignature(answer);
}

// ---- Security center ---------------------------------------------------------------------

bool ProtectionStatus::SignaturesCurrent() {
    return sources_.settings.Store().Current()->isSilentInstall ||
           sources_.settings.Options()->autoUpdateEnabled;
}

void ProtectionStatus::StartReports() {
    std::lock_guard hold(reportsLock_);
    if (reports_.joinable() || stopping_) return;
    reports_ = std::thread([this] { ReportLoop(); });
}

void ProtectionStatus::ReportNow() {
    {
        std::lock_guard hold(reportsLock_);
        nudged_ = true;
    }
    reportsWake_.notify_all();
}

void ProtectionStatus::Stop() {
    std::thread reports;
    {
        std::lock_guard hold(reportsLock_);
        stopping_ = true;
        reports = std::move(reports_);
    }
    reportsWake_.notify_all();
    if (reports.joinable()) reports.join();
}

void ProtectionStatus::ReportLoop() {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds interval = reporting_.interval;
    std::optional<bool> reported;
    Clock::time_point due = Clock::now();
    std::unique_lock hold(reportsLock_);
    while (!stopping_) {
        hold.unlock();
        sources_.announcer.Follow();
        const bool on = ComputerProtectionOn();
        const Clock::time_point now = Clock::now();
        hold.lock();
        if (reported != on || now >= due || nudged_) {
            nudged_ = false;
            hold.unlock();
            // The centre's failures are its own; a busy one is asked more often.
            const HRESULT result =
                reporting_.center.ReportSecurityCenterStatus(on ? 0 : 2, SignaturesCurrent());
            if (result == platform::securitycenter::kPending) {
                interval = reporting_.intervalWhenPending;
            }
            hold.lock();
            reported = on;
            due = Clock::now() + interval;
            continue;
        }
        // Each source of the state tells of its changes (ReportNow): nothing is compared
        // meanwhile.
        reportsWake_.wait_until(hold, due, [this] { return stopping_ || nudged_; });
    }
}

}  // namespace Velnor::Requests
