#include "held_opens.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "fsfilter/close_reader.h"
#include "open_triage.h"
#include "platform/text.h"

namespace fsfilter {
namespace {

constexpr size_t kMaxKnown = 65536;

// Close scans sent to the client at once: the others wait, so that opens always find a
// worker soon.
constexpr size_t kCloseScansAtOnce = 2;
// An aborted scan's last chance.
constexpr std::chrono::seconds kAbortGrace{1};

}  // namespace

HeldOpens::HeldOpens(KernelQueue& kernel, CleanMarks& marks, ScanClient& client, HeldOpensLimits limits,
                     pid_t self, std::function<void(const std::string&)> logOnce)
    : kernel_(kernel),
      marks_(marks),
      client_(client),
      limits_(limits),
      self_(self),
      logOnce_(std::move(logOnce)),
      placeholder_(::eventfd(0, EFD_CLOEXEC)) {}

HeldOpens::~HeldOpens() = default;

// ---- The client ----------------------------------------------------------------------------

void HeldOpens::ClientConnected(pid_t pid, TargetRules rules) {
    connected_ = true;
    scanner_ = pid;
    rules_ = std::move(rules);
    Unpark(pid);
    ForgetVerdicts();
}

void HeldOpens::ClientLeft() {
    connected_ = false;
    lent_.clear();
    // Requests sent to a scanner that has gone fail at once: their opens go on.
    LetAllGo();
    if (readerLimit_ == 0) return;
    // The opens it read and did not answer go on too. Its copy of the group went before
    // its connection did, so no answer of its own comes after these; and the daemon holds
    // no open of the main group now that could share a number with one of them.
    kernel_.AllowNumbersBelow(Group::Main, readerLimit_);
    readerLimit_ = 0;
    // Its marks stood only while its leases held: they went with it.
    marks_.Flush();
}

Status HeldOpens::OnClientReads() {
    if (!connected_) return Status::NotFound;
    const std::optional<size_t> limit = kernel_.DescriptorLimitOf(scanner_);
    if (!limit || *limit == 0) return Status::Unsuccessful;
    readerLimit_ = *limit;
    const auto lend = [&](const platform::UniqueFd& open) {
        if (open && size_t(open.Get()) < readerLimit_) lent_.insert(open.Get());
    };
    for (const auto& [id, scan] : scans_) {
        if (scan.group != Group::Main) continue;
        if (!scan.cleanup) lend(scan.file);
        for (const platform::UniqueFd& held : scan.held) lend(held);
    }
    return Status::Success;
}

void HeldOpens::LetAllGo() {
    while (!scans_.empty()) GiveUp(scans_.begin()->first);
    waitingOpens_.clear();
    waitingCloses_.clear();
}

void HeldOpens::Unload() {
    unloading_ = true;
    LetAllGo();
}

// ---- Events --------------------------------------------------------------------------------

void HeldOpens::OnEvent(const FileEvent& event, Clock::time_point now) {
    platform::UniqueFd fd(event.fd);
    if (!fd) return;
    const Group group = event.group;
    const bool open = event.open;
    auto allow = [&] {
        if (open) kernel_.Answer(group, fd.Get(), true);
    };
    if ((scanner_ != 0 && event.pid == scanner_) || event.pid == self_) return allow();
    // No room for another close scan: nothing to look at.
    if (!open && closeScans_ >= limits_.maxCloseScans) return TooMany(fd.Get(), group, false);
    if (open) lastOpen_ = now;
    const std::optional<FileFacts> facts = kernel_.Describe(fd.Get());
    const FirstLook look = LookAt(facts);
    if (look == FirstLook::Allow || unloading_ || !connected_) return allow();
    const Stamp& stamp = facts->stamp;
    if (look == FirstLook::MarkClean) {
        if (open) marks_.Mark(group, fd.Get(), *facts, true);
        return allow();
    }
    // One scan of a file at a time: a second open waits for the first one's verdict.
    if (auto running = scanOf_.find(facts->key); running != scanOf_.end()) {
        if (!open) return;
        if (HeldFull()) return TooMany(fd.Get(), group, true);
        Scan& scan = scans_[running->second];
        scan.held.push_back(std::move(fd));
        ++heldOpens_;
        // A close scan not sent yet now has an open waiting: it goes with the opens.
        if (scan.cleanup && scan.stage == Stage::Waiting) {
            waitingOpens_.push_back(scan.id);
            Pump(now);
        }
        return;
    }
    // Verdicts are kept only for settled stamps: any change since carries another.
    if (auto it = known_.find(facts->key); it != known_.end() && it->second.stamp == stamp &&
                                           it->second.state == State::Infected) {
        if (open) kernel_.Answer(group, fd.Get(), false);
        return;
    }
    if (marks_.IsClean(facts->key, stamp)) {
        if (open) marks_.Mark(group, fd.Get(), *facts, true);
        return allow();
    }
    // A name the kernel cannot give (a path longer than a page) names a target: the
    // file is judged by its descriptor. A name the rules leave unscanned is the opener's
    // namespace's, where a user may mount anything under the product's folders' names: it
    // counts only where it reaches this very file in the daemon's. Such an allow is never
    // remembered: the next opener's name is looked at again.
    const std::optional<std::string> name = kernel_.NameOf(fd.Get());
    if (rules_.Excludes(name, [&](const std::string& n) { return kernel_.NameReaches(fd.Get(), n); }))
        return allow();
    if (open ? HeldFull() : closeScans_ >= limits_.maxCloseScans) return TooMany(fd.Get(), group, open);

    Scan scan;
    scan.id = ++nextScanId_;
    scan.facts = *facts;
    // Before the descriptor goes to the client: whether a clean verdict may be kept.
    scan.unwritten = marks_.Judging(group, fd.Get(), *facts);
    scan.group = group;
    scan.cleanup = !open;
    scan.file = std::move(fd);
    if (name) scan.name = platform::FromUtf8(*name);
    scan.processId = uint64_t(event.pid);
    scan.generation = generation_;
    const uint64_t id = scan.id;
    (open ? heldOpens_ : closeScans_)++;
    (open ? waitingOpens_ : waitingCloses_).push_back(id);
    scanOf_[scan.facts.key] = id;
    Scan& stored = scans_.emplace(id, std::move(scan)).first->second;
    SetDeadline(stored, now + limits_.scanTimeout);
    Pump(now);
}

// No room for one more: an open goes on at once, unscanned, as after a time-out; a close
// scan is dropped (the file is scanned at its next open).
void HeldOpens::TooMany(int fd, Group group, bool open) {
    if (open) kernel_.Answer(group, fd, true);
    if (!logOnce_) return;
    logOnce_(open ? "too many opens wait for a verdict: further ones go on unscanned"
                  : "too many closed files wait for a scan: further ones are scanned at their "
                    "next open");
}

// ---- Requests ------------------------------------------------------------------------------

Clock::time_point HeldOpens::NextCloseAt() const {
    if (waitingCloses_.empty() || closesAtClient_ >= kCloseScansAtOnce) return Clock::time_point::max();
    return std::min(lastOpen_ + CloseReader::kCloseQuiet, lastCloseSent_ + CloseReader::kCloseTrickle);
}

void HeldOpens::Pump(Clock::time_point now) {
    while (connected_ && untaken_ + parked_.size() < limits_.maxUntaken) {
        std::deque<uint64_t>* queue = nullptr;
        if (!waitingOpens_.empty()) {
            queue = &waitingOpens_;
        } else if (NextCloseAt() <= now) {
            queue = &waitingCloses_;
            lastCloseSent_ = now;
        } else {
            return;
        }
        const uint64_t id = queue->front();
        queue->pop_front();
        auto it = scans_.find(id);
        if (it == scans_.end() || it->second.stage != Stage::Waiting) continue;
        Scan& scan = it->second;
        ScanMessage message;
        message.scanId = scan.id;
        message.cleanup = scan.cleanup ? 1 : 0;
        message.writeOpen = scan.cleanup ? 1 : 0;
        message.name = scan.name;
        message.processId = scan.processId;
        // The client may allow an open of the main group itself: one wake-up less for the
        // opener to wait on.
        // Not once it reads the group itself: a number of the daemon's could then be one
        // of its own opens'.
        const bool answerable = !scan.cleanup && scan.group == Group::Main && readerLimit_ == 0;
        if (answerable) message.answerHandle = uint32_t(scan.file.Get()) + 1;
        // The descriptor travels with the request, so the client need not ask for it.
        if (!client_.SendRequest(message, scan.file.Get())) {
            GiveUp(id);
            continue;
        }
        SetStage(scan, Stage::Sent);
        if (answerable) scan.answeredBy = scanner_;
    }
}

void HeldOpens::SetDeadline(Scan& scan, Clock::time_point when) {
    deadlines_.erase({scan.deadline, scan.id});
    scan.deadline = when;
    deadlines_.insert({when, scan.id});
}

void HeldOpens::SetStage(Scan& scan, Stage stage) {
    const bool wasAtClient = scan.stage != Stage::Waiting;
    if (scan.stage == Stage::Sent) --untaken_;
    scan.stage = stage;
    if (stage == Stage::Sent) ++untaken_;
    if (scan.cleanup && !wasAtClient && stage != Stage::Waiting) ++closesAtClient_;
}

// Takes the scan out of every index; its held opens are the caller's to answer.
HeldOpens::Scan HeldOpens::Take(ScanIt it) {
    Scan scan = std::move(it->second);
    scans_.erase(it);
    deadlines_.erase({scan.deadline, scan.id});
    if (auto running = scanOf_.find(scan.facts.key); running != scanOf_.end() && running->second == scan.id)
        scanOf_.erase(running);
    if (scan.stage == Stage::Sent) --untaken_;
    if (scan.cleanup) {
        --closeScans_;
        if (scan.stage != Stage::Waiting) --closesAtClient_;
    } else {
        --heldOpens_;
    }
    heldOpens_ -= scan.held.size();
    return scan;
}

// `firstAnswered`: the client allowed the request's own open, so only the opens that came
// after it are answered here (one answer per open).
void HeldOpens::AnswerOpens(const Scan& scan, bool allow, bool firstAnswered) {
    if (!scan.cleanup) {
        if (!firstAnswered) kernel_.Answer(scan.group, scan.file.Get(), allow);
        Free(scan, scan.file.Get());
    }
    for (const platform::UniqueFd& held : scan.held) {
        kernel_.Answer(scan.group, held.Get(), allow);
        Free(scan, held.Get());
    }
}

// Told once the answer went: until then an answer of the client's under the same number
// would find this open first.
void HeldOpens::Free(const Scan& scan, int number) {
    if (scan.group == Group::Main && lent_.erase(number) != 0) client_.SendNumberFree(number);
}

// Ends a scan without a verdict: its opens go on, and the file is scanned again at its next
// open.
void HeldOpens::GiveUp(uint64_t id) {
    auto it = scans_.find(id);
    if (it == scans_.end()) return;
    Scan scan = Take(it);
    AnswerOpens(scan, true);
    Park(scan);
    if (auto entry = known_.find(scan.facts.key); entry != known_.end() && entry->second.state == State::Scanning)
        known_.erase(entry);
}

// A client that got the open's number may still allow it: the number stays taken (by a
// placeholder, the file itself closed) until the client is known to be done with it.
void HeldOpens::Park(Scan& scan) {
    if (scan.answeredBy == 0 || !scan.file) return;
    // Without the placeholder the file itself holds the number.
    if (placeholder_) ::dup3(placeholder_.Get(), scan.file.Get(), O_CLOEXEC);
    parked_[scan.id] = Parked{std::move(scan.file), scan.answeredBy};
}

// A client's next connection comes once its last one is over (its workers done); a client
// that is gone answers nothing more.
void HeldOpens::Unpark(pid_t client) {
    std::erase_if(parked_, [&](const auto& entry) {
        const pid_t owner = entry.second.client;
        return owner == client || (::kill(owner, 0) != 0 && errno == ESRCH);
    });
}

// ---- The client's answers ------------------------------------------------------------------

void HeldOpens::OnReply(uint64_t scanId, uint32_t workerId, Clock::time_point now) {
    auto it = scans_.find(scanId);
    if (it == scans_.end() || it->second.stage != Stage::Sent) return;
    Scan& scan = it->second;
    // Taken: the client has the descriptor that came with the request.
    SetStage(scan, Stage::Taken);
    if (scan.generation == generation_) Remember(scan.facts.key, scan.facts.stamp, State::Scanning);
    scan.workerId = workerId;
    SetDeadline(scan, now + limits_.scanTimeout);
    Pump(now);
}

HeldOpens::Section HeldOpens::OnCreateSection(uint64_t scanId, Clock::time_point now) {
    auto it = scans_.find(scanId);
    if (it == scans_.end() || it->second.stage == Stage::Waiting || it->second.stage == Stage::Sent) {
        // Given up: the client gets no descriptor, so it allows nothing more.
        if (it == scans_.end() && parked_.erase(scanId) != 0) Pump(now);
        return {Status::NotFound, -1};
    }
    Scan& scan = it->second;
    if (scan.stage == Stage::Aborted) return {Status::Cancelled, -1};
    SetStage(scan, Stage::Taken);
    if (scan.generation == generation_) Remember(scan.facts.key, scan.facts.stamp, State::Scanning);
    return {Status::Success, scan.file.Get()};
}

Status HeldOpens::OnVerdict(uint64_t scanId, uint32_t verdict, bool allowedByClient,
                            Clock::time_point now) {
    // A verdict with no reply before it: the client judged at once through the descriptor
    // that came with the request.
    auto it = scans_.find(scanId);
    if (it == scans_.end() || it->second.stage == Stage::Waiting) {
        // A late verdict: the client is done with the open's number, which makes room for
        // a request that waits.
        if (parked_.erase(scanId) != 0) Pump(now);
        return Status::NotFound;
    }
    ApplyVerdict(it, verdict, allowedByClient);
    Pump(now);
    return Status::Success;
}

void HeldOpens::ApplyVerdict(ScanIt it, uint32_t verdict, bool allowedByClient) {
    Scan scan = Take(it);
    const FileKey key = scan.facts.key;
    const bool current = scan.generation == generation_;
    // Only an open whose number went to the client can have been allowed by it.
    const bool firstAnswered = allowedByClient && scan.answeredBy != 0;
    if (verdict == uint32_t(Verdict::Clean)) {
        AnswerOpens(scan, true, firstAnswered);
        known_.erase(key);
        // The marks' own checks tell whether the file is still the one judged.
        if (current) marks_.Mark(scan.group, scan.file.Get(), scan.facts, scan.unwritten);
        return;
    }
    if (verdict != uint32_t(Verdict::Infected)) {
        AnswerOpens(scan, true, firstAnswered);
        // Unknown: scanned again at the next open; any other value changes nothing.
        if (verdict == uint32_t(Verdict::Unknown)) known_.erase(key);
        return;
    }
    // Whatever else holds: no mark may let the next open of this file pass the daemon.
    marks_.Forget(scan.file.Get(), key);
    // A file written during its scan keeps its must-scan mark: the verdict was for the
    // content before.
    const std::optional<FileFacts> facts = kernel_.Describe(scan.file.Get());
    const bool unchanged = facts && facts->stamp == scan.facts.stamp;
    AnswerOpens(scan, !unchanged, firstAnswered);
    // Kept whether or not the stamp settled: a change that keeps it is refused at worst.
    if (unchanged && current) {
        Remember(key, scan.facts.stamp, State::Infected);
    } else {
        known_.erase(key);
    }
}

bool HeldOpens::MustScan(int fd) {
    const std::optional<FileFacts> facts = kernel_.Describe(fd);
    if (!facts) return true;
    auto it = known_.find(facts->key);
    return !(it != known_.end() && it->second.stamp == facts->stamp) && !marks_.IsClean(facts->key, facts->stamp);
}

// ---- Verdicts ------------------------------------------------------------------------------

void HeldOpens::Remember(const FileKey& key, const Stamp& stamp, State state) {
    if (known_.size() >= kMaxKnown && !known_.count(key)) known_.clear();
    known_[key] = {stamp, state};
}

// Every verdict is forgotten (a new scanner, or a new signature set); scans asked before
// still answer their opens but leave nothing behind.
void HeldOpens::ForgetVerdicts() {
    marks_.Flush();
    known_.clear();
    ++generation_;
}

// ---- Time-outs -----------------------------------------------------------------------------

void HeldOpens::Expire(Clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const uint64_t id = deadlines_.begin()->second;
        Scan& scan = scans_.at(id);
        if (scan.stage != Stage::Taken) {
            // No reply in time, or no verdict after the abort: the opens go on unscanned,
            // and the next open scans again.
            GiveUp(id);
            continue;
        }
        if (client_.SendAbort(id, scan.workerId)) {
            SetStage(scan, Stage::Aborted);
            SetDeadline(scan, now + kAbortGrace);
        } else {
            GiveUp(id);
        }
    }
    Pump(now);
}

Clock::time_point HeldOpens::NextDue() const {
    Clock::time_point next = NextCloseAt();
    if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first);
    return next;
}

}  // namespace fsfilter
