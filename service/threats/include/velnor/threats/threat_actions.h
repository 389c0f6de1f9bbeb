// Threat actions: what the service does to a detected file, by the suggested action.
// 0 quarantines it (QuarantineStore packs and records it, then the original is deleted),
// 1 deletes it, any other value leaves it. Each outcome is one log line naming the threat
// and the path ("Threat T in P: quarantined as ID", "...: deleted", "...: left in place
// (why)"). A file the quarantine has no room for (its budget, or its owner's share) is
// deleted instead, the next action, and the log says so. Deletion runs on the
// kill-and-delete thread,
// which first ends the processes that run the file when asked to.
//
// The file acted on is the file the engine judged: the descriptor the scan read, when the
// caller hands it in, else the path opened without following a symbolic link anywhere on it
// (with the actor's rights). It is packed and hashed from that descriptor; when the
// detection names the MD5 of the content judged, a file whose content is another by now
// (rewritten since) is left alone, with a log line.
//
// Processes: a process runs the file when its program or one of its executable mappings is
// that very file (device and inode), or a file of the same MD5 as computed from the file
// acted on (an unreadable file matches by identity alone). Each process is held by a pidfd
// opened before it is judged and is ended with pidfd_send_signal(SIGKILL); PID 1, this
// process and the protected processes (the service's daemons) are never ended, and a
// detection with an actor ends only processes that actor may signal itself.
//
// Actors: a detection with an actor is quarantined or deleted only when the actor could
// remove the file itself (write and search on its folder, the sticky bit's rule); else
// nothing is done to it and the log says so.
//
// Deletion: unlinkat under the parent folder opened without following any symbolic link,
// only while the path still names the file acted on (device, inode and content); a file
// that is immutable or append-only loses those flags and is tried again. A deletion that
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

#include "platform/user_files.h"
#include "velnor/threats/quarantine_store.h"

namespace Velnor::Threats {

// One detection handed in by a scan path.
struct DetectedFile {
    uint64_t taskId = 0;
    std::u16string id;  // quarantine Id: a new GUID text when the action is quarantine
    uint64_t size = 0;
    std::u16string path;
    std::u16string reason;  // threat name ("Undefined" when none)
    bool writeNow = true;   // kept for the callers; the row is always written once packed
    // MD5 of the content judged, as hexadecimal text; empty when the judgement named none.
    std::u16string hash;
    uint32_t processId = 0;
    bool terminate = true;
    // The descriptor the scan read and the engine judged, borrowed for the call; -1 when the
    // caller holds none (the path is then opened).
    int scanned = -1;
    // Whose rights the action is taken with: none for the service's own (root's scans,
    // real-time protection); a user for a request or a scan of a user who is not root,
    // whose file is then opened, packed and removed only as that user could, and whose
    // detection ends only that user's processes.
    std::optional<platform::UserIdentity> actor;
    // Whom a quarantined copy is counted against: the user other than root whose scan or
    // request found the file; none for the owner of the file acted on (root's scans, the
    // scheduler's among them, and real-time detections); root (0) counts against the
    // quarantine as a whole.
    std::optional<uid_t> owner;
    // Where the lines the action writes as it is taken go, the quarantine's own among them
    // (real-time protection gathers a detection's lines to fold its repeats); empty: the
    // actions' own log.
    std::function<void(std::string_view)> log;
    // Where the lines of what is done later go (the deletion on the kill-and-delete thread,
    // the processes ended), kept until then; empty: the actions' own log.
    std::function<void(std::string_view)> later;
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
    // action that leaves files, an actor who may not remove it).
    ActionTaken HandleDetection(const DetectedFile& file, int32_t suggestedAction);
    // Quarantines one detection: pack and record, then queue the original for deletion.
    // False when it was not packed (quarantine off, no GUID Id, a failed pack, no room:
    // overBudget set).
    bool Quarantine(const DetectedFile& file, bool* overBudget = nullptr);
    // Queues the file acted on for deletion (after ending its processes when terminate is
    // set). False, with a log line, when there is no such file or its content is no longer
    // the one judged.
    bool QueueKillAndDelete(const DetectedFile& file);
    // Finishes what the store's start-up recovery found under way.
    void ResumeRecovered();

    // Waits until the queue is empty and no entry is being handled, or the time runs out.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // The processes running the file at path (opened without following a link), or a
    // file of MD5 hash (see above), each judged through a pidfd; for tests.
    std::vector<pid_t> ProcessesRunning(const std::u16string& path, const std::u16string& hash);

  private:
    struct Entry {
        std::u16string threat;  // set for a deletion the suggested action asked for
        std::u16string path;
        // The file acted on: the path is deleted only while it names this file, and the
        // processes ended are those running it or its content.
        PackedIdentity identity;
        uint32_t processId = 0;
        bool terminate = false;
        std::optional<std::u16string> itemId;  // a quarantined original's item
        std::optional<platform::UserIdentity> actor;
        std::function<void(std::string_view)> log;  // the detection's `later`
        int attempts = 0;
        std::chrono::steady_clock::time_point due{};
    };

    void Push(Entry entry);
    void Run();
    void Handle(Entry& entry);
    void TerminateProcessesOfFile(const Entry& entry);
    void Log(const std::string& line) const;
    // A line about acting on `file`, or on an entry: to its own sink when it has one.
    void Log(const DetectedFile& file, const std::string& line) const;
    void Log(const Entry& entry, const std::string& line) const;
    // False, with a log line, when the detection's actor could not remove its file.
    bool ActorMayRemove(const DetectedFile& file, std::string_view action) const;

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

}  // namespace Velnor::Threats
