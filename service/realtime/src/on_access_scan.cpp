#include "velnor/realtime/on_access_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>

#include "ipc/event_values.h"
#include "kestrin/guid.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/judging/cloud_verdicts.h"
#include "velnor/judging/detection_log.h"
#include "velnor/judging/detection_row.h"
#include "velnor/judging/file_open.h"
#include "velnor/judging/scan_cache.h"
#include "velnor/threats/running_processes.h"
#include "velnor/threats/threat_actions.h"

namespace Velnor::Protection {

namespace {

constexpr int32_t kRealTimeScanType = 2;
constexpr int32_t kEngineInfected = 2;

// What the filter is told: "clean" only for the content's own clean or trusted verdict.
fsfilter::Verdict AnswerFor(const Judgement& judgement) {
    switch (judgement.verdict) {
        case FileVerdict::Infected: return fsfilter::Verdict::Infected;
        case FileVerdict::Clean:
        case FileVerdict::Trusted:
            return judgement.mayRemember ? fsfilter::Verdict::Clean : fsfilter::Verdict::Unknown;
        default: return fsfilter::Verdict::Unknown;
    }
}

// What a detection carries to its report.
struct Detected {
    std::u16string path;
    std::u16string threat;
    std::u16string md5;
    int64_t size = 0;
    int32_t engineStatus = kEngineInfected;
    uid_t fileOwner = 0;  // whose clients hear of it (besides root and the administrators)
};

}  // namespace

struct OnAccessScanner::Impl {
    ServiceSite site;
    const FileJudge& judge;
    OnAccessOptions options;
    std::mutex countLock;  // one increment of the real-time row at a time

    Impl(const ServiceSite& s, const FileJudge& j, OnAccessOptions o) : site(s), judge(j), options(std::move(o)) {}

    bool CloudServer() const {
        return options.hashVerdicts != nullptr && options.cloudServerSet && options.cloudServerSet();
    }

    // The real-time detection road: the threat action, the detail row under the real-time
    // row and that row's count, and the clients told, each with what was done. chosenId: the
    // quarantine id chosen already, if any; judged: the descriptor the engine read, when it
    // is still open (-1: none), which the action then takes; refusedOpener: the user whose
    // open of the file was refused, who hears of it too (the path alone) when it is not the
    // owner; named: the path names the judged file here (else no action takes the path, and
    // the detection is only recorded and told).
    void ReportDetection(const Detected& found, uint32_t processId, bool terminate, int32_t action,
                         std::optional<std::u16string> chosenId = std::nullopt, int judged = -1,
                         std::optional<uid_t> refusedOpener = std::nullopt, bool named = true) {
        std::u16string quarantineId;
        if (chosenId) {
            quarantineId = std::move(*chosenId);
        } else if (action == static_cast<int32_t>(SuggestedAction::Quarantine)) {
            quarantineId = Kestrin::Guid::NewGuidString();
        }
        const std::u16string threat = found.threat.empty() ? u"Undefined" : found.threat;
        int64_t realTimeTask = 0;
        try {
            realTimeTask = site.database.GetRealTimeScanLog().TaskId;
        } catch (const std::exception& error) {
            if (site.log) site.log(std::string("The real-time scan log cannot be read: ") + error.what());
        }
        ActionTaken taken = ActionTaken::None;
        if (options.threatActions != nullptr && named) {
            DetectedFile file;
            file.taskId = uint64_t(realTimeTask);
            file.id = quarantineId;
            file.size = uint64_t(std::max<int64_t>(found.size, 0));
            file.path = found.path;
            file.reason = threat;
            file.writeNow = true;
            file.hash = found.md5;
            file.processId = processId;
            file.terminate = terminate;
            file.scanned = judged;
            // Counted against the owner of the file acted on.
            taken = options.threatActions->HandleDetection(file, action);
        }
        // No quarantine Id for a file that was not quarantined.
        if (taken != ActionTaken::Quarantined) quarantineId.clear();
        try {
            std::lock_guard hold(countLock);
            ScanLog realTime = site.database.GetRealTimeScanLog();
            const ScanLogDetail row = InfectedFileRow(realTime.TaskId, found.path, threat, static_cast<int32_t>(taken),
                                                      quarantineId, found.md5, found.size, found.engineStatus);
            ServiceDatabase::WriteUnit unit(site.database);
            ServiceDatabase::InsertScanLogDetail(row, unit.GetConnection());
            if (realTime.ScanType == kRealTimeScanType) {
                ++realTime.InfectedObjectsCount;
                ServiceDatabase::SaveScanLog(realTime, unit.GetConnection());
            }
        } catch (const std::exception& error) {
            if (site.log) site.log(std::string("The real-time detection was not recorded: ") + error.what());
        }
        // Clients hear of it as of any scan's infected file, the time in the task id's place
        // (the tray's threat alert comes from this event).
        ServiceFileEndEventArgument end;
        end.TaskId = SystemFileTime();
        end.Type = kRealTimeScanType;
        end.Path = found.path;
        end.IsInfected = true;
        end.ThreatName = threat;
        end.CompletionFlag = true;
        end.CompletionPercent = 100;
        end.QuarantineId = quarantineId;
        end.Action = static_cast<int32_t>(taken);
        site.events.BroadcastAbout(found.fileOwner, ServiceEvent::MakeFileEnd(end));
        if (refusedOpener && *refusedOpener != found.fileOwner && *refusedOpener != 0) {
            // Whoever was refused hears why, and no more than the path it tried to open.
            ServiceFileEndEventArgument refused;
            refused.TaskId = end.TaskId;
            refused.Type = kRealTimeScanType;
            refused.Path = found.path;
            refused.IsInfected = true;
            refused.CompletionFlag = true;
            refused.CompletionPercent = 100;
            refused.Action = kFileEndActionOpenRefused;
            site.events.BroadcastToOtherUser(*refusedOpener, found.fileOwner, ServiceEvent::MakeFileEnd(refused));
        }
    }

    static Detected DetectedOf(const JudgedFile& file, const Judgement& judgement) {
        return {file.name.Get(), judgement.threatName, judgement.md5, judgement.size,
                judgement.engineStatus, file.status.stx_uid};
    }
};

OnAccessScanner::OnAccessScanner(const ServiceSite& site, const FileJudge& judge, OnAccessOptions options)
    : impl_(std::make_unique<Impl>(site, judge, std::move(options))) {}

OnAccessScanner::~OnAccessScanner() = default;

FileDecision OnAccessScanner::Decide(const FileScanRequest& request) {
    Impl& d = *impl_;
    if (d.options.realTimeOn && !d.options.realTimeOn()) return {};
    JudgedFile file;
    file.fd = request.fd;
    file.name = request.path;
    if (request.status) {
        file.status = request.status->status;
        file.statusTakenAt = FileTimeOf(request.status->takenAt);
    } else {
        file.statusTakenAt = SystemFileTime();
        if (!StatDescriptor(request.fd, file.status)) return {};
    }
    // Only a regular file is judged; anything else goes on as after the filter's time-out.
    if ((file.status.stx_mask & (STATX_TYPE | STATX_INO)) != (STATX_TYPE | STATX_INO) ||
        !S_ISREG(file.status.stx_mode))
        return {};
    const Asker asker{request.cleanup ? Occasion::WrittenClose : Occasion::Open, request.processId,
                      d.CloudServer(), request.looksForWritersAfter};
    const ScanOptions settings = d.judge.Options();
    const Judgement judgement = d.judge.Judge(file, asker, settings);

    FileDecision decision;
    decision.verdict = AnswerFor(judgement);
    decision.toConfirm = judgement.toConfirm;
    if (judgement.cloudWait) {
        // Registering the wait reads the real-time log's row: it is done once the filter has
        // the verdict, and the record goes when it fails.
        std::shared_ptr<AwaitedFile> awaited = judgement.awaited;
        if (!d.options.awaitCloud) {
            if (awaited) awaited->Settle(CachedVerdictCode::None);
            return decision;
        }
        // The name is taken now: the descriptor it is read through closes with the open.
        decision.then = [&d, md5 = judgement.md5, path = file.name.Get(), size = judgement.size,
                         awaited](OpenAnswer) {
            if (!d.options.awaitCloud(md5, path, size, awaited) && awaited)
                awaited->Settle(CachedVerdictCode::None);
        };
        return decision;
    }
    // A verdict that came from a record was reported when it was found.
    if (judgement.verdict != FileVerdict::Infected || judgement.decidedBy != DecidedBy::Engine) return decision;
    // Taken while the open still waits for its verdict: once refused, the opener may be gone
    // and its pid another's.
    const bool written = request.cleanup;
    const std::optional<uid_t> opener =
        written ? std::nullopt : FileSystemUserOf(static_cast<pid_t>(request.processId));
    // The file judged, held for the action, which comes once the open has its verdict; its
    // name is taken now, while the open's descriptor is there to read it through.
    auto judged = std::make_shared<platform::UniqueFd>(::fcntl(request.fd, F_DUPFD_CLOEXEC, 0));
    decision.then = [&d, found = Impl::DetectedOf(file, judgement), cloudNamed = judgement.cloudNamed,
                     processId = request.processId, written, judged, opener,
                     action = settings.suggestedAction](OpenAnswer answer) mutable {
        // The cloud's name of the content is read here, not while the open waits.
        if (cloudNamed) found.threat = CloudThreatNameOf(d.site.database, found.md5);
        // Later opens of the file are refused by the filter, without a line each. What the
        // line says is what became of the open: a verdict that came after the time-out
        // refused nothing.
        const bool refused = answer == OpenAnswer::Refused;
        const char* what = written ? "found as it was written"
                           : refused ? "open refused"
                                     : "found after its open went on unjudged";
        if (d.site.log)
            d.site.log(DetectionLine(found.threat, found.path,
                                     std::string(what) + " (process " + std::to_string(processId) + ")"));

        // A file whose last name went before the action (deleted, or quarantined already by
        // a request while its close scan waited) has no name left to act on: packing its
        // content would make an item that names nothing and count it twice.
        struct stat held {};
        const bool named = !*judged || ::fstat(judged->Get(), &held) != 0 || held.st_nlink > 0;
        // Only an opener that was refused hears of it.
        d.ReportDetection(found, processId, true, action, std::nullopt, judged->Get(),
                          refused ? opener : std::nullopt, named);
    };
    return decision;
}

void OnAccessScanner::ReportCloudDetection(const Velnor::Cloud::CloudDetection& detection) {
    Detected found{detection.path, detection.reason, detection.md5, detection.size, kEngineInfected,
                   DetectedFileOwner(detection.path)};
    impl_->ReportDetection(found, uint32_t(detection.processId), detection.terminate,
                           impl_->judge.Options().suggestedAction, detection.quarantineId);
}

ProcessImageScanResult OnAccessScanner::ScanProcessImage(const std::u16string& path, uint32_t processId) {
    constexpr int kOpen = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // The program's own image, whatever its name shows in this namespace; the name when the
    // process is gone.
    platform::UniqueFd fd;
    if (processId != 0) fd.Reset(::open(("/proc/" + std::to_string(processId) + "/exe").c_str(), kOpen));
    if (!fd) fd.Reset(::open(platform::ToUtf8(path).c_str(), kOpen));
    return ScanProcessImage(fd.Get(), path, processId, true, nullptr);
}

ProcessImageScanResult OnAccessScanner::ScanProcessImage(int fd, const std::u16string& path,
                                                         uint32_t processId, bool named,
                                                         std::function<void()>* report) {
    Impl& d = *impl_;
    ProcessImageScanResult result;
    result.path = path;
    JudgedFile file;
    // A name that is not this file's here decides nothing (the judge checks it as well).
    file.name = named ? path : std::u16string();
    file.statusTakenAt = SystemFileTime();
    if (fd < 0 || !StatDescriptor(fd, file.status) || !S_ISREG(file.status.stx_mode)) return result;
    file.fd = fd;
    const ScanOptions settings = d.judge.Options();
    const Judgement judgement = d.judge.Judge(file, {Occasion::ProcessImage, processId, false}, settings);
    switch (judgement.verdict) {
        case FileVerdict::Infected:
            result.code = 2;
            result.md5 = judgement.md5;
            result.threatName = judgement.threatName;
            break;
        case FileVerdict::Suspicious: result.code = 3; break;
        case FileVerdict::Error: result.code = 4; break;
        case FileVerdict::NotScanned: result.code = judgement.decidedBy == DecidedBy::Engine ? 4 : 1; break;
        default: result.code = 1; break;
    }
    if (result.code != 2 || judgement.decidedBy != DecidedBy::Engine) return result;
    Detected found = Impl::DetectedOf(file, judgement);
    found.path = path;
    if (report == nullptr) {
        d.ReportDetection(found, processId, false, settings.suggestedAction, std::nullopt, fd, std::nullopt,
                          named);
        return result;
    }
    // The file judged, held for the report, which comes once the process is ended.
    auto judged = std::make_shared<platform::UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    *report = [&d, found, processId, named, judged, action = settings.suggestedAction] {
        d.ReportDetection(found, processId, false, action, std::nullopt, judged->Get(), std::nullopt, named);
    };
    return result;
}

}  // namespace Velnor::Protection
