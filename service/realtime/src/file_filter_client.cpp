#include "velnor/realtime/file_filter_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fsfilter/close_reader.h"
#include "fsfilter/open_reader.h"
#include "platform/driver_daemon.h"
#include "platform/spin_policy.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "fair_queue.h"

namespace Velnor::Protection {

using fsfilter::Group;
using fsfilter::OpenReader;
using fsfilter::Record;
using fsfilter::Tag;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kWorkers = 3;
constexpr std::chrono::milliseconds kTakeOpensWait{2000};

void Signal(const UniqueFd& event) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(event.Get(), &one, sizeof one);
}

bool Consume(const UniqueFd& event) {
    uint64_t count;
    return ::read(event.Get(), &count, sizeof count) == ssize_t(sizeof count);
}

// Watches `fd` too; an `exclusive` one wakes one waiter at a time.
void AddToPoller(const UniqueFd& poller, int fd, bool exclusive) {
    epoll_event event{};
    event.events = EPOLLIN | (exclusive ? uint32_t(EPOLLEXCLUSIVE) : 0u);
    event.data.fd = fd;
    ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, fd, &event);
}

// An epoll instance over the given descriptors.
UniqueFd Poller(std::initializer_list<std::pair<int, bool>> watched) {
    UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    for (const auto& [fd, exclusive] : watched) AddToPoller(poller, fd, exclusive);
    return poller;
}

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::clamp<int64_t>(left.count() + 1, 0, 60000));
}

// The name of the file a descriptor read from a group is open on, read only when the
// decision asks for it (and only while the descriptor is open: within the decision).
FileName NameThrough(int fd) {
    return FileName([fd] { return platform::FromUtf8(OpenReader::NameOf(fd).value_or("")); });
}

OpenAnswer AnswerOf(OpenReader::Answered answered) {
    switch (answered) {
        case OpenReader::Answered::Allowed: return OpenAnswer::Allowed;
        case OpenReader::Answered::Refused: return OpenAnswer::Refused;
        default: return OpenAnswer::WentOn;
    }
}

Record CommandRecord(uint64_t id, const fsfilter::Command& command) {
    auto body = fsfilter::EncodeCommand(command);
    return {uint32_t(Tag::Command), 0, id, std::vector<uint8_t>(body.begin(), body.end())};
}

// `peerPid`: the filter's process.
UniqueFd ConnectPort(fsfilter::PortKind kind, const std::array<std::u16string, 5>& paths, pid_t* peerPid = nullptr) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = fsfilter::PortPath(kind);
    if (path.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    // Only a filter that runs as root is believed.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) return {};
    if (peerPid != nullptr) *peerPid = peer.pid;
    // The answer to the connection is awaited for a bounded time.
    timeval limit{5, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Record connect{uint32_t(Tag::Connect), 0, 0, fsfilter::EncodeConnectContext({static_cast<uint32_t>(kind), paths})};
    Record answer;
    if (fsfilter::SendRecord(fd.Get(), connect) != 0 || fsfilter::ReceiveRecord(fd.Get(), &answer, nullptr) != 0 ||
        answer.tag != uint32_t(Tag::ConnectResult) || answer.status != 0)
        return {};
    timeval none{0, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    return fd;
}

// An open read from a group, to judge, and whose it is.
struct Job {
    OpenReader::Open open;
    uid_t user = 0;
};

struct Worker {
    std::thread thread;
    UniqueFd poller;  // what it waits on when idle
};

// One connection to the filter: its two ports, the groups' readers, and the opens read but
// not taken yet.
struct Session {
    UniqueFd scan, abort;
    pid_t daemon = 0;
    std::unique_ptr<OpenReader> reader;
    std::unique_ptr<fsfilter::CloseReader> closeReader;
    std::chrono::milliseconds scanTimeout{30000};
    // The processes' folder: an opener's user is its entry's owner.
    UniqueFd proc{::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Workers serving; the spare reader reads the group while all of them are.
    std::atomic<size_t> busy{0};
    UniqueFd spareWake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // Tells an idle worker that a job may be taken (a semaphore: each wake takes one).
    UniqueFd queued{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)};
    UniqueFd over{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};     // set once it ends
    UniqueFd resumed{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // reading goes on after a Full
    std::mutex lock;
    FairQueue<Job> jobs{kWorkers};
    bool ended = false;
    bool paused = false;  // the groups are not read: as many opens wait as may
    std::vector<const UniqueFd*> groupPollers;  // the workers' (under lock)
    // Whether a worker that has served looks for the next open without sleeping, and how
    // long (platform/spin_policy.h).
    std::mutex spinLock;
    platform::drivers::SpinWait spin;  // under spinLock

    bool Ended() {
        std::lock_guard hold(lock);
        return ended;
    }

    void End() {
        {
            std::lock_guard hold(lock);
            if (ended) return;
            ended = true;
        }
        // Nothing is answered after this: the opens read and not answered are the filter's
        // to let go once the connection ends.
        if (reader) reader->Close();
        Signal(over);
    }

    // The user whose process opened the file (its /proc entry's owner); root where the
    // process is gone (it waits for nothing any more).
    uid_t UserOf(pid_t pid) const {
        struct stat st {};
        const std::string name = std::to_string(pid);
        return ::fstatat(proc.Get(), name.c_str(), &st, 0) == 0 ? st.st_uid : 0;
    }
};

}  // namespace

struct FileFilterClient::Impl {
    FileFilterClientOptions options;
    std::thread runner;
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    bool reconnect = false;
    bool retryNow = false;             // the filter is back: the wait between attempts ends
    std::shared_ptr<Session> current;  // guarded by lock; set while connected
    std::atomic<bool> connected{false};
    std::array<Worker, kWorkers> workers;

    void Log(std::string_view line) const {
        if (options.log) options.log(line);
    }
    void Changed(bool now) const {
        if (options.connectionChanged) options.connectionChanged(now);
    }

    void Wake() { Signal(wake); }

    // ---- Reading the opens -------------------------------------------------------------------

    // The opens read for judging join the queue; *job (when given and empty) takes the next
    // one this thread may judge.
    void Queue(Session& session, std::vector<OpenReader::Open>& opens, std::optional<Job>* job) {
        if (opens.empty()) return;
        std::vector<Job> read;
        read.reserve(opens.size());
        for (const OpenReader::Open& open : opens) read.push_back({open, session.UserOf(open.pid)});
        size_t added = 0;
        {
            std::lock_guard hold(session.lock);
            for (Job& one : read) {
                session.jobs.Push(one.user, std::move(one));
                ++added;
            }
            if (job != nullptr && !*job) *job = session.jobs.Pop();
            if (job != nullptr && *job) --added;
        }
        for (size_t i = 0; i < added; ++i) Signal(session.queued);
    }

    // As many opens wait as may: nobody reads the groups until the reader has room again.
    void Pause(Session& session) {
        std::lock_guard hold(session.lock);
        if (session.paused || session.ended) return;
        session.paused = true;
        const int group = session.reader->GroupFd(Group::Main);
        for (const UniqueFd* poller : session.groupPollers) ::epoll_ctl(poller->Get(), EPOLL_CTL_DEL, group, nullptr);
        Log("vfsflt: as many opens wait for a verdict as may; the rest wait in the kernel");
    }

    void Resume(Session& session) {
        {
            std::lock_guard hold(session.lock);
            if (!session.paused || session.ended) return;
            session.paused = false;
            const int group = session.reader->GroupFd(Group::Main);
            for (const UniqueFd* poller : session.groupPollers) AddToPoller(*poller, group, true);
        }
        Signal(session.resumed);
    }

    // Reads a group: what needs no judging is answered at once; the opens to judge join the
    // queue, and *job (when given) takes the next one this thread may judge.
    void ReadGroup(Session& session, Group group, std::optional<Job>* job) {
        std::vector<OpenReader::Open> opens;
        switch (session.reader->Drain(group, &opens)) {
            case OpenReader::Drained::Full: Pause(session); break;
            case OpenReader::Drained::NoRoom:
                // The daemon reads them again once the connection is over; this client comes
                // back after its back-off.
                Log("vfsflt: too few descriptors are left to read the opens; the filter takes them back");
                session.End();
                break;
            default: break;
        }
        Queue(session, opens, job);
    }

    std::optional<Job> Dequeue(Session& session) {
        std::lock_guard hold(session.lock);
        return session.jobs.Pop();
    }

    // ---- Judging -------------------------------------------------------------------------------

    // An open read from a group: judged here, answered by the reader. The name is read only
    // where the decision needs it (a rule that may name the file, a setting that reads it,
    // a report), and only while the descriptor is open: within the decision. A clean record
    // is kept before the answer, and the clean mark's look for writers after it confirms
    // the record: one look on the way instead of two.
    void JudgeOpen(Session& session, const Job& job) {
        using AfterAnswer = OpenReader::AfterAnswer;
        const OpenReader::Open& open = job.open;
        FileDecision decision;
        const auto decide = [&](int fd) {
            FileScanRequest request;
            request.fd = fd;
            request.path = NameThrough(fd);
            request.processId = uint32_t(open.pid);
            request.status = &open.status;
            request.looksForWritersAfter = true;
            if (options.decide) decision = options.decide(request);
            return decision.verdict;
        };
        const auto afterward = [&](int fd, AfterAnswer looked) {
            if (!decision.toConfirm) return;
            decision.toConfirm->Confirm(
                looked == AfterAnswer::NotLooked ? std::nullopt : std::optional<bool>(looked == AfterAnswer::Unwritten),
                fd);
        };
        const OpenReader::Answered answered = session.reader->Judge(open, decide, afterward);
        if (decision.then) decision.then(AnswerOf(answered));
    }

    // A close read from the closes' group, judged on the closes' thread; nobody waits for
    // its verdict, which the reader keeps (a clean mark, or the infected stamp). A file
    // whose open is being judged is not judged twice: this takes that verdict, and opens
    // that come meanwhile wait for this one.
    void JudgeClose(Session& session, const fsfilter::CloseReader::Closed& closed) {
        FileScanRequest request;
        request.fd = closed.fd.Get();
        request.path = NameThrough(request.fd);
        request.processId = uint32_t(closed.pid);
        request.cleanup = true;
        FileDecision decision;
        fsfilter::FileStatus status;
        const auto decide = [&](int) {
            // The reader's look at the file, where it took one, is the decision's.
            if (status.status.stx_mask != 0) request.status = &status;
            if (options.decide) decision = options.decide(request);
            return decision.verdict;
        };
        session.reader->JudgeFile(request.fd, decide, &status);
        if (decision.then) decision.then(OpenAnswer::None);
    }

    // The closes' thread: reads the closes' group at most every kBatchPause (nothing waits on
    // a close), and judges the close scans as they fall due: they yield to the opens the
    // workers read.
    void CloseLoop(Session& session) {
        using fsfilter::CloseReader;
        CloseReader& closes = *session.closeReader;
        OpenReader& opens = *session.reader;
        UniqueFd poller = Poller({{session.over.Get(), false}});
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLONESHOT;
        watch.data.fd = closes.GroupFd();
        ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, closes.GroupFd(), &watch);
        Clock::time_point rearm = Clock::time_point::max();
        while (!session.Ended()) {
            const Clock::time_point due = std::min(rearm, closes.NextDue(opens.LastReadAt()));
            epoll_event events[2];
            const int wait = due == Clock::time_point::max() ? -1 : MillisecondsUntil(due);
            const int n = ::epoll_wait(poller.Get(), events, 2, wait);
            bool came = false;
            for (int i = 0; i < n; ++i) came = came || events[i].data.fd == closes.GroupFd();
            if (came) {
                closes.Drain();
                rearm = Clock::now() + CloseReader::kBatchPause;
            }
            if (rearm <= Clock::now()) {
                rearm = Clock::time_point::max();
                ::epoll_ctl(poller.Get(), EPOLL_CTL_MOD, closes.GroupFd(), &watch);
            }
            while (std::optional<CloseReader::Closed> closed = closes.Next(Clock::now(), opens.LastReadAt())) {
                JudgeClose(session, *closed);
                if (session.Ended()) return;
            }
        }
    }

    // The overlays' thread: reads the overlays' group alone (making an event's descriptor
    // opens the file beneath, which the workers answer at once as this client's own open)
    // and queues what needs judging for the workers.
    void OverlayLoop(Session& session) {
        const int group = session.reader->GroupFd(Group::Overlay);
        if (group < 0) return;
        while (!session.Ended()) {
            bool paused = false;
            {
                std::lock_guard hold(session.lock);
                paused = session.paused;
            }
            pollfd fds[3] = {{session.over.Get(), POLLIN, 0}, {session.resumed.Get(), POLLIN, 0},
                             {paused ? -1 : group, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) Consume(session.resumed);
            if (fds[2].revents & POLLIN) ReadGroup(session, Group::Overlay, nullptr);
        }
    }

    // The next open to judge, looked for without sleeping for a little while after one was
    // judged in a run of them; nothing when none came (or another thread of the process
    // looks already).
    std::optional<Job> PollForJob(Session& session) {
        std::optional<Job> job;
        platform::drivers::SpinKnobs::Clock::time_point until;
        {
            std::lock_guard hold(session.spinLock);
            until = session.spin.LookEnd();
        }
        session.spin.Policy().LookUntil(until, [&] {
            job = Dequeue(session);
            bool paused = false;
            {
                std::lock_guard hold(session.lock);
                paused = session.paused;
            }
            if (!job && !paused) ReadGroup(session, Group::Main, &job);
            return job.has_value() || session.Ended();
        });
        return job;
    }
    static void SpinMark(Session& session, bool came) {
        std::lock_guard hold(session.spinLock);
        if (came) session.spin.Came();
        else session.spin.Idle();
    }

    // A worker starts or stops judging; the spare reader hears when all of them judge and
    // when one is free again.
    static void Busy(Session& session, bool serving) {
        const size_t before = serving ? session.busy.fetch_add(1) : session.busy.fetch_sub(1);
        const bool allNow = serving && before + 1 == kWorkers;
        const bool allBefore = !serving && before == kWorkers;
        if (allNow || allBefore) Signal(session.spareWake);
    }

    void Serve(Session& session, const Job& job) {
        SpinMark(session, true);
        Busy(session, true);
        JudgeOpen(session, job);
        Busy(session, false);
        SpinMark(session, false);
        bool more = false;
        {
            std::lock_guard hold(session.lock);
            more = session.jobs.Done(job.user);
        }
        // A job that waited for this user's turn may be taken now.
        if (more) Signal(session.queued);
    }

    void WorkerLoop(Session& session, Worker& worker) {
        const UniqueFd& poller = worker.poller;
        const int group = session.reader->GroupFd(Group::Main);
        bool served = false;
        for (;;) {
            std::optional<Job> job = Dequeue(session);
            if (!job && served) job = PollForJob(session);
            while (!job) {
                if (session.Ended()) return;
                epoll_event events[3];
                const int n = ::epoll_wait(poller.Get(), events, 3, -1);
                for (int i = 0; i < n && !job; ++i) {
                    const int fd = events[i].data.fd;
                    if (fd == group) {
                        ReadGroup(session, Group::Main, &job);
                    } else if (fd == session.queued.Get()) {
                        Consume(session.queued);
                        job = Dequeue(session);
                    }
                }
            }
            if (session.Ended()) return;
            Serve(session, *job);
            served = true;
        }
    }

    // The spare reader: while every worker judges (the decision may wait for the service's
    // own opens, of the engine or a database, and a worker takes the next queued open
    // before it reads the group), it reads the group, answers what needs no judging and
    // queues the rest; it lets go the opens whose judgement ran past the time-out, and
    // starts the reading again once the reader has room.
    void SpareLoop(Session& session) {
        OpenReader& reader = *session.reader;
        const int group = reader.GroupFd(Group::Main);
        UniqueFd poller = Poller({{session.spareWake.Get(), false}, {session.over.Get(), false}, {reader.RoomFd(), false}});
        bool armed = false;
        while (!session.Ended()) {
            // A judgement begun while this sleeps is due no earlier than one time-out away.
            const int timeout = MillisecondsUntil(std::min(reader.NextDue(), Clock::now() + session.scanTimeout));
            epoll_event events[4];
            const int n = ::epoll_wait(poller.Get(), events, 4, timeout);
            bool opens = false;
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == session.spareWake.Get()) Consume(session.spareWake);
                if (fd == group) opens = true;
                if (fd == reader.RoomFd()) {
                    uint64_t count;
                    [[maybe_unused]] ssize_t rc = ::read(reader.RoomFd(), &count, sizeof count);
                    Resume(session);
                }
            }
            reader.Expire(Clock::now());
            if (const bool allBusy = session.busy.load() >= kWorkers; allBusy != armed) {
                std::lock_guard hold(session.lock);
                if (session.ended) return;
                if (allBusy && !session.paused) {
                    AddToPoller(poller, group, false);
                    armed = true;
                } else if (!allBusy) {
                    ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, group, nullptr);
                    armed = false;
                }
            }
            if (armed && opens) ReadGroup(session, Group::Main, nullptr);
        }
    }

    // ---- The filter's ports --------------------------------------------------------------------

    // Command 4: the groups come with its result. The filter takes them back when the
    // connection ends; one that refuses, or whose answer does not come (it may have stopped
    // reading), is connected to again later.
    bool TakeGroups(Session& session) {
        const Record command = CommandRecord(1, {uint32_t(fsfilter::CommandCode::ReadOpens), 0, 0, 0, 0});
        if (fsfilter::SendRecord(session.scan.Get(), command) != 0) return false;
        const auto deadline = Clock::now() + std::max(options.commandTimeout, kTakeOpensWait);
        Record result;
        std::vector<UniqueFd> groups;
        for (;;) {
            pollfd ready{session.scan.Get(), POLLIN, 0};
            if (::poll(&ready, 1, MillisecondsUntil(deadline)) <= 0) {
                Log("vfsflt: the filter did not answer whether the client reads the opens; reconnecting");
                return false;
            }
            bool lost = false;
            const int rc = fsfilter::ReceiveRecord(session.scan.Get(), &result, &groups, true, &lost);
            if (rc == EAGAIN) continue;
            if (rc == ENODATA) {
                Log("vfsflt: a malformed record came from the filter; it is ignored");
                continue;
            }
            if (rc != 0) return false;
            if (result.tag == uint32_t(Tag::CommandResult) && result.id == command.id) break;
            Log("vfsflt: an unexpected record (tag " + std::to_string(result.tag) + ") came from the filter");
        }
        const std::optional<fsfilter::HandOver> handOver = fsfilter::DecodeHandOver(result.body);
        if (result.status != 0 || !handOver) {
            Log("vfsflt: the filter did not hand its opens over; reconnecting");
            return false;
        }
        // Without all of them (no descriptor was free to receive one) the filter would hold
        // opens nobody reads.
        if (groups.size() != fsfilter::kHandOverGroups || !groups[0] || !groups[1]) {
            Log("vfsflt: the filter's groups did not all come; reconnecting");
            return false;
        }
        session.scanTimeout = std::chrono::milliseconds(handOver->scanTimeoutMs);
        fsfilter::OpenReaderOptions readerOptions;
        readerOptions.passed = {::getpid(), session.daemon};
        readerOptions.scanTimeout = session.scanTimeout;
        readerOptions.maxHeldOpens = options.maxHeldOpens;
        // The clean marks' leases are this process's descriptors.
        if (rlimit descriptors{}; ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0)
            readerOptions.maxLeases = fsfilter::LeaseShare(size_t(descriptors.rlim_cur), readerOptions.maxMarks);
        readerOptions.log = [this](const std::string& line) { Log("vfsflt: " + line); };
        fsfilter::CloseReaderOptions closeOptions;
        closeOptions.passed = readerOptions.passed;
        for (size_t i = 0; i < options.paths.size(); ++i) closeOptions.paths[i] = platform::ToUtf8(options.paths[i]);
        closeOptions.log = readerOptions.log;
        std::string error;
        session.reader = OpenReader::Create(std::move(groups[0]), std::move(groups[2]), readerOptions, &error);
        if (!session.reader) {
            Log("vfsflt: the client cannot read the opens (" + error + "); reconnecting");
            return false;
        }
        session.closeReader = std::make_unique<fsfilter::CloseReader>(std::move(groups[1]), std::move(closeOptions));
        return true;
    }

    // The abort port: the filter's unloading (this connection ends) and its probes (answered
    // at once: the filter takes the opens back from a client that answers none for the scan
    // time-out). The scan port only ever closes.
    void AbortLoop(Session& session) {
        const uint32_t ownId = uint32_t(::gettid());
        for (;;) {
            pollfd fds[3] = {{session.abort.Get(), POLLIN, 0}, {session.scan.Get(), POLLIN, 0}, {session.over.Get(), POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
            if (fds[2].revents & POLLIN) break;
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                Record record;
                const int rc = fsfilter::ReceiveRecord(session.scan.Get(), &record, nullptr, true);
                if (rc != 0 && rc != EAGAIN && rc != ENODATA) break;
                if (rc == 0 || rc == ENODATA)
                    Log("vfsflt: an unexpected record came from the filter on the scan port; it is ignored");
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Record record;
            const int rc = fsfilter::ReceiveRecord(session.abort.Get(), &record, nullptr, true);
            if (rc == EAGAIN) continue;
            if (rc == ENODATA) {
                Log("vfsflt: a malformed record came from the filter; it is ignored");
                continue;
            }
            if (rc != 0) break;
            const auto message = fsfilter::DecodeAbortMessage(record.body);
            if (record.tag != uint32_t(Tag::Message) || !message) {
                Log("vfsflt: an unexpected record (tag " + std::to_string(record.tag) + ") came from the filter");
                continue;
            }
            const Record reply{uint32_t(Tag::Reply), 0, record.id,
                               {uint8_t(ownId), uint8_t(ownId >> 8), uint8_t(ownId >> 16), uint8_t(ownId >> 24)}};
            if (message->kind == uint32_t(fsfilter::MessageKind::Probe)) {
                // The opens past their time-out go now: a probe answered says this client
                // keeps its time-outs.
                session.reader->Expire(Clock::now());
                fsfilter::SendRecord(session.abort.Get(), reply);
            } else if (message->kind == uint32_t(fsfilter::MessageKind::Unloading)) {
                Log("The filter is unloading, exit!");
                // The groups first: the filter lets what is still held go once they are closed.
                session.End();
                fsfilter::SendRecord(session.abort.Get(), reply);
                break;
            } else {
                Log("vfsflt: an unknown message (kind " + std::to_string(message->kind) + ") came from the filter");
            }
        }
        // The filter is gone or unloads: this connection ends.
        session.End();
    }

    // ---- Connections ---------------------------------------------------------------------------

    void RunSession(const std::shared_ptr<Session>& shared) {
        Session& session = *shared;
        // A wake meant for the time between connections is spent.
        while (Consume(wake)) {
        }
        {
            // ...but not a stop or reconnect asked for meanwhile.
            std::lock_guard hold(lock);
            if (stopping || reconnect) return;
        }
        if (!TakeGroups(session)) return;
        {
            std::lock_guard hold(lock);
            current = shared;
        }
        const int group = session.reader->GroupFd(Group::Main);
        for (Worker& worker : workers) {
            worker.poller = Poller({{group, true}, {session.queued.Get(), true}, {session.over.Get(), false}});
            session.groupPollers.push_back(&worker.poller);
        }
        for (Worker& worker : workers) worker.thread = std::thread([this, &session, &worker] { WorkerLoop(session, worker); });
        std::thread listener([this, &session] { AbortLoop(session); });
        std::thread spare([this, &session] { SpareLoop(session); });
        std::thread overlays([this, &session] { OverlayLoop(session); });
        std::thread closer([this, &session] { CloseLoop(session); });
        connected = true;
        Changed(true);
        // Until the connection ends, or a stop or reconnect is asked for.
        pollfd fds[2] = {{wake.Get(), POLLIN, 0}, {session.over.Get(), POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        Consume(wake);
        connected = false;
        Changed(false);
        {
            std::lock_guard hold(lock);
            current.reset();
        }
        session.End();
        ::shutdown(session.scan.Get(), SHUT_RDWR);
        ::shutdown(session.abort.Get(), SHUT_RDWR);
        for (Worker& worker : workers) worker.thread.join();
        listener.join();
        spare.join();
        overlays.join();
        closer.join();
    }

    void Run() {
        std::chrono::milliseconds backoff = options.minBackoff;
        bool logged = false;
        for (;;) {
            {
                std::lock_guard hold(lock);
                if (stopping) return;
                reconnect = false;
                retryNow = false;  // this attempt is the one asked for
            }
            auto session = std::make_shared<Session>();
            session->scan = ConnectPort(fsfilter::PortKind::Scan, options.paths, &session->daemon);
            if (session->scan) session->abort = ConnectPort(fsfilter::PortKind::Abort, {});
            if (session->scan && session->abort) {
                backoff = options.minBackoff;
                logged = false;
                Log("vfsflt: the real-time client is connected");
                RunSession(session);
                Log("vfsflt: the real-time client is disconnected");
            } else if (!logged) {
                Log("vfsflt: the file filter cannot be reached; trying again");
                logged = true;
            }
            std::unique_lock hold(lock);
            if (changed.wait_for(hold, backoff, [&] { return stopping || reconnect || retryNow; })) {
                if (stopping) return;
                // A reconnect asked for, or the filter is back: at once.
                if (retryNow) backoff = options.minBackoff;
                continue;
            }
            backoff = std::min(backoff * 2, options.maxBackoff);
        }
    }

    void ForgetVerdicts() {
        std::shared_ptr<Session> session;
        {
            std::lock_guard hold(lock);
            session = current;
        }
        // Not connected: the next connection starts with nothing remembered anyway.
        if (session) session->reader->ForgetVerdicts();
    }
};

FileFilterClient::FileFilterClient(FileFilterClientOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}

FileFilterClient::~FileFilterClient() { Stop(); }

void FileFilterClient::Start() {
    if (impl_->runner.joinable()) return;
    impl_->runner = std::thread([impl = impl_.get()] { impl->Run(); });
}

void FileFilterClient::Stop() {
    {
        std::lock_guard hold(impl_->lock);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->Wake();
    if (impl_->runner.joinable()) impl_->runner.join();
}

void FileFilterClient::Reconnect() {
    {
        std::lock_guard hold(impl_->lock);
        impl_->reconnect = true;
    }
    impl_->changed.notify_all();
    impl_->Wake();
}

void FileFilterClient::ConnectNow() {
    {
        // Heard while connected, it only spares the next attempt its pause.
        std::lock_guard hold(impl_->lock);
        impl_->retryNow = true;
    }
    impl_->changed.notify_all();
}

void FileFilterClient::ForgetVerdicts() { impl_->ForgetVerdicts(); }

bool FileFilterClient::Connected() const { return impl_->connected; }

std::array<std::u16string, 5> FileFilterPaths(const std::u16string& programFolder,
                                              const std::u16string& dataFolder,
                                              const std::u16string& programFile) {
    return {programFolder, dataFolder, programFolder, programFolder, programFile};
}

}  // namespace Velnor::Protection
