#include "fsfilter/open_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "clean_marks.h"
#include "fsfilter/file_filter_daemon.h"
#include "group_marks.h"
#include "open_triage.h"

namespace fsfilter {
namespace {

constexpr size_t kMaxInfected = 65536;
// The most descriptors one read makes (an event's record is 24 bytes), and a few more.
constexpr size_t kBatchDescriptors = kEventBatch / 24 + 8;
// How long the room for them is taken as it was last seen, while far from the limit.
constexpr std::chrono::seconds kRoomLook{1};

void NoAction(int) {}

// A lease's break goes to the process until the lease's thread is named (the moment
// between the two calls), and a probe's lease (platform::WritersOf) never names it: caught
// by any thread that does not block it, such a signal must not end the process. The lease
// is then found broken (GroupMarks::TakeLease), or was a probe's.
void CatchStrayLeaseSignals() {
    for (int signal : {LeaseSignal(), SIGIO}) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
        struct sigaction caught {};
        caught.sa_handler = NoAction;
        caught.sa_flags = SA_RESTART;
        sigemptyset(&caught.sa_mask);
        ::sigaction(signal, &caught, nullptr);
    }
}

}  // namespace

struct OpenReader::Impl {
    // What a judgement came to, for those who wait for it.
    struct Outcome {
        bool done = false;
        Verdict verdict = Verdict::Unknown;
    };
    // One file being judged, and the opens of it that wait for the same verdict.
    struct Judgement {
        FileFacts facts;
        bool unwritten = false;  // CleanMarks::Judging: a clean verdict may mark it
        uint64_t generation = 0;
        int fd = -1;              // the descriptor judged, valid until its conclusion
        platform::UniqueFd file;  // the judged open's descriptor (its number), if an open asked
        std::vector<platform::UniqueFd> joined;
        Clock::time_point deadline;
        bool answered = false;  // let go at the time-out
        std::shared_ptr<Outcome> outcome;  // made by the first who waits
    };

    OpenReaderOptions options;
    mutable std::mutex lock;
    std::condition_variable concluded;  // a judgement that someone waits for ended, or the
                                        // last conclusion given without the lock
    size_t unlocked = 0;                // threads reading, answering or marking through the
                                        // group without the lock
    platform::UniqueFd group;  // reset by Close
    int groupNumber = -1;
    std::unique_ptr<GroupMarks> kernel;
    std::unique_ptr<CleanMarks> marks;
    std::map<uint64_t, Judgement> judging;
    std::unordered_map<FileKey, uint64_t, FileKeyHash> judgingOf;
    std::set<std::pair<Clock::time_point, uint64_t>> deadlines;
    std::unordered_map<FileKey, Stamp, FileKeyHash> infected;
    uint64_t nextId = 0, generation = 0;
    size_t reading = 0;      // reads of the group under way without the lock
    size_t held = 0;         // opens held for a verdict (maxHeldOpens)
    bool toldFull = false;   // said so since the last time there was room
    // What Room() knows: the limit, the number the last event got, when it last looked.
    rlim_t limit = RLIM_INFINITY;
    int lastNumber = -1;
    Clock::time_point roomLookedAt;
    Clock::time_point lookedAt;  // when Room() was last asked
    std::atomic<Clock::rep> lastRead{0};
    // Numbers under which the daemon's opens wait, until it says each is free or this time
    // comes; the opens read under them meanwhile.
    std::unordered_set<int> daemonNumbers;
    Clock::time_point daemonNumbersUntil;
    struct Parked {
        platform::UniqueFd fd;
        pid_t pid = 0;
        bool open = false;
    };
    std::vector<Parked> parked;
    std::thread breaks;
    platform::UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    ~Impl() {
        Close();
        if (breaks.joinable()) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t rc = ::write(stop.Get(), &one, sizeof one);
            breaks.join();
        }
        std::lock_guard hold(lock);
        marks.reset();
    }

    // The lease breaks' thread: the only one that takes their signals.
    void ReadBreaks(std::promise<pid_t>* started) {
        BlockLeaseSignals();
        platform::UniqueFd signals = LeaseBreakReader();
        started->set_value(signals ? ::gettid() : 0);
        if (!signals) return;
        for (;;) {
            pollfd fds[2] = {{signals.Get(), POLLIN, 0}, {stop.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
            if (!(fds[0].revents & POLLIN)) continue;
            // The writer waits until the mark and the record are gone.
            std::lock_guard hold(lock);
            ReadLeaseBreaks(signals.Get(), [&](int lease) {
                if (!marks) return;
                if (lease == kEveryLease) {
                    marks->LeasesLost();
                } else {
                    marks->LeaseBroken(lease);
                }
            });
        }
    }

    void Answer(int fd, bool allow) const { AnswerOpen(group.Get(), fd, allow); }

    // An open answered while a batch is read: the answer is written once the lock is let go
    // (its number stays taken until then).
    struct Answered {
        platform::UniqueFd fd;
        bool allow = true;
    };

    // Lets the lock go for work through the group's number, which Close waits for.
    void LetGo(std::unique_lock<std::mutex>& hold) {
        ++unlocked;
        hold.unlock();
    }
    void TakeBack(std::unique_lock<std::mutex>& hold) {
        hold.lock();
        if (--unlocked == 0) concluded.notify_all();
    }

    // Writes the answers gathered under the lock without it; their descriptors close after.
    void AnswerUnlocked(std::unique_lock<std::mutex>& hold, std::vector<Answered>& answers) {
        if (answers.empty()) return;
        LetGo(hold);
        for (const Answered& answer : answers) Answer(answer.fd.Get(), answer.allow);
        answers.clear();
        TakeBack(hold);
    }

    // Room for a batch's descriptors: the lowest free number, and the limit (it may have
    // been lowered); the numbers above the lowest free one are taken to be free, as they
    // mostly are. Both are looked at only now and then: each event's descriptor is the
    // lowest number free when it was read, so the last one tells where the process stands,
    // and only a process near its limit, or one that has not looked for a second, looks
    // again (three system calls an open otherwise).
    bool Room() {
        // Every read under way may make a batch's descriptors too.
        const rlim_t batches = rlim_t(reading + 1) * kBatchDescriptors;
        const Clock::time_point now = Clock::now();
        lookedAt = now;
        const bool near = lastNumber < 0 || rlim_t(lastNumber) + 2 * batches >= limit;
        if (!near && now < roomLookedAt + kRoomLook) return true;
        roomLookedAt = now;
        rlimit current{};
        if (::getrlimit(RLIMIT_NOFILE, &current) == 0) limit = current.rlim_cur;
        const int lowest = ::fcntl(group.Get(), F_DUPFD_CLOEXEC, 0);
        if (lowest < 0) return false;
        ::close(lowest);
        lastNumber = lowest;
        return rlim_t(lowest) + batches < limit;
    }

    void OnEvent(int number, pid_t pid, bool open, std::vector<Open>* toJudge, std::vector<Answered>* answers) {
        lastNumber = std::max(lastNumber, number);
        platform::UniqueFd fd(number);
        // Any answer now would find the daemon's open under this number first.
        if (!daemonNumbers.empty() && daemonNumbers.count(number) != 0) {
            parked.push_back({std::move(fd), pid, open});
            return;
        }
        // The group holds opens only.
        if (!open || !fd) return;
        const auto allow = [&] { answers->push_back({std::move(fd), true}); };
        if (std::find(options.passed.begin(), options.passed.end(), pid) != options.passed.end()) return allow();
        FileStatus status;
        const std::optional<FileFacts> facts = DescribeFile(fd.Get(), &status);
        const FirstLook look = LookAt(facts);
        if (look == FirstLook::Allow) return allow();
        if (look == FirstLook::MarkClean) {
            marks->Mark(Group::Main, fd.Get(), *facts, true);
            return allow();
        }
        const Stamp& stamp = facts->stamp;
        const auto full = [&] {
            if (held < options.maxHeldOpens) {
                toldFull = false;
                return false;
            }
            if (!toldFull && options.log)
                options.log("too many opens wait for a verdict: further ones go on unscanned");
            toldFull = true;
            return true;
        };
        if (auto running = judgingOf.find(facts->key); running != judgingOf.end()) {
            if (full()) return allow();
            judging.at(running->second).joined.push_back(std::move(fd));
            ++held;
            return;
        }
        if (auto it = infected.find(facts->key); it != infected.end() && it->second == stamp)
            return answers->push_back({std::move(fd), false});
        if (marks->IsClean(facts->key, stamp)) {
            marks->Mark(Group::Main, fd.Get(), *facts, true);
            return allow();
        }
        if (full()) return allow();
        Judgement judgement;
        judgement.facts = *facts;
        // Before the file is read: whether a clean verdict may be kept.
        judgement.unwritten = marks->Judging(Group::Main, fd.Get(), *facts);
        judgement.generation = generation;
        judgement.deadline = Clock::now() + options.scanTimeout;
        judgement.fd = fd.Get();
        toJudge->push_back({List(std::move(judgement)), fd.Get(), pid, status});
        judging.at(toJudge->back().id).file = std::move(fd);
        ++held;
    }

    uint64_t List(Judgement judgement) {
        const uint64_t id = ++nextId;
        deadlines.insert({judgement.deadline, id});
        judgingOf[judgement.facts.key] = id;
        judging.emplace(id, std::move(judgement));
        return id;
    }

    // Judges what `id` stands for through `decide`, and concludes it unless the time-out or
    // Close came first. The lock is held on entry and on return, not meanwhile.
    Verdict Run(std::unique_lock<std::mutex>& hold, uint64_t id, int fd,
                const std::function<Verdict(int fd)>& decide, Judgement* ended,
                OpenReader::AfterAnswer* looked = nullptr) {
        hold.unlock();
        const Verdict verdict = decide ? decide(fd) : Verdict::Unknown;
        hold.lock();
        auto it = judging.find(id);
        if (it == judging.end()) return verdict;
        *ended = std::move(it->second);
        judging.erase(it);
        held -= (ended->file ? 1 : 0) + ended->joined.size();
        if (!ended->answered) {
            deadlines.erase({ended->deadline, id});
            Unlist(id, *ended);
            if (group) Conclude(hold, *ended, verdict, looked);
        }
        Tell(*ended, ended->answered ? Verdict::Unknown : verdict);
        return verdict;
    }

    void Tell(Judgement& judgement, Verdict verdict) {
        if (!judgement.outcome) return;
        judgement.outcome->done = true;
        judgement.outcome->verdict = verdict;
        judgement.outcome.reset();
        concluded.notify_all();
    }

    void AnswerAll(const Judgement& judgement, bool allow) const {
        if (judgement.file) Answer(judgement.file.Get(), allow);
        for (const platform::UniqueFd& joined : judgement.joined) Answer(joined.Get(), allow);
    }

    // No later open joins it: one that comes is judged anew.
    void Unlist(uint64_t id, const Judgement& judgement) {
        if (auto it = judgingOf.find(judgement.facts.key); it != judgingOf.end() && it->second == id)
            judgingOf.erase(it);
    }

    // The lock is held on entry and on return; a clean verdict's answers and mark are given
    // without it, so that the next open is read meanwhile.
    void Conclude(std::unique_lock<std::mutex>& hold, const Judgement& judgement, Verdict verdict,
                  OpenReader::AfterAnswer* looked) {
        const FileKey& key = judgement.facts.key;
        const int fd = judgement.fd;
        const bool current = judgement.generation == generation;
        if (verdict == Verdict::Clean) {
            infected.erase(key);
            // The marks' own checks tell whether the file is still the one judged.
            bool marked = false;
            const std::optional<CleanMarks::Pending> pending =
                current ? marks->Plan(Group::Main, fd, judgement.facts, judgement.unwritten, &marked) : std::nullopt;
            LetGo(hold);
            AnswerAll(judgement, true);
            const bool placed = pending && marks->Place(*pending, fd, judgement.facts);
            // Marked through a lease (`marked`), which no writer can hold beside: a look of the
            // decision's own through this descriptor would give that lease back.
            if ((pending || marked) && looked)
                *looked = placed || marked ? OpenReader::AfterAnswer::Unwritten : OpenReader::AfterAnswer::Written;
            TakeBack(hold);
            if (pending) marks->Keep(*pending, fd, placed);
            return;
        }
        if (verdict != Verdict::Infected) {
            AnswerAll(judgement, true);
            infected.erase(key);
            return;
        }
        // No mark may let the next open of this file pass.
        marks->Forget(fd, key);
        // A file written while it was judged: the verdict was for the content before.
        const std::optional<FileFacts> now = DescribeFile(fd);
        const bool unchanged = now && now->stamp == judgement.facts.stamp;
        AnswerAll(judgement, !unchanged);
        if (unchanged && current) {
            if (infected.size() >= kMaxInfected && !infected.count(key)) infected.clear();
            infected[key] = judgement.facts.stamp;
        } else {
            infected.erase(key);
        }
    }

    void Close() {
        std::unique_lock hold(lock);
        // Nothing may answer or mark through the group's number once it is closed.
        concluded.wait(hold, [&] { return unlocked == 0; });
        if (!group) return;
        if (marks) marks->Flush();
        kernel->SetGroup(Group::Main, -1);
        group.Reset();
    }
};

OpenReader::OpenReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OpenReader::~OpenReader() = default;

std::unique_ptr<OpenReader> OpenReader::Create(platform::UniqueFd group, OpenReaderOptions options,
                                               std::string* error) {
    if (!group) {
        if (error) *error = "no group to read";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    Impl& d = *impl;
    d.options = std::move(options);
    d.daemonNumbers.insert(d.options.daemonNumbers.begin(), d.options.daemonNumbers.end());
    // A request the daemon sent just before the hand-over may be taken a time-out later, and
    // then have a time-out and the abort's second of grace.
    d.daemonNumbersUntil = Clock::now() + 2 * d.options.scanTimeout + std::chrono::seconds(2);
    d.groupNumber = group.Get();
    d.group = std::move(group);
    if (!d.stop) {
        if (error) *error = "cannot wait for lease breaks";
        return nullptr;
    }
    CatchStrayLeaseSignals();
    std::promise<pid_t> started;
    d.breaks = std::thread([&d, &started] { d.ReadBreaks(&started); });
    const pid_t breaksThread = started.get_future().get();
    // Without the breaks' thread no lease is taken: only files root alone can write are marked.
    // The events' open files stay in this process: each one's lease is taken on it.
    d.kernel = std::make_unique<GroupMarks>(breaksThread != 0, breaksThread, true);
    d.kernel->SetGroup(Group::Main, d.groupNumber);
    {
        std::lock_guard hold(d.lock);
        d.marks = std::make_unique<CleanMarks>(*d.kernel, CleanMarksLimits{d.options.maxMarks, d.options.maxLeases});
    }
    return std::unique_ptr<OpenReader>(new OpenReader(std::move(impl)));
}

size_t LeaseShare(size_t descriptors, size_t maxMarks) { return std::min(descriptors / 4, maxMarks); }

std::optional<std::string> OpenReader::NameOf(int fd) { return FileNameOf(fd); }

int OpenReader::GroupFd() const { return impl_->groupNumber; }

OpenReader::Drained OpenReader::Drain(std::vector<Open>* toJudge) {
    Impl& d = *impl_;
    std::vector<Impl::Answered> answers;
    alignas(fanotify_event_metadata) uint8_t buffer[kEventBatch];
    std::unique_lock hold(d.lock);
    Drained drained = Drained::Nothing;
    // The reads and the answers go without the lock: the other threads judge, conclude and
    // read meanwhile.
    while (d.group) {
        if (!d.Room()) {
            drained = Drained::NoRoom;
            break;
        }
        const int group = d.group.Get();
        ++d.reading;
        d.LetGo(hold);
        const ssize_t got = ::read(group, buffer, sizeof buffer);
        const int error = got < 0 ? errno : 0;
        d.TakeBack(hold);
        --d.reading;
        if (got <= 0) {
            if (error == EMFILE || error == ENFILE) drained = Drained::NoRoom;
            break;
        }
        if (drained == Drained::Nothing) {
            drained = Drained::Read;
            d.lastRead.store(d.lookedAt.time_since_epoch().count(), std::memory_order_relaxed);
        }
        HandleEvents(group, buffer, size_t(got),
                     [&](int fd, pid_t pid, bool open) { d.OnEvent(fd, pid, open, toJudge, &answers); });
        if (!MayHoldMore(size_t(got))) break;
    }
    d.AnswerUnlocked(hold, answers);
    return drained;
}

void OpenReader::NumberFree(int number, std::vector<Open>* toJudge) {
    Impl& d = *impl_;
    std::vector<Impl::Answered> answers;
    std::unique_lock hold(d.lock);
    d.daemonNumbers.erase(number);
    auto it = std::find_if(d.parked.begin(), d.parked.end(),
                           [&](const Impl::Parked& parked) { return parked.fd.Get() == number; });
    if (it == d.parked.end()) return;
    Impl::Parked parked = std::move(*it);
    d.parked.erase(it);
    // After Close nothing is answered here: the daemon's sweep lets it go.
    if (d.group) d.OnEvent(parked.fd.Release(), parked.pid, parked.open, toJudge, &answers);
    d.AnswerUnlocked(hold, answers);
}

void OpenReader::Judge(const Open& open, const std::function<Verdict(int fd)>& decide,
                       const std::function<void(int fd, AfterAnswer)>& afterward) {
    Impl& d = *impl_;
    Impl::Judgement ended;
    AfterAnswer looked = AfterAnswer::NotLooked;
    std::unique_lock hold(d.lock);
    d.Run(hold, open.id, open.fd, decide, &ended, &looked);
    hold.unlock();
    if (afterward) afterward(ended.file ? ended.file.Get() : -1, looked);
    // Its descriptors close here, once every answer went.
}

Verdict OpenReader::JudgeFile(int fd, const std::function<Verdict(int fd)>& decide, FileStatus* status) {
    Impl& d = *impl_;
    Impl::Judgement ended;
    FileStatus taken;
    const std::optional<FileFacts> facts = DescribeFile(fd, status ? status : &taken);
    if (!facts && status) *status = FileStatus{};
    std::unique_lock hold(d.lock);
    if (!facts || !facts->regular || !d.group) {
        hold.unlock();
        return decide ? decide(fd) : Verdict::Unknown;
    }
    if (auto running = d.judgingOf.find(facts->key); running != d.judgingOf.end()) {
        Impl::Judgement& judgement = d.judging.at(running->second);
        if (!judgement.outcome) judgement.outcome = std::make_shared<Impl::Outcome>();
        const std::shared_ptr<Impl::Outcome> outcome = judgement.outcome;
        const Clock::time_point until = judgement.deadline;
        d.concluded.wait_until(hold, until, [&] { return outcome->done; });
        return outcome->done ? outcome->verdict : Verdict::Unknown;
    }
    // Known as it is now: judged already, by an open.
    if (auto it = d.infected.find(facts->key); it != d.infected.end() && it->second == facts->stamp)
        return Verdict::Infected;
    if (d.marks->IsClean(facts->key, facts->stamp)) return Verdict::Clean;
    Impl::Judgement judgement;
    judgement.facts = *facts;
    judgement.generation = d.generation;
    judgement.fd = fd;
    judgement.deadline = Clock::now() + d.options.scanTimeout;
    const uint64_t id = d.List(std::move(judgement));
    const Verdict verdict = d.Run(hold, id, fd, decide, &ended);
    hold.unlock();
    return verdict;
}

OpenReader::Clock::time_point OpenReader::LastReadAt() const {
    return Clock::time_point(Clock::duration(impl_->lastRead.load(std::memory_order_relaxed)));
}

void OpenReader::Expire(Clock::time_point now) {
    Impl& d = *impl_;
    std::vector<platform::UniqueFd> answered;
    std::lock_guard hold(d.lock);
    if (!d.group) return;
    if (!d.daemonNumbers.empty() && now >= d.daemonNumbersUntil) {
        // The daemon let its own opens go by now, or it is gone: these go on, as after a
        // time-out.
        if (d.options.log) d.options.log("the filter did not say its opens' numbers were free; letting theirs go");
        d.daemonNumbers.clear();
        for (Impl::Parked& parked : d.parked) {
            if (parked.open) d.Answer(parked.fd.Get(), true);
            answered.push_back(std::move(parked.fd));
        }
        d.parked.clear();
    }
    while (!d.deadlines.empty() && d.deadlines.begin()->first <= now) {
        const uint64_t id = d.deadlines.begin()->second;
        d.deadlines.erase(d.deadlines.begin());
        Impl::Judgement& judgement = d.judging.at(id);
        // Unjudged and unremembered: the next open judges the file again.
        d.AnswerAll(judgement, true);
        judgement.answered = true;
        d.Unlist(id, judgement);
        d.Tell(judgement, Verdict::Unknown);
        d.held -= judgement.joined.size();
        for (platform::UniqueFd& joined : judgement.joined) answered.push_back(std::move(joined));
        judgement.joined.clear();
    }
}

OpenReader::Clock::time_point OpenReader::NextDue() const {
    std::lock_guard hold(impl_->lock);
    const Clock::time_point numbers =
        impl_->daemonNumbers.empty() ? Clock::time_point::max() : impl_->daemonNumbersUntil;
    return std::min(numbers, impl_->deadlines.empty() ? Clock::time_point::max() : impl_->deadlines.begin()->first);
}

void OpenReader::ForgetVerdicts() {
    Impl& d = *impl_;
    std::lock_guard hold(d.lock);
    if (d.marks) d.marks->Flush();
    d.infected.clear();
    ++d.generation;
}

void OpenReader::Close() { impl_->Close(); }

}  // namespace fsfilter
