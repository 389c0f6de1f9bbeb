#include "velnor/threats/real_time_detections.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "detection_records.h"
#include "ipc/event_values.h"
#include "ipc/messages.h"
#include "kestrin/guid.h"
#include "platform/unique_fd.h"
#include "velnor/judging/detection_row.h"
#include "velnor/judging/file_open.h"
#include "velnor/reports/detection_log.h"
#include "velnor/threats/threat_actions.h"

namespace Velnor::Threats {

struct RealTimeDetections::Impl {
    Impl(const Seams::ServiceSite& s, const Judging::FileJudge& j, ThreatActions* a)
        : site(s),
          judge(j),
          actions(a),
          records(s.database, s.log, [&site = site] { return site.Settings()->scanLogsPerUser; }) {}

    Seams::ServiceSite site;
    const Judging::FileJudge& judge;
    ThreatActions* actions;
    DetectionRecords records;
};

RealTimeDetections::RealTimeDetections(const Seams::ServiceSite& site,
                                       const Judging::FileJudge& judge, ThreatActions* actions)
    : impl_(std::make_unique<Impl>(site, judge, actions)) {}

RealTimeDetections::~RealTimeDetections() = default;

void RealTimeDetections::Report(const RealTimeDetection& found, uint32_t processId, bool terminate,
                                int32_t action, std::optional<std::u16string> chosenId, int judged,
                                std::optional<uid_t> refusedOpener, bool named) {
    Impl& d = *impl_;
    std::u16string quarantineId;
    if (chosenId) {
        quarantineId = std::move(*chosenId);
    } else if (action == static_cast<int32_t>(SuggestedAction::Quarantine)) {
        quarantineId = Kestrin::Guid::NewGuidString();
    }
    const std::u16string threat = found.threat.empty() ? u"Undefined" : found.threat;
    // The detection's lines, recorded (or folded into its repeats) with its row.
    std::vector<std::string> lines;
    int64_t realTimeTask = 0;
    try {
        realTimeTask = d.site.database.GetRealTimeScanLog().TaskId;
    } catch (const std::exception& error) {
        lines.push_back(std::string("The real-time scan log cannot be read: ") + error.what());
    }
    ActionTaken taken = ActionTaken::None;
    if (!found.occasion.empty()) {
        lines.push_back(Reports::DetectionLine(
            found.threat, found.path,
            found.occasion + " (process " + std::to_string(processId) + ")"));
    }
    if (d.actions != nullptr && named) {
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
        file.log = [&lines](std::string_view line) { lines.emplace_back(line); };
        // What the deletion says later is counted against the file's owner too.
        file.later = [&records = d.records, owner = found.fileOwner, path = found.path](
                         std::string_view line) { records.Later(owner, path, line); };
        // Counted against the owner of the file acted on.
        taken = d.actions->HandleDetection(file, action);
    }
    // No quarantine Id for a file that was not quarantined.
    if (taken != ActionTaken::Quarantined) quarantineId.clear();
    d.records.Record(
        Judging::InfectedFileRow(realTimeTask, found.path, threat, static_cast<int32_t>(taken),
                                 quarantineId, found.md5, found.size, found.engineStatus),
        found.fileOwner, taken, found.occasion, std::move(lines));
    // Clients hear of it as of any scan's infected file, the time in the task id's place
    // (the tray's threat alert comes from this event).
    ServiceFileEndEventArgument end;
    end.TaskId = VerdictFiles::SystemFileTime();
    end.Type = ScanTypeRealTime;
    end.Path = found.path;
    end.IsInfected = true;
    end.ThreatName = threat;
    end.CompletionFlag = true;
    end.CompletionPercent = 100;
    end.QuarantineId = quarantineId;
    end.Action = static_cast<int32_t>(taken);
    d.site.events.BroadcastAbout(found.fileOwner, ServiceEvent::MakeFileEnd(end));
    if (refusedOpener && *refusedOpener != found.fileOwner && *refusedOpener != 0) {
        // Whoever was refused hears why, and no more than the path it tried to open.
        ServiceFileEndEventArgument refused;
        refused.TaskId = end.TaskId;
        refused.Type = ScanTypeRealTime;
        refused.Path = found.path;
        refused.IsInfected = true;
        refused.CompletionFlag = true;
        refused.CompletionPercent = 100;
        refused.Action = kFileEndActionOpenRefused;
        d.site.events.BroadcastToOtherUser(*refusedOpener, found.fileOwner, ServiceEvent::MakeFileEnd(refused));
    }
}

void RealTimeDetections::LogStartedProgram(uid_t user, const std::u16string& path,
                                           std::string_view line) {
    impl_->records.LogStartedProgram(user, path, line);
}

Judging::ProcessImageScanResult RealTimeDetections::ScanProcessImage(const std::u16string& path,
                                                                     uint32_t processId) {
    const platform::UniqueFd fd = Judging::OpenProcessImage(path, processId);
    return ScanProcessImage(fd.Get(), path, processId, true, nullptr);
}

Judging::ProcessImageScanResult RealTimeDetections::ScanProcessImage(
    int fd, const std::u16string& path, uint32_t processId, bool named,
    std::function<void()>* report) {
    const Judging::ProcessImageJudgement judged =
        JudgeProcessImage(impl_->judge, fd, path, processId, named);
    if (!judged.ToReport()) return judged.result;
    const Judging::Judgement& judgement = judged.judgement;
    const RealTimeDetection found{path,
                                  judgement.threatName,
                                  judgement.md5,
                                  judgement.size,
                                  judgement.engineStatus,
                                  judged.fileOwner,
                                  {}};
    if (report == nullptr) {
        Report(found, processId, false, judged.suggestedAction, std::nullopt, fd, std::nullopt, named);
        return judged.result;
    }
    // The file judged, held for the report, which comes once the process is ended.
    auto held = std::make_shared<platform::UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    *report = [this, found, processId, named, held, action = judged.suggestedAction] {
        Report(found, processId, false, action, std::nullopt, held->Get(), std::nullopt, named);
    };
    return judged.result;
}

}  // namespace Velnor::Threats
