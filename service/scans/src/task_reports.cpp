#include "task_reports.h"

#include <cstdio>
#include <ctime>

#include "kestrin/guid.h"
#include "platform/text.h"
#include "velnor/judging/cloud_verdicts.h"
#include "velnor/judging/detection_row.h"

namespace Velnor::Scans {

TaskReporter::TaskReporter(const Seams::ServiceSite& site, Seams::ScanReports& reports,
                           Threats::ThreatActions* actions)
    : site_(site), reports_(reports), actions_(actions) {}

void TaskReporter::Log(const TaskRun& run, const std::string& what) const {
    if (site_.log) site_.log("Scan task " + std::to_string(run.task.TaskId) + " " + what);
}

void TaskReporter::Begin(TaskRun& run) {
    ScanLog log;
    log.Id = Kestrin::Guid::NewGuidString();
    log.TaskId = run.Id();
    log.StartDate = static_cast<int64_t>(std::time(nullptr));
    log.ScanType = run.task.ScanType;
    log.TaskName = run.task.TaskName;
    site_.database.StoreScanLog(log);
    ServiceScanTaskBeginArgument begin;
    begin.TaskId = run.Id();
    begin.Type = run.task.ScanType;
    begin.MaxProgress = kMaxProgress;
    begin.TaskName = run.task.TaskName;
    reports_.TaskBegin(begin);
}

// Whoever takes the task out of the host's registry ends it, so a task that a stop request
// ended is not ended again.
bool TaskReporter::End(TaskRun& run, ScanEndState state) {
    std::optional<Held> held;
    {
        std::lock_guard hold(heldLock_);
        if (auto found = held_.find(run.task.TaskId); found != held_.end()) {
            held = std::move(found->second);
            held_.erase(found);
        }
    }
    if (!reports_.TakeRunningTask(run.task.TaskId)) return false;
    // The last file's result, when the interval held it back, with the task's final
    // progress: a task that walked all it was given is done whole (a volume's used space
    // counts more than its files hold).
    if (held) Result(run, run.stopped ? run.Progress() : kMaxProgress, held->result, held->suggestedAction);
    ServiceScanTaskEndArgument end;
    end.TaskId = run.Id();
    end.Type = run.task.ScanType;
    end.MaxProgress = kMaxProgress;
    end.ScannedObjectCount = run.scanned;
    end.InfectedObjectCount = run.infected;
    end.EndState = state;
    try {
        reports_.TaskEnd(run.task, end);
    } catch (const std::exception& error) {
        Log(run, std::string("end not recorded: ") + error.what());
    }
    return true;
}

void TaskReporter::Scanning(TaskRun& run, const std::u16string& path, int64_t progress) {
    reports_.UpdateProgress(run.task.TaskId, path, {run.infected, run.scanned, progress, kMaxProgress});
    const auto now = TaskRun::Clock::now();
    if (!run.Due(now)) return;
    ServiceFileBeginEventArgument begin;
    begin.TaskId = run.Id();
    begin.Type = run.task.ScanType;
    begin.Progress = progress;
    begin.Path = path;
    begin.MaxProgress = kMaxProgress;
    reports_.FileBegin(begin);
    run.SetLastEvent(now);
}

void TaskReporter::Judged(TaskRun& run, const Judging::JudgedFile& file,
                          const Judging::Judgement& judgement, int32_t suggestedAction,
                          int64_t progress) {
    if (!judgement.inner.empty()) {
        // The file on disk that holds the members is what is acted on, once, by its own
        // digest, so that a holder rewritten since is left.
        const Detection acted = Act(run, file.name.Get(), judgement.inner.front().threatName,
                                    judgement.md5, judgement.size, suggestedAction, file.fd);
        int64_t infected = run.infected;
        for (const Judging::InnerDetection& member : judgement.inner) {
            Result(run, progress,
                   {kResultInfected, member.displayName, member.threatName, run.scanned, ++infected, member.md5,
                    judgement.engineStatus, judgement.size},
                   suggestedAction, &acted);
            run.SetLastEvent(TaskRun::Clock::now());
        }
        return;
    }
    int32_t code = kResultNothing;
    switch (judgement.verdict) {
        case Judging::FileVerdict::Infected:
            code = kResultInfected;
            break;
        case Judging::FileVerdict::Clean:
            code = kResultClean;
            break;
        case Judging::FileVerdict::Suspicious:
            code = kResultSuspicious;
            break;
        case Judging::FileVerdict::Trusted:
            code = kResultWhitelisted;
            break;
        case Judging::FileVerdict::Error:
            code = kResultError;
            break;
        // A path the user excluded is reported clean; a content the user excluded, not at all.
        case Judging::FileVerdict::Excluded:
            code = judgement.decidedBy == Judging::DecidedBy::ContentExclusion ? kResultNothing
                                                                               : kResultClean;
            break;
        case Judging::FileVerdict::NotScanned:
            code = kResultNothing;
            break;
    }
    if (code == kResultNothing) return;
    const bool infected = code == kResultInfected;
    FileResult result{code,
                      file.name.Get(),
                      judgement.threatName,
                      run.scanned + (infected ? 1 : 0),
                      run.infected + (infected ? 1 : 0),
                      judgement.md5,
                      judgement.engineStatus,
                      judgement.size};
    // A content the cloud called infected, under the name the cloud gave.
    if (judgement.cloudNamed)
        result.threat = Judging::CloudThreatNameOf(site_.database, judgement.md5);
    if (judgement.verdict == Judging::FileVerdict::Excluded) result.md5.clear();
    Tell(run, progress, result, suggestedAction, file.fd);
}

void TaskReporter::Tell(TaskRun& run, int64_t progress, const FileResult& result, int32_t suggestedAction,
                        int judged) {
    const auto now = TaskRun::Clock::now();
    if (!run.Due(now) && result.code != kResultInfected) {
        std::lock_guard hold(heldLock_);
        held_[run.task.TaskId] = {result, suggestedAction};
        return;
    }
    Result(run, progress, result, suggestedAction, nullptr, judged);
    run.SetLastEvent(now);
}

void TaskReporter::Result(TaskRun& run, int64_t progress, const FileResult& result, int32_t suggestedAction,
                          const Detection* acted, int judged) {
    {
        // Told after the one held: that one is no longer the task's last.
        std::lock_guard hold(heldLock_);
        held_.erase(run.task.TaskId);
    }
    static constexpr const char* kLines[] = {nullptr, nullptr, "INFECTED: %s\n", "Suspicious: %s\n",
                                             "ERROR: %s\n", "Whitelisted: %s\n"};
    // A clean file is no news, and a full scan has hundreds of thousands.
    if (result.code >= 2 && result.code <= 5) std::printf(kLines[result.code], platform::ToUtf8(result.path).c_str());
    const std::u16string reason = result.threat.empty() ? u"Undefined" : result.threat;
    ServiceFileEndEventArgument end;
    end.Action = suggestedAction;
    // Real-time scans act on their own detections.
    if (result.code == kResultInfected && run.task.ScanType != ScanTypeRealTime) {
        Detection own;
        if (acted == nullptr) {
            own = Act(run, result.path, reason, result.md5, result.size, suggestedAction, judged);
            acted = &own;
        }
        const ScanLogDetail row = Judging::InfectedFileRow(
            run.Id(), acted->file, reason, static_cast<int32_t>(acted->action), acted->quarantineId,
            result.md5, result.size, result.engineStatus);
        Database::ServiceDatabase::WriteUnit unit(site_.database);
        Database::ServiceDatabase::InsertScanLogDetail(row, run.task.Owner, unit.GetConnection());
        end.QuarantineId = acted->quarantineId;
        end.Action = static_cast<int32_t>(acted->action);
    }
    end.TaskId = run.Id();
    end.Type = run.task.ScanType;
    end.Progress = progress;
    end.Path = result.path;
    end.IsInfected = result.code == kResultInfected;
    end.ThreatName = reason;
    // A file that got no verdict ends incomplete: the connector tells it as an error.
    end.CompletionFlag = result.code != kResultError;
    end.CompletionPercent = result.code == kResultError ? 0 : 100;
    end.InfectedObjectCount = result.scanned;
    end.MaxProgress = kMaxProgress;
    end.DetectionCount = result.infected;
    reports_.FileEnd(end);
}

Detection TaskReporter::Act(const TaskRun& run, const std::u16string& file, const std::u16string& reason,
                            const std::u16string& md5, int64_t size, int32_t suggestedAction, int judged) {
    Detection acted;
    acted.file = file;
    if (actions_ == nullptr) return acted;
    Threats::DetectedFile detected;
    detected.taskId = run.task.TaskId;
    if (suggestedAction == static_cast<int32_t>(Threats::SuggestedAction::Quarantine)) {
        detected.id = Kestrin::Guid::NewGuidString();
    }
    detected.size = static_cast<uint64_t>(std::max<int64_t>(size, 0));
    detected.path = file;
    detected.reason = reason;
    detected.writeNow = false;
    detected.hash = md5;
    detected.processId = 0;
    detected.terminate = true;
    detected.scanned = judged;
    // A user's scan acts only where that user could act itself.
    if (!run.owner.privileged) detected.actor = run.owner.user;
    // A user's detections take that user's share; root's and scheduled ones take the file
    // owner's.
    if (run.task.Owner != 0 && !run.task.Scheduled) detected.owner = run.task.Owner;
    acted.action = actions_->HandleDetection(detected, suggestedAction);
    if (acted.action == Threats::ActionTaken::Quarantined) acted.quarantineId = detected.id;
    return acted;
}

}  // namespace Velnor::Scans
