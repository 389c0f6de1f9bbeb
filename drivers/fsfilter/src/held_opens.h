// The opens that wait for a verdict, and the scans that judge them: which event is held
// and which goes on at once, the requests sent to the scan client (opens before the close
// scans of modified files, and never more than the client has not taken), the time-outs,
// the verdicts and the clean marks they leave (clean_marks.h), and the bounds on what is
// held.
//
// Kernel and client are behind narrow interfaces (kernel_queue.h, clean_marks.h, ScanClient
// below), so the rules are tested without root. Times are passed in. One thread (the
// daemon's loop).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clean_marks.h"
#include "fsfilter/protocol.h"
#include "kernel_queue.h"
#include "platform/unique_fd.h"
#include "target_rules.h"

namespace fsfilter {

using Clock = std::chrono::steady_clock;

// Where scan requests go: the scan port's client (client_ports.h), or a test's.
class ScanClient {
  public:
    virtual ~ScanClient() = default;
    // Sends a scan request with its file's descriptor; false when it did not go.
    virtual bool SendRequest(const ScanMessage& message, int fd) = 0;
    // Tells the client to stop serving a scan; false when that did not go.
    virtual bool SendAbort(uint64_t scanId, uint32_t workerId) = 0;
    // Tells the client that reads the opens that the open held here under `number` (one of
    // Lent()) is answered; false when that did not go.
    virtual bool SendNumberFree(int number) = 0;
};

struct HeldOpensLimits {
    std::chrono::milliseconds scanTimeout{30000};
    // Scan requests sent that the client has not taken yet (its queue), numbers set aside
    // included (below).
    size_t maxUntaken = 32;
    // Descriptors for held opens (numbers set aside included) and for close scans.
    size_t maxHeldOpens = 4096;
    size_t maxCloseScans = 256;
};

class HeldOpens {
  public:
    // `self`: the daemon's own process, whose opens go on at once. `marks` keeps the clean
    // verdicts. `logOnce` takes lines worth saying once.
    HeldOpens(KernelQueue& kernel, CleanMarks& marks, ScanClient& client, HeldOpensLimits limits,
              pid_t self, std::function<void(const std::string&)> logOnce = {});
    ~HeldOpens();
    HeldOpens(const HeldOpens&) = delete;
    HeldOpens& operator=(const HeldOpens&) = delete;

    // The scan client connected, as process `pid` with its rules: every verdict is
    // forgotten (it may judge with another signature set), and the numbers its last
    // connection may still have allowed are free again.
    void ClientConnected(pid_t pid, TargetRules rules);
    // It left: every open it had goes on at once, those it read itself included.
    void ClientLeft();
    // Command 4: the scan client reads the main group itself from now on, and answers and
    // marks the opens it reads; none of it goes through the daemon any more. NotFound
    // without a scan client, Unsuccessful when its descriptor limit cannot be told (the
    // numbers it may hold opens under, to be answered when it goes).
    Status OnClientReads();
    // Whether the daemon leaves the main group's opens to the scan client.
    bool ClientReadsOpens() const { return readerLimit_ != 0; }
    // While the scan client reads the opens: the numbers under which main-group opens read
    // here still wait for their answers, those the client's own opens could get too (below
    // its limit). The kernel finds an open by its number alone, the earliest read first, so
    // the client answers none of its opens under such a number until it is told the number
    // is free (ScanClient::SendNumberFree, once the open here is answered).
    const std::set<int>& Lent() const { return lent_; }
    // How long an open waits for its verdict.
    std::chrono::milliseconds ScanTimeout() const { return limits_.scanTimeout; }

    // A kernel event (its descriptor now owned here): answered at once, or held until a
    // verdict, a time-out or the client's departure.
    void OnEvent(const FileEvent& event, Clock::time_point now);

    // The client's answers. A reply: the client took the request (and its descriptor).
    void OnReply(uint64_t scanId, uint32_t workerId, Clock::time_point now);
    // Command 1: the file's descriptor (borrowed: it stays the scan's) and the status.
    struct Section {
        Status status = Status::NotFound;
        int fd = -1;
    };
    Section OnCreateSection(uint64_t scanId, Clock::time_point now);
    // Command 2. `allowedByClient`: the client allowed the request's open itself.
    Status OnVerdict(uint64_t scanId, uint32_t verdict, bool allowedByClient, Clock::time_point now);
    // Command 0: true unless a verdict is known for the file as it is now.
    bool MustScan(int fd);
    // Command 3: every verdict kept and every clean mark goes; held opens keep waiting.
    void ForgetVerdicts();

    // Time-outs due by `now`, and the requests that may go then.
    void Expire(Clock::time_point now);
    // When Expire has something to do next (max: nothing waits).
    Clock::time_point NextDue() const;

    // Stopping: every held open goes on at once and nothing is held any more.
    void Unload();

    // Held opens (numbers set aside included) and numbers set aside: for tests.
    size_t Held() const { return heldOpens_ + parked_.size(); }
    size_t SetAside() const { return parked_.size(); }

  private:
    // Waiting: not sent yet (the client has its fill); Sent: not taken yet; Taken: the
    // client has the descriptor; Aborted: told to stop, one second left.
    enum class Stage { Waiting, Sent, Taken, Aborted };
    // Clean verdicts are the clean marks' (a record only with its mark).
    enum class State { Infected = 1, Scanning = 4 };
    struct Known {
        Stamp stamp;
        State state;
    };
    struct Scan {
        uint64_t id = 0;
        FileFacts facts;              // the file as its event found it
        bool unwritten = false;       // nobody could write it unseen since (CleanMarks::Judging)
        Group group = Group::Main;
        bool cleanup = false;         // asked by the close of a modified file
        platform::UniqueFd file;      // the asking event's descriptor (an open's: held)
        std::vector<platform::UniqueFd> held;  // further opens of the file waiting
        std::u16string name;
        uint64_t processId = 0;
        Stage stage = Stage::Waiting;
        Clock::time_point deadline;
        uint32_t workerId = 0;
        uint64_t generation = 0;      // the verdicts' generation it was asked in
        pid_t answeredBy = 0;         // the client that may allow the open itself, once sent
    };
    // An open given up while its client could still allow it itself: its number is held by
    // a placeholder, so that no later open gets that number and a late allow finds none.
    struct Parked {
        platform::UniqueFd number;
        pid_t client = 0;
    };
    using ScanIt = std::map<uint64_t, Scan>::iterator;

    void Pump(Clock::time_point now);
    Clock::time_point NextCloseAt() const;
    void SetDeadline(Scan& scan, Clock::time_point when);
    void SetStage(Scan& scan, Stage stage);
    Scan Take(ScanIt it);
    void AnswerOpens(const Scan& scan, bool allow, bool firstAnswered = false);
    void Free(const Scan& scan, int number);
    void GiveUp(uint64_t id);
    void Park(Scan& scan);
    void Unpark(pid_t client);
    void LetAllGo();
    bool HeldFull() const { return heldOpens_ + parked_.size() >= limits_.maxHeldOpens; }
    void TooMany(int fd, Group group, bool open);
    void Remember(const FileKey& key, const Stamp& stamp, State state);
    void ApplyVerdict(ScanIt it, uint32_t verdict, bool allowedByClient);

    KernelQueue& kernel_;
    CleanMarks& marks_;
    ScanClient& client_;
    HeldOpensLimits limits_;
    const pid_t self_;
    std::function<void(const std::string&)> logOnce_;

    bool connected_ = false;
    pid_t scanner_ = 0;
    size_t readerLimit_ = 0;  // the scan client's descriptor limit, while it reads the opens
    std::set<int> lent_;      // see Lent()
    TargetRules rules_;  // all paths empty until a scanner connects: nothing is a target
    bool unloading_ = false;
    uint64_t nextScanId_ = 0;
    uint64_t generation_ = 0;  // raised whenever every verdict is forgotten
    std::map<uint64_t, Scan> scans_;
    std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;
    std::deque<uint64_t> waitingOpens_, waitingCloses_;
    std::unordered_map<FileKey, uint64_t, FileKeyHash> scanOf_;
    std::unordered_map<FileKey, Known, FileKeyHash> known_;
    std::map<uint64_t, Parked> parked_;  // by scan id
    platform::UniqueFd placeholder_;
    size_t heldOpens_ = 0, closeScans_ = 0, untaken_ = 0, closesAtClient_ = 0;
    Clock::time_point lastOpen_, lastCloseSent_;
};

}  // namespace fsfilter
