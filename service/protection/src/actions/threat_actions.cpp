#include "velnor/protection/threat_actions.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <utility>

#include "file_removal.h"
#include "platform/text.h"
#include "running_processes.h"

namespace Velnor::Protection {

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

ActionTaken ThreatActions::HandleDetection(const DetectedFile& file, int32_t suggestedAction) {
    switch (suggestedAction) {
        case static_cast<int32_t>(SuggestedAction::Quarantine):
            return Quarantine(file) ? ActionTaken::Quarantined : ActionTaken::None;
        case static_cast<int32_t>(SuggestedAction::Delete):
            if (options_.forgetVerdict) options_.forgetVerdict(file.path);
            QueueKillAndDelete(file);
            return ActionTaken::Deleting;
        default:
            return ActionTaken::None;  // the service leaves the file alone
    }
}

bool ThreatActions::Quarantine(const DetectedFile& file) {
    if (options_.quarantineOn && !options_.quarantineOn()) {
        if (options_.forgetVerdict) options_.forgetVerdict(file.path);
        return false;
    }
    ::Quarantine row;
    row.Id = file.id;
    row.Name = file.path;
    row.Reason = file.reason;
    row.Date = static_cast<int64_t>(std::time(nullptr));
    row.Size = static_cast<int64_t>(file.size);
    row.IsSigned = true;
    row.MD5Hash = file.hash;
    std::optional<PackedFile> packed = store_.Quarantine(row);
    if (!packed) return false;  // the file stays where it is
    Entry entry;
    entry.hash = file.hash;
    entry.path = file.path;
    entry.processId = file.processId;
    entry.terminate = file.terminate;
    entry.packed = std::move(packed);
    Push(std::move(entry));
    return true;
}

void ThreatActions::QueueKillAndDelete(const DetectedFile& file) {
    Entry entry;
    entry.hash = file.hash;
    entry.path = file.path;
    entry.processId = file.processId;
    entry.terminate = file.terminate;
    Push(std::move(entry));
}

void ThreatActions::ResumeRecovered() {
    for (PackedFile& packed : store_.Recover()) {
        Entry entry;
        entry.hash = packed.identity.md5;
        entry.path = packed.path;
        entry.packed = std::move(packed);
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
    if (entry.packed) {
        bool pending = store_.WhileOriginalPending(entry.packed->id, [&] {
            result = RemoveFile(path, entry.packed->identity, why);
            return result != Removal::Retry;
        });
        if (!pending) return;  // restored or deleted meanwhile: the original is not ours
    } else {
        result = RemoveFile(path, std::nullopt, why);
    }
    switch (result) {
        case Removal::Done:
            if (options_.forgetVerdict) options_.forgetVerdict(entry.path);
            return;
        case Removal::Gone:
            if (!why.empty()) Log("Not deleting " + path + ": " + why);
            return;
        case Removal::Final:
            Log("Cannot delete " + path + ": " + why);
            return;
        case Removal::Retry:
            break;
    }
    if (++entry.attempts >= options_.maxAttempts) {
        Log("Giving up deleting " + path + " after " + std::to_string(entry.attempts) +
            " attempts: " + why);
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
    std::vector<pid_t> pids;
    for (const RunningProcess& process :
         FindProcessesRunning(platform::ToUtf8(path), hash, excluded)) {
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
        for (RunningProcess& process :
             FindProcessesRunning(platform::ToUtf8(entry.path), entry.hash, excluded)) {
            if (Kill(process)) {
                Log("Ended process " + std::to_string(process.pid) + " running " +
                    platform::ToUtf8(entry.path));
                ended.push_back(std::move(process));
            }
        }
    }
    WaitEnded(ended, kEndWaitMs);
}

}  // namespace Velnor::Protection
