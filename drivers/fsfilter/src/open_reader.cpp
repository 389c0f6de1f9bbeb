#include "fsfilter/open_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "clean_marks.h"
#include "group_marks.h"
#include "open_triage.h"

namespace fsfilter {
namespace {

constexpr size_t kMaxInfected = 65536;
// The most descriptors one read makes (an event's record is 24 bytes), and a few more.
constexpr size_t kBatchDescriptors = kEventBatch / 24 + 8;
// How long the room for them is taken as it was last seen, while far from the limit.
constexpr std::chrono::seconds kRoomLook{1};
// Opens that went on unjudged after the time-out are each logged, up to this many a
// minute; the rest are counted in the next line.
constexpr int kPassLinesPerMinute = 20;

void NoAction(int) {}

// A lease's break goes to the process until the lease's thread is named (the moment
// between the two calls), and a probe's lease (platform::WritersOf) never names it: caught
// by any thread that does not block it, such a signal must not end the process. The lease
// is then found broken (LeaseHeld), or was a probe's.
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
    // An open waiting for a verdict: its descriptor (its number in its group) and who
    // opened it. An open of a file being judged joins that judgement whichever group read it.
    struct Held {
        platform::UniqueFd fd;
        pid_t pid = 0;
        Group group = Group::Main;
    };
    // One file being judged, and the opens of it that wait for the same verdict.
    struct Judgement {
        FileFacts facts;
        Group group = Group::Main;
        bool unwritten = false;  // CleanMarks::Judging: a clean verdict may mark it
        uint64_t generation = 0;
        int fd = -1;      // the descriptor judged, valid until its conclusion
        Held file;        // the judged open, if an open asked
        std::vector<Held> joined;
        Clock::time_point deadline;
        bool wentOn = false;               // let go at the time-out
        std::shared_ptr<Outcome> outcome;  // made by the first who waits
    };

    OpenReaderOptions options;
    mutable std::mutex lock;
    std::condition_variable concluded;  // a judgement that someone waits for ended, or the
                                        // last conclusion given without the lock
    size_t unlocked = 0;                // threads reading, answering or marking through the
                                        // groups without the lock
    std::array<platform::UniqueFd, 2> groups;  // by Group; reset by Close
    std::array<int, 2> groupNumbers{-1, -1};
    std::unique_ptr<GroupMarks> kernel;
    std::unique_ptr<CleanMarks> marks;
    std::map<uint64_t, Judgement> judging;
    std::unordered_map<FileKey, uint64_t, FileKeyHash> judgingOf;
    std::set<std::pair<Clock::time_point, uint64_t>> deadlines;
    std::unordered_map<FileKey, Stamp, FileKeyHash> infected;
    uint64_t nextId = 0, generation = 0;
    size_t reading = 0;       // reads of a group under way without the lock
    size_t held = 0;          // opens held for a verdict (maxHeldOpens)
    bool waitingForRoom = false;  // a Drain found no room: RoomFd is signalled once there is
    platform::UniqueFd room{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // What Room() knows: the limit, the number the last event got, when it last looked.
    rlim_t limit = RLIM_INFINITY;
    int lastNumber = -1;
    Clock::time_point roomLookedAt;
    Clock::time_point lookedAt;  // when Room() was last asked
    std::atomic<Clock::rep> lastRead{0};
    // The time-out passes logged in the current minute, and those left unsaid.
    Clock::time_point passMinute;
    int passesSaid = 0, passesUnsaid = 0;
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

    void Log(const std::string& line) const {
        if (options.log) options.log(line);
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

    void Answer(Group group, int fd, bool allow) const { AnswerOpen(groups[size_t(group)].Get(), fd, allow); }

    // An open answered while a batch is read: the answer is written once the lock is let go
    // (its number stays taken until then).
    struct Answered {
        Group group = Group::Main;
        platform::UniqueFd fd;
        bool allow = true;
    };

    // Lets the lock go for work through the groups' numbers, which Close waits for.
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
        for (const Answered& answer : answers) Answer(answer.group, answer.fd.Get(), answer.allow);
        answers.clear();
        TakeBack(hold);
    }

    // Room for a batch's descriptors: the lowest free number, and the limit (it may have
    // been lowered); the numbers above the lowest free one are taken to be free, as they
    // mostly are. Both are looked at only now and then: each event's descriptor is the
    // lowest number free when it was read, so the last one tells where the process stands,
    // and only a process near its limit, or one that has not looked for a second, looks
    // again (three system calls an open otherwise).
    bool Room(int group) {
        // Every read under way may make a batch's descriptors too.
        const rlim_t batches = rlim_t(reading + 1) * kBatchDescriptors;
        const Clock::time_point now = Clock::now();
        lookedAt = now;
        const bool near = lastNumber < 0 || rlim_t(lastNumber) + 2 * batches >= limit;
        if (!near && now < roomLookedAt + kRoomLook) return true;
        roomLookedAt = now;
        rlimit current{};
        if (::getrlimit(RLIMIT_NOFILE, &current) == 0) limit = current.rlim_cur;
        const int lowest = ::fcntl(group, F_DUPFD_CLOEXEC, 0);
        if (lowest < 0) return false;
        ::close(lowest);
        lastNumber = lowest;
        return rlim_t(lowest) + batches < limit;
    }

    // Opens held went down: a reader that found no room hears once there is again.
    void Released(size_t count) {
        held -= count;
        if (!waitingForRoom || held > options.maxHeldOpens / 2) return;
        waitingForRoom = false;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t rc = ::write(room.Get(), &one, sizeof one);
    }

    void OnEvent(Group group, int number, pid_t pid, bool open, std::vector<Open>* toJudge,
                 std::vector<Answered>* answers) {
        lastNumber = std::max(lastNumber, number);
        platform::UniqueFd fd(number);
        // The groups hold opens only.
        if (!open || !fd) return;
        const auto allow = [&] { answers->push_back({group, std::move(fd), true}); };
        if (std::find(options.passed.begin(), options.passed.end(), pid) != options.passed.end()) return allow();
        FileStatus status;
        const std::optional<FileFacts> facts = DescribeFile(fd.Get(), &status);
        const FirstLook look = LookAt(facts);
        if (look == FirstLook::Allow) return allow();
        if (look == FirstLook::MarkClean) {
            marks->Mark(group, fd.Get(), *facts, true);
            return allow();
        }
        const Stamp& stamp = facts->stamp;
        if (auto running = judgingOf.find(facts->key); running != judgingOf.end()) {
            judging.at(running->second).joined.push_back({std::move(fd), pid, group});
            ++held;
            return;
        }
        if (auto it = infected.find(facts->key); it != infected.end() && it->second == stamp)
            return answers->push_back({group, std::move(fd), false});
        if (marks->IsClean(facts->key, stamp)) {
            marks->Mark(group, fd.Get(), *facts, true);
            return allow();
        }
        Judgement judgement;
        judgement.facts = *facts;
        judgement.group = group;
        // Before the file is read: whether a clean verdict may be kept.
        judgement.unwritten = marks->Judging(group, fd.Get(), *facts);
        judgement.generation = generation;
        judgement.deadline = Clock::now() + options.scanTimeout;
        judgement.fd = fd.Get();
        toJudge->push_back({List(std::move(judgement)), fd.Get(), pid, status, group});
        judging.at(toJudge->back().id).file = {std::move(fd), pid, group};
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
    OpenReader::Answered Run(std::unique_lock<std::mutex>& hold, uint64_t id, int fd,
                             const std::function<Verdict(int fd)>& decide, Judgement* ended,
                             Verdict* verdictOut, OpenReader::AfterAnswer* looked = nullptr) {
        hold.unlock();
        const Verdict verdict = decide ? decide(fd) : Verdict::Unknown;
        hold.lock();
        *verdictOut = verdict;
        auto it = judging.find(id);
        if (it == judging.end()) return OpenReader::Answered::NotAnswered;
        *ended = std::move(it->second);
        judging.erase(it);
        Released((ended->file.fd ? 1 : 0) + ended->joined.size());
        OpenReader::Answered answered = OpenReader::Answered::WentOn;
        if (!ended->wentOn) {
            deadlines.erase({ended->deadline, id});
            Unlist(id, *ended);
            answered = groups[size_t(Group::Main)] ? Conclude(hold, *ended, verdict, looked)
                                                   : OpenReader::Answered::NotAnswered;
        }
        Tell(*ended, ended->wentOn ? Verdict::Unknown : verdict);
        return answered;
    }

    void Tell(Judgement& judgement, Verdict verdict) {
        if (!judgement.outcome) return;
        judgement.outcome->done = true;
        judgement.outcome->verdict = verdict;
        judgement.outcome.reset();
        concluded.notify_all();
    }

    void AnswerAll(const Judgement& judgement, bool allow) const {
        if (judgement.file.fd) Answer(judgement.file.group, judgement.file.fd.Get(), allow);
        for (const Held& joined : judgement.joined) Answer(joined.group, joined.fd.Get(), allow);
    }

    // No later open joins it: one that comes is judged anew.
    void Unlist(uint64_t id, const Judgement& judgement) {
        if (auto it = judgingOf.find(judgement.facts.key); it != judgingOf.end() && it->second == id)
            judgingOf.erase(it);
    }

    // The lock is held on entry and on return; a clean verdict's answers and mark are given
    // without it, so that the next open is read meanwhile.
    OpenReader::Answered Conclude(std::unique_lock<std::mutex>& hold, const Judgement& judgement, Verdict verdict,
                                  OpenReader::AfterAnswer* looked) {
        const FileKey& key = judgement.facts.key;
        const int fd = judgement.fd;
        const bool current = judgement.generation == generation;
        if (verdict == Verdict::Clean) {
            infected.erase(key);
            // The mark's own checks (its lease, the file unchanged) tell whether the file is
            // still the one judged; the opens go on first.
            bool marked = false;
            const std::optional<CleanMarks::Pending> pending =
                current ? marks->Plan(judgement.group, fd, judgement.facts, judgement.unwritten, &marked)
                        : std::nullopt;
            LetGo(hold);
            AnswerAll(judgement, true);
            platform::UniqueFd lease = pending ? marks->Place(*pending, fd, judgement.facts) : platform::UniqueFd();
            // A lease held: no writer can have the file beside it (a look of the decision's
            // own through this descriptor would give that lease back).
            if ((pending || marked) && looked)
                *looked = lease || marked ? OpenReader::AfterAnswer::Unwritten : OpenReader::AfterAnswer::Written;
            TakeBack(hold);
            if (pending) marks->Keep(*pending, fd, std::move(lease));
            return OpenReader::Answered::Allowed;
        }
        if (verdict != Verdict::Infected) {
            AnswerAll(judgement, true);
            infected.erase(key);
            return OpenReader::Answered::Allowed;
        }
        // No mark may let the next open of this file pass.
        marks->Forget(fd, key);
        // Refused whatever happened to the file meanwhile: a file written while it was
        // judged may have been written by anyone, a stamp moved by a touch or a chmod among
        // them, and a verdict that may be stale is never turned into an allow. Only the
        // stamp judged is remembered: any later state is judged again.
        AnswerAll(judgement, false);
        const std::optional<FileFacts> now = DescribeFile(fd);
        const bool unchanged = now && now->stamp == judgement.facts.stamp;
        if (unchanged && current) {
            if (infected.size() >= kMaxInfected && !infected.count(key)) infected.clear();
            infected[key] = judgement.facts.stamp;
        } else {
            infected.erase(key);
        }
        return OpenReader::Answered::Refused;
    }

    // One line for an open that went on unjudged, within the minute's share of lines.
    void SayWentOn(const Held& open, Clock::time_point now) {
        if (now >= passMinute + std::chrono::minutes(1)) {
            if (passesUnsaid > 0)
                Log(std::to_string(passesUnsaid) + " more opens went on unjudged after the time-out");
            passMinute = now;
            passesSaid = passesUnsaid = 0;
        }
        if (passesSaid >= kPassLinesPerMinute) {
            ++passesUnsaid;
            return;
        }
        ++passesSaid;
        const std::optional<std::string> name = FileNameOf(open.fd.Get());
        Log("an open of " + name.value_or("a file without a name") + " by process " + std::to_string(open.pid) +
            " went on unjudged: no verdict within " + std::to_string(options.scanTimeout.count() / 1000.0).substr(0, 4) +
            " s");
    }

    void Close() {
        std::unique_lock hold(lock);
        // Nothing may answer or mark through the groups' numbers once they are closed.
        concluded.wait(hold, [&] { return unlocked == 0; });
        if (!groups[0] && !groups[1]) return;
        if (marks) marks->Flush();
        for (Group group : {Group::Main, Group::Overlay}) {
            kernel->SetGroup(group, -1);
            groups[size_t(group)].Reset();
        }
        concluded.notify_all();
    }
};

OpenReader::OpenReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OpenReader::~OpenReader() = default;

std::unique_ptr<OpenReader> OpenReader::Create(platform::UniqueFd opens, platform::UniqueFd overlays,
                                               OpenReaderOptions options, std::string* error) {
    if (!opens) {
        if (error) *error = "no group to read";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    Impl& d = *impl;
    d.options = std::move(options);
    if (!d.stop || !d.room) {
        if (error) *error = "cannot wait for lease breaks";
        return nullptr;
    }
    // Read without waiting, whatever the giver made of them: a read that waited would hold
    // Close, and every thread that reads, for good.
    for (const platform::UniqueFd* group : {&opens, &overlays}) {
        if (*group) ::fcntl(group->Get(), F_SETFL, ::fcntl(group->Get(), F_GETFL) | O_NONBLOCK);
    }
    d.groupNumbers = {opens.Get(), overlays.Get()};
    d.groups = {std::move(opens), std::move(overlays)};
    CatchStrayLeaseSignals();
    std::promise<pid_t> started;
    d.breaks = std::thread([&d, &started] { d.ReadBreaks(&started); });
    const pid_t breaksThread = started.get_future().get();
    // Without the breaks' thread no lease is taken, and no file is marked.
    d.kernel = std::make_unique<GroupMarks>(breaksThread != 0, breaksThread);
    for (Group group : {Group::Main, Group::Overlay}) d.kernel->SetGroup(group, d.groupNumbers[size_t(group)]);
    {
        std::lock_guard hold(d.lock);
        d.marks = std::make_unique<CleanMarks>(*d.kernel, CleanMarksLimits{d.options.maxMarks, d.options.maxLeases});
    }
    return std::unique_ptr<OpenReader>(new OpenReader(std::move(impl)));
}

size_t LeaseShare(size_t descriptors, size_t maxMarks) { return std::min(descriptors / 4, maxMarks); }

std::optional<std::string> OpenReader::NameOf(int fd) { return FileNameOf(fd); }

int OpenReader::GroupFd(Group group) const { return impl_->groupNumbers[size_t(group)]; }

int OpenReader::RoomFd() const { return impl_->room.Get(); }

OpenReader::Drained OpenReader::Drain(Group which, std::vector<Open>* toJudge) {
    Impl& d = *impl_;
    std::vector<Impl::Answered> answers;
    alignas(fanotify_event_metadata) uint8_t buffer[kEventBatch];
    std::unique_lock hold(d.lock);
    Drained drained = Drained::Nothing;
    // The reads and the answers go without the lock: the other threads judge, conclude and
    // read meanwhile.
    while (d.groups[size_t(which)]) {
        // As many opens wait as may: the rest wait in the kernel.
        if (d.held >= d.options.maxHeldOpens) {
            d.waitingForRoom = true;
            if (drained == Drained::Nothing) drained = Drained::Full;
            break;
        }
        const int group = d.groups[size_t(which)].Get();
        if (!d.Room(group)) {
            drained = Drained::NoRoom;
            break;
        }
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
                     [&](int fd, pid_t pid, bool open) { d.OnEvent(which, fd, pid, open, toJudge, &answers); });
        if (!MayHoldMore(size_t(got))) break;
    }
    d.AnswerUnlocked(hold, answers);
    return drained;
}

OpenReader::Answered OpenReader::Judge(const Open& open, const std::function<Verdict(int fd)>& decide,
                                       const std::function<void(int fd, AfterAnswer)>& afterward) {
    Impl& d = *impl_;
    Impl::Judgement ended;
    AfterAnswer looked = AfterAnswer::NotLooked;
    Verdict verdict = Verdict::Unknown;
    std::unique_lock hold(d.lock);
    const Answered answered = d.Run(hold, open.id, open.fd, decide, &ended, &verdict, &looked);
    hold.unlock();
    if (afterward) afterward(ended.file.fd ? ended.file.fd.Get() : -1, looked);
    // Its descriptors close here, once every answer went.
    return answered;
}

Verdict OpenReader::JudgeFile(int fd, const std::function<Verdict(int fd)>& decide, FileStatus* status) {
    Impl& d = *impl_;
    Impl::Judgement ended;
    FileStatus taken;
    const std::optional<FileFacts> facts = DescribeFile(fd, status ? status : &taken);
    if (!facts && status) *status = FileStatus{};
    std::unique_lock hold(d.lock);
    if (!facts || !facts->regular || !d.groups[0]) {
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
    Verdict verdict = Verdict::Unknown;
    d.Run(hold, id, fd, decide, &ended, &verdict);
    hold.unlock();
    return verdict;
}

OpenReader::Clock::time_point OpenReader::LastReadAt() const {
    return Clock::time_point(Clock::duration(impl_->lastRead.load(std::memory_order_relaxed)));
}

void OpenReader::Expire(Clock::time_point now) {
    Impl& d = *impl_;
    std::vector<Impl::Held> answered;
    std::lock_guard hold(d.lock);
    while (!d.deadlines.empty() && d.deadlines.begin()->first <= now) {
        const uint64_t id = d.deadlines.begin()->second;
        d.deadlines.erase(d.deadlines.begin());
        Impl::Judgement& judgement = d.judging.at(id);
        judgement.wentOn = true;
        d.Unlist(id, judgement);
        d.Tell(judgement, Verdict::Unknown);
        // Closed: the daemon's sweep lets them go when the connection ends.
        if (!d.groups[size_t(Group::Main)]) continue;
        // Unjudged and unremembered: the next open judges the file again.
        d.AnswerAll(judgement, true);
        if (judgement.file.fd) d.SayWentOn(judgement.file, now);
        for (const Impl::Held& joined : judgement.joined) d.SayWentOn(joined, now);
        d.Released(judgement.joined.size());
        for (Impl::Held& joined : judgement.joined) answered.push_back(std::move(joined));
        judgement.joined.clear();
    }
}

OpenReader::Clock::time_point OpenReader::NextDue() const {
    std::lock_guard hold(impl_->lock);
    return impl_->deadlines.empty() ? Clock::time_point::max() : impl_->deadlines.begin()->first;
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
