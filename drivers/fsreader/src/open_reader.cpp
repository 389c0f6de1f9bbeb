#include "fsreader/open_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "clean_marks.h"
#include "fanotify_groups.h"
#include "group_kernel.h"
#include "open_triage.h"
#include "platform/file_identity.h"

namespace fsreader {
namespace {

constexpr size_t kMaxInfected = 65536;
// The most descriptors one read makes (an event's record is 24 bytes), and a few more.
constexpr size_t kBatchDescriptors = fsprotocol::kEventBatch / 24 + 8;
// How long the room for them is taken as it was last seen, while far from the limit.
constexpr std::chrono::seconds kRoomLook{1};
// Opens that went on unjudged after the time-out are each logged, up to this many a
// minute for each user; the rest are counted in that user's next line.
constexpr int kPassLinesPerMinute = 20;
// The users whose budgets of pass lines are kept at most; past them, those without a pass
// for a minute go.
constexpr size_t kPassUsersKept = 256;

}  // namespace

struct OpenReader::Impl {
    using Pin = std::shared_ptr<platform::UniqueFd>;
    // What a judgement came to, for those who wait for it.
    struct Outcome {
        bool done = false;
        fsprotocol::Verdict verdict = fsprotocol::Verdict::Unknown;
    };
    // An open waiting for a verdict: its descriptor (its number in its group; shared with
    // the judgement when it is the one judged, so that an answer given without the lock
    // never meets a number closed meanwhile), who opened it, and until when it waits.
    struct Held {
        Pin fd;  // null once answered
        pid_t pid = 0;
        uid_t user = 0;
        fsprotocol::Group group = fsprotocol::Group::Main;
        Clock::time_point deadline;
    };
    // One file being judged, or waiting to be, and the opens of it that wait for the same
    // verdict, in the order they came.
    struct Judgement {
        FileFacts facts;
        fsprotocol::Group group = fsprotocol::Group::Main;
        bool unwritten = false;  // CleanMarks::Judging: a clean verdict may mark it
        uint64_t generation = 0;
        int fd = -1;             // the descriptor judged
        Pin judged;              // holds it open where it is an open's (not a close scan's)
        std::vector<Held> waiting;
        std::vector<uid_t> turns;  // the users in whose turns it was given to judge
        Clock::time_point due = Clock::time_point::max();  // its key in `deadlines`
        bool taken = false;   // a thread judges it
        bool wentOn = false;  // one of its opens went on unjudged: a clean verdict may be stale
        std::shared_ptr<Outcome> outcome;  // made by the first who waits
    };
    // An answer given without the lock: the open's descriptor stays open until it is written.
    struct Answer {
        fsprotocol::Group group = fsprotocol::Group::Main;
        Pin fd;
        bool allow = true;
        pid_t pid = 0;
        uid_t user = 0;
    };
    // The pass lines of one user in the current minute, and those left unsaid.
    struct PassBudget {
        Clock::time_point minute;
        int said = 0, unsaid = 0;
    };

    OpenReaderOptions options;
    size_t bound = 0;  // maxHeldOpens, or HeldShare of the limit
    mutable std::mutex lock;
    std::condition_variable concluded;  // a judgement that someone waits for ended, or the
                                        // last answer given without the lock
    size_t unlocked = 0;                // threads reading, answering or marking through the
                                        // groups without the lock
    bool closing = false;               // Close began: nothing more is read
    // The kernel's groups, which the kernel holds: their numbers as handed over, and
    // whether each is still read (Close drops them).
    std::unique_ptr<GroupKernel> kernel;
    std::array<int, 2> groupNumbers{-1, -1};
    std::array<bool, 2> live{false, false};  // by Group
    std::unique_ptr<CleanMarks> marks;
    std::map<uint64_t, Judgement> judging;
    std::unordered_map<FileKey, uint64_t, FileKeyHash> judgingOf;
    std::set<std::pair<Clock::time_point, uint64_t>> deadlines;
    std::unordered_map<FileKey, Stamp, FileKeyHash> infected;
    uint64_t nextId = 0, generation = 0;
    size_t reading = 0;       // reads of a group under way without the lock
    size_t held = 0;          // descriptors of opens held (the bound)
    bool waitingForRoom = false;  // a Drain found no room: RoomFd is signalled once there is
    size_t heldWhenFull = 0;      // ...once half of these went
    platform::UniqueFd room{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // What Room() knows: the limit, the number the last event got, when it last looked.
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    int lastNumber = -1;
    Clock::time_point roomLookedAt;
    Clock::time_point lookedAt;  // when Room() was last asked
    std::atomic<Clock::rep> lastRead{0};
    std::mutex passLock;
    std::unordered_map<uid_t, PassBudget> passes;  // under passLock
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

    // The lease breaks' thread: the only one that takes them.
    void ReadBreaks(std::promise<bool>* started) {
        platform::UniqueFd breaks = kernel->TakeBreaks();
        started->set_value(bool(breaks));
        if (!breaks) return;
        for (;;) {
            pollfd fds[2] = {{breaks.Get(), POLLIN, 0}, {stop.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
            if (!(fds[0].revents & POLLIN)) continue;
            // The writer waits until the mark and the record are gone.
            std::lock_guard hold(lock);
            kernel->ReadBreaks(breaks.Get(), [&](int lease) {
                if (!marks) return;
                if (lease == GroupKernel::kEveryLease) {
                    marks->LeasesLost();
                } else {
                    marks->LeaseBroken(lease);
                }
            });
        }
    }

    // Lets the lock go for work through the groups' numbers, which Close waits for.
    void LetGo(std::unique_lock<std::mutex>& hold) {
        ++unlocked;
        hold.unlock();
    }
    void TakeBack(std::unique_lock<std::mutex>& hold) {
        hold.lock();
        if (--unlocked == 0) concluded.notify_all();
    }

    // Writes answers without the lock (a group's waiters are all woken at each answer, which
    // may take the kernel a while); true for each the kernel took (the open was pending: the
    // daemon had not let it go already). Counts of those taken, by allow.
    size_t AnswerUnlocked(std::unique_lock<std::mutex>& hold, std::vector<Answer>& answers,
                          std::vector<Answer>* taken = nullptr) {
        if (answers.empty()) return 0;
        size_t accepted = 0;
        const std::array<bool, 2> read = live;
        LetGo(hold);
        for (Answer& answer : answers) {
            if (!read[size_t(answer.group)] || !kernel->Answer(answer.group, answer.fd->Get(), answer.allow))
                continue;
            ++accepted;
            if (taken) taken->push_back(std::move(answer));
        }
        answers.clear();
        TakeBack(hold);
        return accepted;
    }

    // Room for a batch's descriptors: the lowest free number, and the limit (it may have
    // been lowered); the numbers above the lowest free one are taken to be free, as they
    // mostly are. Both are looked at only now and then: each event's descriptor is the
    // lowest number free when it was read, so the last one tells where the process stands,
    // and only a process near its limit, or one that has not looked for a second, looks
    // again (three system calls an open otherwise).
    bool Room() {
        // Every read under way may make a batch's descriptors too.
        const uint64_t batches = uint64_t(reading + 1) * kBatchDescriptors;
        const Clock::time_point now = kernel->Now();
        lookedAt = now;
        const bool near = lastNumber < 0 || uint64_t(lastNumber) + 2 * batches >= limit;
        if (!near && now < roomLookedAt + kRoomLook) return true;
        roomLookedAt = now;
        if (const std::optional<uint64_t> current = kernel->DescriptorLimit()) limit = *current;
        const int lowest = kernel->LowestFreeDescriptor();
        if (lowest < 0) return false;
        lastNumber = lowest;
        return uint64_t(lowest) + batches < limit;
    }

    // Descriptors of opens went: a reader that found no room hears once half of those held
    // then went.
    void Released(size_t count) {
        held -= std::min(count, held);
        if (!waitingForRoom || held > heldWhenFull / 2) return;
        waitingForRoom = false;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t rc = ::write(room.Get(), &one, sizeof one);
    }

    void Full() {
        if (!waitingForRoom) heldWhenFull = held;
        waitingForRoom = true;
    }

    void OnEvent(fsprotocol::Group group, int number, pid_t pid, bool open, Clock::time_point now,
                 std::vector<Open>* toJudge, std::vector<Answer>* answers) {
        lastNumber = std::max(lastNumber, number);
        Pin fd = std::make_shared<platform::UniqueFd>(number);
        // The groups hold opens only.
        if (!open || !*fd) return;
        const auto answer = [&](bool allow) { answers->push_back({group, std::move(fd), allow}); };
        if (std::find(options.passed.begin(), options.passed.end(), pid) != options.passed.end()) return answer(true);
        FileStatus status;
        const std::optional<FileFacts> facts = kernel->FactsOf(fd->Get(), &status);
        const FirstLook look = LookAt(facts);
        if (look == FirstLook::Allow) return answer(true);
        if (look == FirstLook::MarkClean) {
            marks->Mark(group, fd->Get(), *facts, true);
            return answer(true);
        }
        const Stamp& stamp = facts->stamp;
        // The opener's user (a look in /proc on a miss) only where the open waits: it
        // decides the turn.
        const auto waiterOf = [&] {
            return Held{std::move(fd), pid, kernel->UserOf(pid), group, now + options.scanTimeout};
        };
        if (auto running = judgingOf.find(facts->key); running != judgingOf.end())
            return Join(running->second, waiterOf(), status, toJudge);
        if (auto it = infected.find(facts->key); it != infected.end() && it->second == stamp)
            return answer(false);
        if (marks->IsClean(facts->key, stamp)) {
            marks->Mark(group, fd->Get(), *facts, true);
            return answer(true);
        }
        Held waiter = waiterOf();
        Judgement judgement;
        judgement.facts = *facts;
        judgement.group = group;
        // Before the file is read: whether a clean verdict may be kept.
        judgement.unwritten = marks->Judging(group, waiter.fd->Get(), *facts);
        judgement.generation = generation;
        judgement.fd = waiter.fd->Get();
        judgement.judged = waiter.fd;
        judgement.turns.push_back(waiter.user);
        const uid_t user = waiter.user;
        judgement.waiting.push_back(std::move(waiter));
        ++held;
        const uint64_t id = List(std::move(judgement));
        toJudge->push_back({id, judging.at(id).fd, pid, user, status, group});
    }

    // An open of a file being judged, or waiting for its turn: it waits for that verdict,
    // until its own time-out; another user's puts the judgement in its own turn too, while
    // it waits for one.
    void Join(uint64_t id, Held waiter, const FileStatus& status, std::vector<Open>* toJudge) {
        Judgement& judgement = judging.at(id);
        if (judgement.due == Clock::time_point::max()) Due(id, judgement, waiter.deadline);
        const bool newTurn = !judgement.taken && std::find(judgement.turns.begin(), judgement.turns.end(),
                                                           waiter.user) == judgement.turns.end();
        if (newTurn) {
            judgement.turns.push_back(waiter.user);
            toJudge->push_back({id, judgement.fd, waiter.pid, waiter.user, status, waiter.group});
        }
        judgement.waiting.push_back(std::move(waiter));
        ++held;
    }

    // The judgement's next time-out is `at` (max: none waits).
    void Due(uint64_t id, Judgement& judgement, Clock::time_point at) {
        if (judgement.due != Clock::time_point::max()) deadlines.erase({judgement.due, id});
        judgement.due = at;
        if (at != Clock::time_point::max()) deadlines.insert({at, id});
    }

    uint64_t List(Judgement judgement) {
        const uint64_t id = ++nextId;
        const Clock::time_point due =
            judgement.waiting.empty() ? Clock::time_point::max() : judgement.waiting.front().deadline;
        judgingOf[judgement.facts.key] = id;
        Judgement& listed = judging.emplace(id, std::move(judgement)).first->second;
        Due(id, listed, due);
        return id;
    }

    // No later open joins it: one that comes is judged anew.
    void Unlist(uint64_t id, const Judgement& judgement) {
        if (auto it = judgingOf.find(judgement.facts.key); it != judgingOf.end() && it->second == id)
            judgingOf.erase(it);
    }

    // The descriptors a judgement holds, when it goes.
    static size_t HeldBy(const Judgement& judgement) {
        size_t count = judgement.judged ? 1 : 0;
        for (const Held& waiter : judgement.waiting)
            count += waiter.fd && waiter.fd != judgement.judged ? 1 : 0;
        return count;
    }

    // Takes the waiting opens out of the judgement, to be answered.
    static std::vector<Answer> Waiting(Judgement& judgement, bool allow) {
        std::vector<Answer> answers;
        for (Held& waiter : judgement.waiting) {
            if (waiter.fd) answers.push_back({waiter.group, std::move(waiter.fd), allow, waiter.pid, waiter.user});
        }
        return answers;
    }

    // The verdict of `id`, which a thread took (Take, TakeFile) and judged: the judgement
    // goes, its opens are answered and the verdict kept (Conclude). The lock is held on
    // entry and on return, not meanwhile.
    OpenReader::Answered Finish(std::unique_lock<std::mutex>& hold, uint64_t id,
                                fsprotocol::Verdict verdict, Judgement* ended,
                                OpenReader::AfterAnswer* looked) {
        auto it = judging.find(id);
        Due(id, it->second, Clock::time_point::max());
        Unlist(id, it->second);
        *ended = std::move(it->second);
        judging.erase(it);
        Released(HeldBy(*ended));
        const OpenReader::Answered answered = Conclude(hold, *ended, verdict, looked);
        Tell(*ended, verdict);
        return answered;
    }

    void Tell(Judgement& judgement, fsprotocol::Verdict verdict) {
        if (!judgement.outcome) return;
        judgement.outcome->done = true;
        judgement.outcome->verdict = verdict;
        judgement.outcome.reset();
        concluded.notify_all();
    }

    // The lock is held on entry and on return; the answers and a clean verdict's mark are
    // given without it, so that the next opens are read meanwhile. A verdict is kept only
    // while the rules that made it still hold. An open that went on before it came may have
    // been a writer's, which could change the file unseen (a shared mapping changes no
    // time): a clean verdict is then kept only for a file nobody but root can write, whose
    // writers are root's own anyway; an infected one is kept all the same, for the file as
    // it was judged (refusing its next opens can only refuse; a change that moves the stamp
    // has it judged again), so that a file slow to judge is not judged again at every open.
    OpenReader::Answered Conclude(std::unique_lock<std::mutex>& hold, Judgement& judgement,
                                  fsprotocol::Verdict verdict, OpenReader::AfterAnswer* looked) {
        const FileKey& key = judgement.facts.key;
        const int fd = judgement.fd;
        const bool current = judgement.generation == generation;
        const bool keep = current && (verdict == fsprotocol::Verdict::Infected || !judgement.wentOn ||
                                      platform::OnlyRootCanWrite(judgement.facts.owner, judgement.facts.mode));
        std::vector<Answer> answers = Waiting(judgement, verdict != fsprotocol::Verdict::Infected);
        const size_t asked = answers.size();
        const auto answeredBy = [&](size_t accepted, OpenReader::Answered verdictAnswer) {
            if (!live[size_t(fsprotocol::Group::Main)]) return OpenReader::Answered::NotAnswered;
            // None of the opens waited for it any more (they went on, or the daemon let them go).
            return accepted > 0 || asked == 0 ? verdictAnswer : OpenReader::Answered::WentOn;
        };
        if (verdict == fsprotocol::Verdict::Clean) {
            infected.erase(key);
            // The mark's own checks (its lease, the file unchanged) tell whether the file is
            // still the one judged; the opens go on first.
            bool marked = false;
            const std::optional<CleanMarks::Pending> pending =
                keep && live[size_t(fsprotocol::Group::Main)]
                    ? marks->Plan(judgement.group, fd, judgement.facts, judgement.unwritten,
                                  &marked)
                    : std::nullopt;
            const size_t accepted = AnswerUnlocked(hold, answers);
            LetGo(hold);
            platform::UniqueFd lease = pending ? marks->Place(*pending, fd, judgement.facts) : platform::UniqueFd();
            // A lease held: no writer can have the file beside it (a look of the decision's
            // own through this descriptor would give that lease back).
            if ((pending || marked) && looked)
                *looked = lease || marked ? OpenReader::AfterAnswer::Unwritten : OpenReader::AfterAnswer::Written;
            TakeBack(hold);
            if (pending) marks->Keep(*pending, fd, std::move(lease));
            return answeredBy(accepted, OpenReader::Answered::Allowed);
        }
        if (verdict != fsprotocol::Verdict::Infected) {
            infected.erase(key);
            return answeredBy(AnswerUnlocked(hold, answers), OpenReader::Answered::Allowed);
        }
        // No mark may let the next open of this file pass.
        marks->Forget(fd, key);
        // Refused whatever happened to the file meanwhile: a file written while it was
        // judged may have been written by anyone, a stamp moved by a touch or a chmod among
        // them, and a verdict that may be stale is never turned into an allow. Only the
        // stamp judged is remembered, before the answers go (an open read meanwhile finds
        // it): any later state is judged again.
        const std::optional<FileFacts> now = kernel->FactsOf(fd, nullptr);
        const bool unchanged = now && now->stamp == judgement.facts.stamp;
        if (unchanged && keep) {
            if (infected.size() >= kMaxInfected && !infected.count(key)) infected.clear();
            infected[key] = judgement.facts.stamp;
        } else {
            infected.erase(key);
        }
        return answeredBy(AnswerUnlocked(hold, answers), OpenReader::Answered::Refused);
    }

    // One line for an open that went on unjudged, within its user's share of lines a minute.
    void SayWentOn(const Answer& open, Clock::time_point now) {
        std::string counted;
        bool whole = false;
        {
            std::lock_guard hold(passLock);
            if (passes.size() >= kPassUsersKept && !passes.count(open.user)) {
                std::erase_if(passes, [&](const auto& entry) {
                    return now >= entry.second.minute + std::chrono::minutes(1) && entry.second.unsaid == 0;
                });
            }
            PassBudget& budget = passes[open.user];
            if (now >= budget.minute + std::chrono::minutes(1)) {
                if (budget.unsaid > 0)
                    counted = std::to_string(budget.unsaid) + " more opens of uid " + std::to_string(open.user) +
                              " went on unjudged after the time-out";
                budget.minute = now;
                budget.said = budget.unsaid = 0;
            }
            whole = budget.said < kPassLinesPerMinute;
            ++(whole ? budget.said : budget.unsaid);
        }
        if (!counted.empty()) Log(counted);
        if (!whole) return;
        const std::optional<std::string> name = kernel->NameOf(open.fd->Get());
        Log("an open of " + name.value_or("a file without a name") + " by process " + std::to_string(open.pid) +
            " went on unjudged: no verdict within " + std::to_string(options.scanTimeout.count() / 1000.0).substr(0, 4) +
            " s");
    }

    // The opens whose own wait ran out, taken out of their judgements to be let go (the lock
    // is held); a judgement nobody waits for and nobody judges goes.
    std::vector<Answer> Expired(Clock::time_point now) {
        std::vector<Answer> out;
        while (!deadlines.empty() && deadlines.begin()->first <= now) {
            const uint64_t id = deadlines.begin()->second;
            Judgement& judgement = judging.at(id);
            Clock::time_point next = Clock::time_point::max();
            for (Held& waiter : judgement.waiting) {
                if (!waiter.fd) continue;
                if (waiter.deadline > now) {
                    next = std::min(next, waiter.deadline);
                    continue;
                }
                judgement.wentOn = true;
                if (waiter.fd != judgement.judged) Released(1);
                out.push_back({waiter.group, std::move(waiter.fd), true, waiter.pid, waiter.user});
            }
            Due(id, judgement, next);
            if (next != Clock::time_point::max() || judgement.taken) continue;
            // Its turns find it gone; the next open of the file is judged anew.
            Unlist(id, judgement);
            Tell(judgement, fsprotocol::Verdict::Unknown);
            Released(HeldBy(judgement));
            judging.erase(id);
        }
        return out;
    }

    void Close() {
        std::unique_lock hold(lock);
        // Nothing may answer or mark through the groups' numbers once they are closed.
        concluded.wait(hold, [&] { return unlocked == 0; });
        if ((!live[0] && !live[1]) || closing) return;
        closing = true;
        // Every open still held goes on, by the rule for opens nobody reads, before the
        // groups go: the daemon may have let them go already (an answer it then refuses).
        std::vector<Answer> answers;
        for (auto& [id, judgement] : judging) {
            for (Answer& answer : Waiting(judgement, true)) answers.push_back(std::move(answer));
            judgement.wentOn = true;
            Due(id, judgement, Clock::time_point::max());
        }
        const size_t let = AnswerUnlocked(hold, answers);
        concluded.wait(hold, [&] { return unlocked == 0; });
        if (let != 0) Log(std::to_string(let) + " opens the client held went on unjudged as it stopped reading them");
        if (marks) marks->Flush();
        kernel->DropGroups();
        live = {false, false};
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
    return Create(std::make_unique<FanotifyGroups>(std::move(opens), std::move(overlays)), std::move(options),
                  error);
}

std::unique_ptr<OpenReader> OpenReader::Create(std::unique_ptr<GroupKernel> kernel, OpenReaderOptions options,
                                               std::string* error) {
    auto impl = std::make_unique<Impl>();
    Impl& d = *impl;
    d.options = std::move(options);
    if (!d.stop || !d.room) {
        if (error) *error = "cannot wait for lease breaks";
        return nullptr;
    }
    d.kernel = std::move(kernel);
    d.bound = d.options.maxHeldOpens;
    if (d.bound == 0) {
        const std::optional<uint64_t> limit = d.kernel->DescriptorLimit();
        d.bound = limit && *limit != std::numeric_limits<uint64_t>::max()
                      ? HeldShare(size_t(*limit), d.options.maxLeases)
                      : HeldShare(size_t(1) << 20, d.options.maxLeases);
    }
    for (fsprotocol::Group group : {fsprotocol::Group::Main, fsprotocol::Group::Overlay}) {
        d.groupNumbers[size_t(group)] = d.kernel->GroupFd(group);
        d.live[size_t(group)] = d.groupNumbers[size_t(group)] >= 0;
    }
    // Without the breaks' thread no lease is taken, and no file is marked.
    std::promise<bool> started;
    d.breaks = std::thread([&d, &started] { d.ReadBreaks(&started); });
    started.get_future().get();
    {
        std::lock_guard hold(d.lock);
        d.marks = std::make_unique<CleanMarks>(*d.kernel, CleanMarksLimits{d.options.maxMarks, d.options.maxLeases});
    }
    return std::unique_ptr<OpenReader>(new OpenReader(std::move(impl)));
}

size_t LeaseShare(size_t descriptors, size_t maxMarks) { return std::min(descriptors / 4, maxMarks); }

size_t HeldShare(size_t descriptors, size_t leases) {
    const size_t left = descriptors > leases ? descriptors - leases : 0;
    return std::max<size_t>(left - left / 8, 1);
}

std::optional<std::string> OpenReader::NameOf(int fd) { return FileNameOf(fd); }

int OpenReader::GroupFd(fsprotocol::Group group) const {
    return impl_->groupNumbers[size_t(group)];
}

int OpenReader::RoomFd() const { return impl_->room.Get(); }

OpenReader::Drained OpenReader::Drain(fsprotocol::Group which, std::vector<Open>* toJudge,
                                      bool pastBound) {
    Impl& d = *impl_;
    std::vector<Impl::Answer> answers;
    // One read's events, looked at once the lock is taken again.
    struct Event {
        int fd;
        pid_t pid;
        bool open;
    };
    std::vector<Event> events;
    events.reserve(kBatchDescriptors);
    std::unique_lock hold(d.lock);
    Drained drained = Drained::Nothing;
    // The reads and the answers go without the lock: the other threads judge, conclude and
    // read meanwhile.
    while (d.live[size_t(which)] && !d.closing) {
        // As many opens wait as may: the rest wait in the kernel (but for one batch read to
        // reach an open of this process's own).
        if (d.held >= d.bound && !pastBound) {
            d.Full();
            if (drained == Drained::Nothing) drained = Drained::Full;
            break;
        }
        if (!d.Room()) {
            // Short of descriptors while opens are held: as at the bound, until they go.
            if (d.held > 0) {
                d.Full();
                if (drained == Drained::Nothing) drained = Drained::Full;
            } else {
                drained = Drained::NoRoom;
            }
            break;
        }
        ++d.reading;
        d.LetGo(hold);
        events.clear();
        bool more = false;
        int error = 0;
        const bool got = d.kernel->ReadBatch(
            which, [&](int fd, pid_t pid, bool open) { events.push_back({fd, pid, open}); }, &more, &error);
        d.TakeBack(hold);
        --d.reading;
        if (!got) {
            if (error == EMFILE || error == ENFILE) drained = d.held > 0 ? Drained::Full : Drained::NoRoom;
            if (drained == Drained::Full) d.Full();
            break;
        }
        if (drained == Drained::Nothing) {
            drained = Drained::Read;
            d.lastRead.store(d.lookedAt.time_since_epoch().count(), std::memory_order_relaxed);
        }
        const Clock::time_point now = d.lookedAt;
        for (const Event& event : events) d.OnEvent(which, event.fd, event.pid, event.open, now, toJudge, &answers);
        if (pastBound || !more) break;
    }
    d.AnswerUnlocked(hold, answers);
    return drained;
}

bool OpenReader::OwnOpenWaits() {
    // A thread waiting for an answer to its permission event sleeps in the kernel's fanotify
    // code, uninterruptibly: its wait channel says so.
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    const pid_t self = ::gettid();
    bool waits = false;
    while (const dirent* entry = ::readdir(tasks)) {
        const pid_t tid = pid_t(std::strtol(entry->d_name, nullptr, 10));
        if (tid <= 0 || tid == self) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/wchan", tid);
        platform::UniqueFd wchan(::open(path, O_RDONLY | O_CLOEXEC));
        char name[64] = {};
        if (!wchan || ::read(wchan.Get(), name, sizeof name - 1) <= 0) continue;
        if (std::strstr(name, "fanotify") != nullptr) {
            waits = true;
            break;
        }
    }
    ::closedir(tasks);
    return waits;
}

OpenReader::Judging::Judging(Judging&& other) noexcept
    : reader_(std::exchange(other.reader_, nullptr)), id_(other.id_), fd_(other.fd_) {}

OpenReader::Judging& OpenReader::Judging::operator=(Judging&& other) noexcept {
    if (this != &other) {
        if (reader_ != nullptr) reader_->Answer(std::move(*this), fsprotocol::Verdict::Unknown);
        reader_ = std::exchange(other.reader_, nullptr);
        id_ = other.id_;
        fd_ = other.fd_;
    }
    return *this;
}

OpenReader::Judging::~Judging() {
    // Its opens must not wait for a verdict nobody will give.
    if (reader_ != nullptr) reader_->Answer(std::move(*this), fsprotocol::Verdict::Unknown);
}

std::optional<OpenReader::Judging> OpenReader::Take(const Open& open) {
    Impl& d = *impl_;
    std::lock_guard hold(d.lock);
    // Another turn took it, or every open of it went on before this turn came.
    auto it = d.judging.find(open.id);
    if (it == d.judging.end() || it->second.taken || d.closing) return std::nullopt;
    it->second.taken = true;
    return Judging(this, open.id, it->second.fd);
}

OpenReader::FileTurn OpenReader::TakeFile(int fd, FileStatus* status) {
    Impl& d = *impl_;
    FileTurn turn;
    FileStatus taken;
    const std::optional<FileFacts> facts = d.kernel->FactsOf(fd, status ? status : &taken);
    if (!facts && status) *status = FileStatus{};
    std::unique_lock hold(d.lock);
    // Judged without a judgement of the reader's: nothing is kept of it.
    if (!facts || !facts->regular || !d.live[size_t(fsprotocol::Group::Main)] || d.closing) {
        turn.judge = true;
        return turn;
    }
    if (auto running = d.judgingOf.find(facts->key); running != d.judgingOf.end()) {
        const uint64_t id = running->second;
        Impl::Judgement& judgement = d.judging.at(id);
        // Waiting for its turn: the caller judges the file on the close's descriptor, and
        // the judgement keeps its own for the answers and the mark.
        if (!judgement.taken) {
            judgement.taken = true;
            turn.judge = true;
            turn.judging = Judging(this, id, judgement.fd);
            return turn;
        }
        if (!judgement.outcome) judgement.outcome = std::make_shared<Impl::Outcome>();
        const std::shared_ptr<Impl::Outcome> outcome = judgement.outcome;
        d.concluded.wait_until(hold, Clock::now() + d.options.scanTimeout, [&] { return outcome->done; });
        return turn;
    }
    // Known as it is now: judged already, by an open.
    if (auto it = d.infected.find(facts->key); it != d.infected.end() && it->second == facts->stamp) return turn;
    if (d.marks->IsClean(facts->key, facts->stamp)) return turn;
    Impl::Judgement judgement;
    judgement.facts = *facts;
    judgement.generation = d.generation;
    judgement.fd = fd;
    judgement.taken = true;
    const uint64_t id = d.List(std::move(judgement));
    turn.judge = true;
    turn.judging = Judging(this, id, fd);
    return turn;
}

OpenReader::Concluded OpenReader::Answer(Judging judging, fsprotocol::Verdict verdict) {
    Concluded concluded;
    if (judging.reader_ == nullptr) return concluded;
    judging.reader_ = nullptr;
    Impl& d = *impl_;
    Impl::Judgement ended;
    std::unique_lock hold(d.lock);
    concluded.answered = d.Finish(hold, judging.id_, verdict, &ended, &concluded.looked);
    hold.unlock();
    // The descriptor judged stays open while the caller holds the result: the answers went,
    // and a look of the caller's own through it may follow.
    concluded.held_ = std::move(ended.judged);
    return concluded;
}

OpenReader::Clock::time_point OpenReader::LastReadAt() const {
    return Clock::time_point(Clock::duration(impl_->lastRead.load(std::memory_order_relaxed)));
}

void OpenReader::Expire(Clock::time_point now) {
    Impl& d = *impl_;
    std::unique_lock hold(d.lock);
    if (!d.live[size_t(fsprotocol::Group::Main)] || d.closing) return;
    std::vector<Impl::Answer> expired = d.Expired(now);
    std::vector<Impl::Answer> wentOn;
    d.AnswerUnlocked(hold, expired, &wentOn);
    hold.unlock();
    // Unjudged: the judgement goes on where it is under way (an open of the file meanwhile
    // joins it), and the next open judges the file again where it is not.
    for (const Impl::Answer& open : wentOn) d.SayWentOn(open, now);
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

}  // namespace fsreader
