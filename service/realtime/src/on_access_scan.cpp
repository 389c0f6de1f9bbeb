#include "velnor/realtime/on_access_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "platform/unique_fd.h"
#include "velnor/judging/cloud_verdicts.h"
#include "velnor/judging/file_open.h"
#include "velnor/judging/scan_cache.h"
#include "velnor/reports/detection_log.h"
#include "velnor/threats/running_processes.h"

namespace Velnor::Realtime {

namespace {

constexpr int32_t kEngineInfected = 2;

// What the filter is told: "clean" only for the content's own clean or trusted verdict.
fsprotocol::Verdict AnswerFor(const Judging::Judgement& judgement) {
    switch (judgement.verdict) {
        case Judging::FileVerdict::Infected:
            return fsprotocol::Verdict::Infected;
        case Judging::FileVerdict::Clean:
        case Judging::FileVerdict::Trusted:
            return judgement.mayRemember ? fsprotocol::Verdict::Clean
                                         : fsprotocol::Verdict::Unknown;
        default:
            return fsprotocol::Verdict::Unknown;
    }
}

}  // namespace

struct OnAccessScanner::Impl {
    Seams::ServiceSite site;
    const Judging::FileJudge& judge;
    Threats::RealTimeDetections& detections;
    OnAccessOptions options;

    Impl(const Seams::ServiceSite& s, const Judging::FileJudge& j, Threats::RealTimeDetections& r,
         OnAccessOptions o)
        : site(s), judge(j), detections(r), options(std::move(o)) {}

    bool CloudServer() const {
        return options.hashVerdicts != nullptr && options.cloudServerSet && options.cloudServerSet();
    }

    // The real-time detection road (threat protection's).
    void ReportDetection(const Threats::RealTimeDetection& found, uint32_t processId,
                         bool terminate, int32_t action,
                         std::optional<std::u16string> chosenId = std::nullopt, int judged = -1,
                         std::optional<uid_t> refusedOpener = std::nullopt, bool named = true) {
        detections.Report(found, processId, terminate, action, std::move(chosenId), judged, refusedOpener, named);
    }

    static Threats::RealTimeDetection DetectedOf(const Judging::JudgedFile& file,
                                                 const Judging::Judgement& judgement) {
        return {file.name.Get(),
                judgement.threatName,
                judgement.md5,
                judgement.size,
                judgement.engineStatus,
                file.status.stx_uid,
                {}};
    }
};

OnAccessScanner::OnAccessScanner(const Seams::ServiceSite& site, const Judging::FileJudge& judge,
                                 Threats::RealTimeDetections& detections, OnAccessOptions options)
    : impl_(std::make_unique<Impl>(site, judge, detections, std::move(options))) {}

OnAccessScanner::~OnAccessScanner() = default;

FileDecision OnAccessScanner::Decide(const FileScanRequest& request) {
    Impl& d = *impl_;
    if (d.options.realTimeOn && !d.options.realTimeOn()) return {};
    Judging::JudgedFile file;
    file.fd = request.fd;
    file.name = request.path;
    if (request.status) {
        file.status = request.status->status;
        file.statusTakenAt = VerdictFiles::FileTimeOf(request.status->takenAt);
    } else {
        file.statusTakenAt = VerdictFiles::SystemFileTime();
        if (!Judging::StatDescriptor(request.fd, file.status)) return {};
    }
    // Only a regular file is judged; anything else goes on as after the filter's time-out.
    if ((file.status.stx_mask & (STATX_TYPE | STATX_INO)) != (STATX_TYPE | STATX_INO) ||
        !S_ISREG(file.status.stx_mode))
        return {};
    const Judging::Asker asker{
        request.cleanup ? Judging::Occasion::WrittenClose : Judging::Occasion::Open,
        request.processId, d.CloudServer(), request.looksForWritersAfter};
    const Judging::ScanOptions settings = d.judge.Options();
    const Judging::Judgement judgement = d.judge.Judge(file, asker, settings);

    FileDecision decision;
    decision.verdict = AnswerFor(judgement);
    decision.toConfirm = judgement.toConfirm;
    if (judgement.cloudWait) {
        // Registering the wait reads the real-time log's row: it is done once the filter has
        // the verdict, and the record goes when it fails.
        std::shared_ptr<Judging::AwaitedFile> awaited = judgement.awaited;
        if (!d.options.awaitCloud) {
            if (awaited) awaited->Settle(VerdictFiles::CachedVerdictCode::None);
            return decision;
        }
        // The name is taken now: the descriptor it is read through closes with the open.
        decision.then = [&d, md5 = judgement.md5, path = file.name.Get(), size = judgement.size,
                         awaited](OpenAnswer) {
            if (!d.options.awaitCloud(md5, path, size, awaited) && awaited)
                awaited->Settle(VerdictFiles::CachedVerdictCode::None);
        };
        return decision;
    }
    // A verdict that came from a record was reported when it was found.
    if (judgement.verdict != Judging::FileVerdict::Infected ||
        judgement.decidedBy != Judging::DecidedBy::Engine)
        return decision;
    // Taken while the open still waits for its verdict: once refused, the opener may be gone
    // and its pid another's.
    const bool written = request.cleanup;
    const std::optional<uid_t> opener =
        written ? std::nullopt : Threats::FileSystemUserOf(static_cast<pid_t>(request.processId));
    // The file judged, held for the action, which comes once the open has its verdict; its
    // name is taken now, while the open's descriptor is there to read it through.
    auto judged = std::make_shared<platform::UniqueFd>(::fcntl(request.fd, F_DUPFD_CLOEXEC, 0));
    decision.then = [&d, found = Impl::DetectedOf(file, judgement),
                     cloudNamed = judgement.cloudNamed, processId = request.processId, written,
                     judged, opener, action = settings.suggestedAction](OpenAnswer answer) mutable {
        // The cloud's name of the content is read here, not while the open waits.
        if (cloudNamed) found.threat = Judging::CloudThreatNameOf(d.site.database, found.md5);
        // Later opens of the file are refused by the filter, without a line each. What the
        // line says is what became of the open: a verdict that came after the time-out
        // refused nothing.
        const bool refused = answer == OpenAnswer::Refused;
        found.occasion = written ? "found as it was written"
                         : refused ? "open refused"
                                   : "found after its open went on unjudged";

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
    Threats::RealTimeDetection found{detection.path,
                                     detection.reason,
                                     detection.md5,
                                     detection.size,
                                     kEngineInfected,
                                     Reports::DetectedFileOwner(detection.path),
                                     {}};
    impl_->ReportDetection(found, uint32_t(detection.processId), detection.terminate,
                           impl_->judge.Options().suggestedAction, detection.quarantineId);
}

}  // namespace Velnor::Realtime
