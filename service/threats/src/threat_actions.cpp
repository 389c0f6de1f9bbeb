#include "velnor/threats/threat_actions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "platform/text.h"
#include "velnor/reports/detection_log.h"
#include "velnor/threats/running_processes.h"
#include "file_removal.h"

namespace Velnor::Threats {

namespace {

// How long the killed processes get to end before their file is deleted.
constexpr int kEndWaitMs = 2000;

}  // namespace

ThreatActions::ThreatActions(QuarantineStore& store, Options options)
    : store_(store), options_(std::move(options)) {
    thread_ = std::thread([this] { Run(); });
}

ThreatActions::~ThreatActions() {
    {
        std::lock_guard hold(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ThreatActions::Log(const std::string& line) const {
    if (options_.log) options_.log(line);
}

void ThreatActions::Log(const DetectedFile& file, const std::string& line) const {
    if (file.log) {
        file.log(line);
    } else {
        Log(line);
    }
}

void ThreatActions::Log(const Entry& entry, const std::string& line) const {
    if (entry.log) {
        entry.log(line);
    } else {
        Log(line);
    }
}

ActionTaken ThreatActions::HandleDetection(const DetectedFile& file, int32_t suggestedAction) {
    switch (suggestedAction) {
        case static_cast<int32_t>(SuggestedAction::Quarantine): {
            bool overBudget = false;
            if (Quarantine(file, &overBudget)) return ActionTaken::Quarantined;
            if (!overBudget) return ActionTaken::None;
            // The next action: the file is not kept where it can do harm.
            Log(file, "Quarantine has no room for " + platform::ToUtf8(file.path) +
                ": it is deleted instead");
            [[fallthrough]];
        }
        case static_cast<int32_t>(SuggestedAction::Delete):
            if (!ActorMayRemove(file, "Deletion") || !QueueKillAndDelete(file)) {
                return ActionTaken::None;
            }
            if (options_.forgetVerdict) options_.forgetVerdict(file.path);
            return ActionTaken::Deleting;
        default:
            // The service leaves the file alone.
            Log(file,
                Reports::DetectionLine(file.reason, file.path, "left in place (no action is set)"));
            return ActionTaken::None;
    }
}

bool ThreatActions::ActorMayRemove(const DetectedFile& file, std::string_view action) const {
    if (!file.actor || MayRemove(platform::ToUtf8(file.path), *file.actor)) return true;
    Log(file, std::string(action) + " of " + platform::ToUtf8(file.path) + " not taken: uid " +
        std::to_string(file.actor->uid) + " may not remove it");
    return false;
}

bool ThreatActions::Quarantine(const DetectedFile& file, bool* overBudget) {
    if (options_.quarantineOn && !options_.quarantineOn()) {
        if (options_.forgetVerdict) options_.forgetVerdict(file.path);
        Log(file,
            Reports::DetectionLine(file.reason, file.path, "left in place (quarantine is off)"));
        return false;
    }
    if (!ActorMayRemove(file, "Quarantine")) return false;
    ::Quarantine row;
    row.Id = file.id;
    row.Name = file.path;
    row.Reason = file.reason;
    row.Date = static_cast<int64_t>(std::time(nullptr));
    row.Size = static_cast<int64_t>(file.size);
    row.IsSigned = true;
    // The content judged, when the detection names it: a file rewritten since is not packed.
    row.MD5Hash = file.hash;
    std::optional<PackedFile> packed =
        file.scanned >= 0
            ? store_.QuarantineOpenFile(row, file.scanned, file.owner, overBudget, file.log)
            : store_.Quarantine(row, file.actor, file.owner, overBudget, file.log);
    if (!packed) {
        if (overBudget == nullptr || !*overBudget) {
            Log(file, Reports::DetectionLine(file.reason, file.path,
                                             "left in place (it could not be quarantined)"));
        }
        return false;
    }
    Log(file, Reports::DetectionLine(file.reason, file.path,
                                     "quarantined as " + platform::ToUtf8(file.id)));
    Entry entry;
    entry.path = file.path;
    // The file packed, its content as read from the descriptor: a hash or a path handed in
    // picks nothing.
    entry.identity = packed->identity;
    entry.processId = file.processId;
    entry.terminate = file.terminate;
    entry.actor = file.actor;
    entry.log = file.later;
    entry.itemId = packed->id;
    Push(std::move(entry));
    return true;
}

bool ThreatActions::QueueKillAndDelete(const DetectedFile& file) {
    std::optional<PackedIdentity> identity;
    std::string why = "not a regular file";
    if (file.scanned >= 0) {
        identity = IdentifyOpenFile(store_.Engine(), file.scanned);
    } else if (platform::UniqueFd opened = OpenWithoutLinks(
                   platform::ToUtf8(file.path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, file.actor)) {
        identity = IdentifyOpenFile(store_.Engine(), opened.Get());
    } else {
        why = std::strerror(errno);
    }
    if (identity && !identity->HoldsContent(file.hash)) {
        identity.reset();
        why = "its content is no longer the one detected";
    }
    if (!identity) {
        Log(file, Reports::DetectionLine(file.reason, file.path, "not deleted: " + why));
        return false;
    }
    Entry entry;
    entry.threat = file.reason.empty() ? u"Undefined" : file.reason;
    entry.path = file.path;
    entry.identity = std::move(*identity);
    entry.processId = file.processId;
    entry.terminate = file.terminate;
    entry.actor = file.actor;
    entry.log = file.later;
    Push(std::move(entry));
    return true;
}

void ThreatActions::ResumeRecovered() {
    for (PackedFile& packed : store_.Recover()) {
        Entry entry;
        entry.path = packed.path;
        entry.identity = packed.identity;
        entry.itemId = packed.id;
        Push(std::move(entry));
    }
}

void ThreatActions::Push(Entry entry) {
    entry.due = std::chrono::steady_clock::now();
    {
        std::lock_guard hold(lock_);
        queue_.push_back(std::move(entry));
    }
    wake_.notify_all();
}

bool ThreatActions::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock hold(lock_);
    return idle_.wait_for(hold, timeout, [&] { return queue_.empty() && !working_; });
}

void ThreatActions::Run() {
    std::unique_lock hold(lock_);
    while (!stop_) {
        if (queue_.empty()) {
            idle_.notify_all();
            wake_.wait(hold, [&] { return stop_ || !queue_.empty(); });
            continue;
        }
        // The first entry that is due; entries waiting out a pause let the others pass.
        auto now = std::chrono::steady_clock::now();
        auto due = std::find_if(queue_.begin(), queue_.end(),
                                [&](const Entry& e) { return e.due <= now; });
        if (due == queue_.end()) {
            auto next = std::min_element(queue_.begin(), queue_.end(), [](const Entry& a, const Entry& b) {
                            return a.due < b.due;
                        })->due;
            wake_.wait_until(hold, next);
            continue;
        }
        Entry entry = std::move(*due);
        queue_.erase(due);
        working_ = true;
        // No file or process work while the queue is held.
        hold.unlock();
        Handle(entry);
        hold.lock();
        working_ = false;
    }
}

void ThreatActions::Handle(Entry& entry) {
    if (entry.terminate && entry.attempts == 0) TerminateProcessesOfFile(entry);
    const std::string path = platform::ToUtf8(entry.path);
    std::string why;
    Removal result = Removal::Retry;
    if (entry.itemId) {
        bool pending = store_.WhileOriginalPending(*entry.itemId, [&] {
            result = RemoveFileAs(store_.Engine(), entry.actor, path, entry.identity, why);
            return result != Removal::Retry;
        });
        if (!pending) return;  // restored or deleted meanwhile: the original is not ours
    } else {
        result = RemoveFileAs(store_.Engine(), entry.actor, path, entry.identity, why);
    }
    // A deletion the suggested action asked for is the action's own line; a quarantined
    // original's is part of its quarantine, logged already.
    const bool ownAction = !entry.threat.empty();
    switch (result) {
        case Removal::Done:
            if (options_.forgetVerdict) options_.forgetVerdict(entry.path);
            if (ownAction) Log(entry, Reports::DetectionLine(entry.threat, entry.path, "deleted"));
            return;
        case Removal::Gone:
            if (!why.empty()) Log(entry, "Not deleting " + Reports::LogSafe(path) + ": " + why);
            return;
        case Removal::Final:
            Log(entry, ownAction
                           ? Reports::DetectionLine(entry.threat, entry.path, "not deleted: " + why)
                           : "Cannot delete " + Reports::LogSafe(path) + ": " + why);
            return;
        case Removal::Retry:
            break;
    }
    if (++entry.attempts >= options_.maxAttempts) {
        const std::string gaveUp =
            "not deleted after " + std::to_string(entry.attempts) + " attempts: " + why;
        Log(entry, ownAction ? Reports::DetectionLine(entry.threat, entry.path, gaveUp)
                             : "Giving up deleting " + Reports::LogSafe(path) + " after " +
                                   std::to_string(entry.attempts) + " attempts: " + why);
        return;
    }
    auto pause = options_.firstRetry * (1LL << std::min(entry.attempts - 1, 16));
    entry.due = std::chrono::steady_clock::now() + pause;
    std::lock_guard hold(lock_);
    queue_.push_back(std::move(entry));
}

std::vector<pid_t> ThreatActions::ProcessesRunning(const std::u16string& path,
                                                   const std::u16string& hash) {
    std::set<pid_t> excluded{1, getpid()};
    if (options_.protectedProcesses) {
        for (pid_t pid : options_.protectedProcesses()) excluded.insert(pid);
    }
    platform::UniqueFd opened =
        OpenWithoutLinks(platform::ToUtf8(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    std::optional<PackedIdentity> file = opened ? IdentifyOpenFile(store_.Engine(), opened.Get()) : std::nullopt;
    std::vector<pid_t> pids;
    if (!file) return pids;
    file->md5 = hash;
    for (const RunningProcess& process : FindProcessesRunning(store_.Engine(), *file, excluded)) {
        pids.push_back(process.pid);
    }
    return pids;
}

void ThreatActions::TerminateProcessesOfFile(const Entry& entry) {
    std::set<pid_t> excluded{1, getpid()};
    if (options_.protectedProcesses) {
        for (pid_t pid : options_.protectedProcesses()) excluded.insert(pid);
    }
    std::vector<RunningProcess> ended;
    if (entry.processId != 0) {
        auto pid = static_cast<pid_t>(entry.processId);
        RunningProcess process{pid, OpenProcess(pid)};
        if (!process.pidfd || excluded.contains(pid) || !options_.imageInfected) return;
        std::string image = ProgramOf(pid);
        // Only a process whose own image scans infected is ended on this road.
        if (!image.empty() && options_.imageInfected(platform::FromUtf8(image), pid) &&
            Kill(process)) {
            ended.push_back(std::move(process));
        }
    } else {
        for (RunningProcess& process : FindProcessesRunning(store_.Engine(), entry.identity, excluded)) {
            if (entry.actor && !MaySignal(process.pid, entry.actor->uid)) continue;
            if (Kill(process)) {
                Log(entry, "Ended process " + std::to_string(process.pid) + " running " +
                               Reports::LogSafe(platform::ToUtf8(entry.path)));
                ended.push_back(std::move(process));
            }
        }
    }
    WaitEnded(ended, kEndWaitMs);
}

}  // namespace Velnor::Threats
