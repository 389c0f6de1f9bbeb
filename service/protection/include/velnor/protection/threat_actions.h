// Threat actions: what the service does to a detected file, by the suggested action.
// 0 quarantines it (QuarantineStore packs and records it, then the original is deleted),
// 1 deletes it, any other value leaves it. Deletion runs on the kill-and-delete thread,
// which first ends the processes that run the file when asked to.
//
// Processes: a process runs the file when /proc/PID/exe or one of the executable mappings
// of /proc/PID/maps is the file's path, or, when the detection has a hash, a file of the
// same MD5 (an empty or unreadable hash matches nothing). Each process is held by a pidfd
// opened before it is judged and is ended with pidfd_send_signal(SIGKILL); PID 1, this
// process and the protected processes (the service's daemons) are never ended.
//
// Deletion: unlinkat under the parent folder opened without following any symbolic link;
// a file that is immutable or append-only loses those flags and is tried again; a
// quarantined original is deleted only while it is still the file packed. A deletion that
// keeps failing is retried with growing pauses and given up with a log line; EROFS (and a
// file that is gone or was replaced) ends it at once.
//
// Threads: every member from any thread; the queue has its own thread, started by the
// constructor and stopped (entries left undone) by the destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velnor/protection/quarantine_store.h"

namespace Velnor::Protection {

// One detection handed in by a scan path.
struct DetectedFile {
    uint64_t taskId = 0;
    std::u16string id;  // quarantine Id: a new GUID text when the action is quarantine
    uint64_t size = 0;
    std::u16string path;
    std::u16string reason;  // threat name ("Undefined" when none)
    bool writeNow = true;   // kept for the callers; the row is always written once packed
    std::u16string hash;    // MD5 as hexadecimal text
    uint32_t processId = 0;
    bool terminate = true;
};

enum class SuggestedAction : int32_t { Quarantine = 0, Delete = 1 };

// What was done to a detected file, in the numbers that scan-log rows and file events carry
// (the clients show 4 as "no action").
enum class ActionTaken : int32_t { Quarantined = 0, Deleting = 1, None = 4 };

class ThreatActions {
  public:
    struct Options {
        std::function<void(std::string_view)> log;
        // Drops the path's cached verdict (the scan cache); may be empty.
        std::function<void(const std::u16string&)> forgetVerdict;
        // Whether quarantine is on (read at every detection); empty means on.
        std::function<bool()> quarantineOn;
        // For a detection with a process id: true when that process's image scans infected
        // (the process-image scan). Empty: such processes are not ended.
        std::function<bool(const std::u16string& image, pid_t pid)> imageInfected;
        // Processes never to end besides PID 1 and this one (the service's daemons).
        std::function<std::vector<pid_t>()> protectedProcesses;
        // Deletion retries: first pause, doubled each time, and attempts before giving up.
        std::chrono::milliseconds firstRetry{200};
        int maxAttempts = 8;
    };

    ThreatActions(QuarantineStore& store, Options options);
    ~ThreatActions();
    ThreatActions(const ThreatActions&) = delete;
    ThreatActions& operator=(const ThreatActions&) = delete;

    // Acts on one detection by the suggested action (see above) and says what was done:
    // Quarantined only once the file is packed and recorded under file.id, Deleting once
    // its deletion is queued, None when the file is left (quarantine off, a failed pack, an
    // action that leaves files).
    ActionTaken HandleDetection(const DetectedFile& file, int32_t suggestedAction);
    // Quarantines one detection: pack and record, then queue the original for deletion.
    // False when it was not packed (quarantine off, no GUID Id, a failed pack).
    bool Quarantine(const DetectedFile& file);
    // Queues the file for deletion (after ending its processes when terminate is set).
    void QueueKillAndDelete(const DetectedFile& file);
    // Finishes what the store's start-up recovery found under way.
    void ResumeRecovered();

    // Waits until the queue is empty and no entry is being handled, or the time runs out.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // The processes running the file (see above), each judged through a pidfd; for tests
    // and the queue.
    std::vector<pid_t> ProcessesRunning(const std::u16string& path, const std::u16string& hash);

  private:
    struct Entry {
        std::u16string hash;
        std::u16string path;
        uint32_t processId = 0;
        bool terminate = false;
        std::optional<PackedFile> packed;  // a quarantined original: delete only this file
        int attempts = 0;
        std::chrono::steady_clock::time_point due{};
    };

    void Push(Entry entry);
    void Run();
    void Handle(Entry& entry);
    void TerminateProcessesOfFile(const Entry& entry);
    void Log(const std::string& line) const;

    QuarantineStore& store_;
    Options options_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Entry> queue_;
    bool stop_ = false;
    bool working_ = false;
    std::thread thread_;
};

}  // namespace Velnor::Protection
