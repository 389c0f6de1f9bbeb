// What the file filter's client shares between its files: the client's state (its
// connection to the filter, the session of that connection, its workers) and the small
// helpers of its threads. The connection and the hand-over of the groups are in
// file_filter_client.cpp, the reading and judging of the opens by the workers in
// open_workers.cpp.
#pragma once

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
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "fair_queue.h"
#include "fsreader/close_reader.h"
#include "fsreader/open_reader.h"
#include "platform/driver_daemon.h"
#include "platform/spin_policy.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/realtime/file_filter_client.h"

namespace Velnor::Realtime {

using fsprotocol::Group;
using fsprotocol::Record;
using fsprotocol::Tag;
using fsreader::OpenReader;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace filter_client {

// The workers, and the most of them one user's opens take at once: a user's flood of opens,
// or of slow files, waits for its own turns, and two workers stay free to read the group and
// judge everyone else's (with one alone, a flood's threads that kept it from a processor
// left every other open unread for a tenth of a second).
constexpr size_t kWorkers = 4;
constexpr size_t kUserShare = 2;
// A judgement holds its worker no longer than this while every worker judges, nor past its
// deadline (the scan time-out from its start, when its engine scan is stopped) and
// kStopGrace: its thread then finishes it alone, counted in its user's share still, and a new
// thread takes its place. So no set of users' slow files holds every worker: each user's
// slow judgements are at most its share, and the workers stay free for everyone's next open.
// An ordinary judgement takes milliseconds; the engine stops a scan within tens of them.
constexpr std::chrono::milliseconds kHeldAfter{100};
constexpr std::chrono::milliseconds kStopGrace{250};
// Threads finishing judgements alone at most (two for each of sixteen users feeding slow
// files): past them a worker held past its deadline stops waiting for the engine instead.
constexpr size_t kMaxHandedOff = 32;
// Reports that wait for the reports' thread at most; past them a worker runs its own.
constexpr size_t kMaxReports = 64;
constexpr std::chrono::milliseconds kTakeOpensWait{2000};
// How often the spare reader looks, while as many opens are held as may, whether a thread of
// the service's own waits in the kernel for an open of its own.
constexpr std::chrono::milliseconds kOwnOpenLook{10};
// The nice value of the threads that every open of the machine waits for: the workers, the
// spare reader and the overlays' reader. The kernel wakes every opener waiting in a group at
// each answer it is given (the waiters share one queue), so a user with hundreds of opens
// waiting has hundreds of its threads made runnable per answer; at the ordinary priority
// they took the processors from the threads that answer, and another user's open waited
// for a processor rather than for a judgement.
constexpr int kOpensNice = -10;

inline void Signal(const UniqueFd& event) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(event.Get(), &one, sizeof one);
}

inline bool Consume(const UniqueFd& event) {
    uint64_t count;
    return ::read(event.Get(), &count, sizeof count) == ssize_t(sizeof count);
}

// Watches `fd` too; an `exclusive` one wakes one waiter at a time.
inline void AddToPoller(const UniqueFd& poller, int fd, bool exclusive) {
    epoll_event event{};
    event.events = EPOLLIN | (exclusive ? uint32_t(EPOLLEXCLUSIVE) : 0u);
    event.data.fd = fd;
    ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, fd, &event);
}

// An epoll instance over the given descriptors.
inline UniqueFd Poller(std::initializer_list<std::pair<int, bool>> watched) {
    UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    for (const auto& [fd, exclusive] : watched) AddToPoller(poller, fd, exclusive);
    return poller;
}

inline int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::clamp<int64_t>(left.count() + 1, 0, 60000));
}

// The name of the file a descriptor read from a group is open on, read only when the
// decision asks for it (and only while the descriptor is open: within the decision).
inline Judging::FileName NameThrough(int fd) {
    return Judging::FileName(
        [fd] { return platform::FromUtf8(OpenReader::NameOf(fd).value_or("")); });
}

inline OpenAnswer AnswerOf(OpenReader::Answered answered) {
    switch (answered) {
        case OpenReader::Answered::Allowed: return OpenAnswer::Allowed;
        case OpenReader::Answered::Refused: return OpenAnswer::Refused;
        default: return OpenAnswer::WentOn;
    }
}

inline Record CommandRecord(uint64_t id, const fsprotocol::Command& command) {
    auto body = fsprotocol::EncodeCommand(command);
    return {uint32_t(Tag::Command), 0, id, std::vector<uint8_t>(body.begin(), body.end())};
}

// `peerPid`: the filter's process.
inline UniqueFd ConnectPort(fsprotocol::PortKind kind, const std::array<std::u16string, 5>& paths,
                            pid_t* peerPid = nullptr) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = fsprotocol::PortPath(kind);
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
    Record connect{uint32_t(Tag::Connect), 0, 0,
                   fsprotocol::EncodeConnectContext({static_cast<uint32_t>(kind), paths})};
    Record answer;
    if (fsprotocol::SendRecord(fd.Get(), connect) != 0 ||
        fsprotocol::ReceiveRecord(fd.Get(), &answer, nullptr) != 0 ||
        answer.tag != uint32_t(Tag::ConnectResult) || answer.status != 0)
        return {};
    timeval none{0, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    return fd;
}

// An open read from a group, to judge in its user's turn.
struct Job {
    OpenReader::Open open;
};

// The judgement a worker's thread is in, as the spare thread sees it (under Session::lock).
struct Serving {
    bool busy = false;
    Clock::time_point since, deadline;
    std::stop_source stop;  // the judgement's: its wait for the engine ends when asked
};

// One of the workers' places, and the thread that holds it.
struct Worker {
    std::thread thread;
    UniqueFd poller;  // what it waits on when idle
    // Under Session::lock: the place's thread, numbered (a thread handed off finds a later
    // number, and ends once its judgement does), and what it judges.
    uint64_t generation = 0;
    Serving serving;
};

// A thread that left its worker's place to finish a slow judgement alone.
struct HandedOff {
    std::thread thread;
    bool done = false;  // its judgement ended: it may be joined (under Session::lock)
};

// One connection to the filter: its two ports, the groups' readers, and the opens read but
// not taken yet.
struct Session {
    UniqueFd scan, abort;
    pid_t daemon = 0;
    std::unique_ptr<OpenReader> reader;
    std::unique_ptr<fsreader::CloseReader> closeReader;
    std::chrono::milliseconds scanTimeout{30000};
    // Workers serving (changed under lock); the spare reader reads the group while all of
    // them are.
    std::atomic<size_t> busy{0};
    std::vector<HandedOff> handedOff;  // under lock
    // Asked when the session ends: every judgement's wait for the engine ends.
    std::stop_source ending;
    UniqueFd spareWake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // Tells an idle worker that a job may be taken (a semaphore: each wake takes one).
    UniqueFd queued{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)};
    UniqueFd over{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};     // set once it ends
    UniqueFd resumed{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // reading goes on after a Full
    std::mutex lock;
    FairQueue<Job> jobs{kUserShare};
    bool ended = false;
    bool paused = false;  // the groups are not read: as many opens wait as may
    std::vector<const UniqueFd*> groupPollers;  // the workers' (under lock)
    // Whether a worker that has served looks for the next open without sleeping, and how
    // long (platform/spin_policy.h).
    std::mutex spinLock;
    platform::drivers::SpinWait spin;  // under spinLock
    // What the decisions on opens leave for after the answer (recording a detection:
    // database work that waits on the disk) runs on a thread of its own: a worker held by it
    // would hold the opens of every other user that this worker is for.
    std::mutex reportLock;
    std::condition_variable reportCame;
    std::deque<std::function<void()>> reports;
    bool reportsClosed = false;  // none come any more: what is left is run, then the thread ends

    // Runs `report` on the reports' thread, or here when too many wait already (each holds
    // the file it is about open).
    void Report(std::function<void()> report) {
        {
            std::lock_guard hold(reportLock);
            if (!reportsClosed && reports.size() < kMaxReports) {
                reports.push_back(std::move(report));
                reportCame.notify_one();
                return;
            }
        }
        report();
    }
    void ReportLoop() {
        std::unique_lock hold(reportLock);
        for (;;) {
            reportCame.wait(hold, [&] { return reportsClosed || !reports.empty(); });
            if (reports.empty()) return;
            std::function<void()> report = std::move(reports.front());
            reports.pop_front();
            hold.unlock();
            report();
            hold.lock();
        }
    }
    void CloseReports() {
        std::lock_guard hold(reportLock);
        reportsClosed = true;
        reportCame.notify_all();
    }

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
        ending.request_stop();
        Signal(over);
    }
};

}  // namespace filter_client

using namespace filter_client;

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
    std::atomic_flag priorityRefusalSaid = ATOMIC_FLAG_INIT;

    void Log(std::string_view line) const {
        if (options.log) options.log(line);
    }
    void Changed(bool now) const {
        if (options.connectionChanged) options.connectionChanged(now);
    }

    void Wake() { Signal(wake); }

    // Raises the calling thread's priority to kOpensNice; a refusal (no CAP_SYS_NICE) is said
    // once and the thread goes on at its priority.
    void RaiseOpensPriority() {
        if (::setpriority(PRIO_PROCESS, ::gettid(), kOpensNice) == 0 || priorityRefusalSaid.test_and_set()) return;
        Log(std::string("vfsflt: the threads that answer the opens keep the ordinary priority: ") + std::strerror(errno));
    }

    // ---- Reading the opens -------------------------------------------------------------------

    // The opens read for judging join the queue; *job (when given and empty) takes the next
    // one this thread may judge.
    void Queue(Session& session, std::vector<OpenReader::Open>& opens, std::optional<Job>* job);

    // As many opens wait as may: nobody reads the groups until the reader has room again.
    void Pause(Session& session);

    void Resume(Session& session);

    // Reads a group: what needs no judging is answered at once; the opens to judge join the
    // queue, and *job (when given) takes the next one this thread may judge.
    void ReadGroup(Session& session, Group group, std::optional<Job>* job);

    std::optional<Job> Dequeue(Session& session);

    // ---- Judging -------------------------------------------------------------------------------

    // An open read from a group, down its path: its judgement taken from the reader (unless
    // another turn took it), the decision asked here on its descriptor within `bounds`, the
    // verdict handed to the reader, which answers and keeps it, then the report. The name is
    // read only where the decision needs it (a rule that may name the file, a setting that
    // reads it, a report), and only while the descriptor is open: within the decision. A
    // clean record is kept before the answer, and the clean mark's look for writers after it
    // confirms the record: one look on the way instead of two.
    void JudgeOpen(Session& session, const Job& job, const Judging::ScanBounds& bounds);

    // A close read from the closes' group, judged on the closes' thread; nobody waits for
    // its verdict, which the reader keeps (a clean mark, or the infected stamp). A file
    // whose open is being judged is not judged twice: the reader waits for that verdict
    // instead, and opens that come meanwhile wait for this one.
    void JudgeClose(Session& session, const fsreader::CloseReader::Closed& closed);

    // The closes' thread: reads the closes' group at most every kBatchPause (nothing waits on
    // a close), and judges the close scans as they fall due: they yield to the opens the
    // workers read.
    void CloseLoop(Session& session);

    // The overlays' thread: reads the overlays' group alone (making an event's descriptor
    // opens the file beneath, which the workers answer at once as this client's own open)
    // and queues what needs judging for the workers.
    void OverlayLoop(Session& session);

    // The next open to judge, looked for without sleeping for a little while after one was
    // judged in a run of them; nothing when none came (or another thread of the process
    // looks already).
    std::optional<Job> PollForJob(Session& session);
    static void SpinMark(Session& session, bool came);

    // A worker's judgement begins: its deadline, and the stop of its wait for the engine;
    // the spare reader hears when all of them judge.
    static Judging::ScanBounds Began(Session& session, Worker& worker, const std::stop_source& stop);
    // It ended: true while the thread still holds its place (false: it was handed off, and
    // ends now); the spare reader hears when a worker is free again.
    static bool Ended(Session& session, Worker& worker, uint64_t generation);

    // Judges the job on the place's thread; false once that thread lost its place.
    bool Serve(Session& session, Worker& worker, uint64_t generation, const Job& job);

    void WorkerLoop(Session& session, Worker& worker, uint64_t generation);

    // The workers held past their bounds (kHeldAfter while all of them judge, their
    // deadline and kStopGrace) are handed off, a new thread taking each place (or, past
    // kMaxHandedOff, their waits for the engine stopped); the handed-off threads whose
    // judgements ended are joined. When to look again (max: nothing to look for).
    Clock::time_point HandOff(Session& session);

    // The spare reader: while every worker judges (the decision may wait for the service's
    // own opens, of the engine or a database, and a worker takes the next queued open
    // before it reads the group), it reads the group, answers what needs no judging and
    // queues the rest; it lets go the opens that waited the scan time-out, hands off the
    // workers held past their bounds (HandOff), and starts the reading again once the reader
    // has room. While as many opens are held as may, it reads on only to reach an open of the
    // service's own that waits in the kernel.
    void SpareLoop(Session& session);

    // ---- The filter's ports --------------------------------------------------------------------

    // Command 4: the groups come with its result. The filter takes them back when the
    // connection ends; one that refuses, or whose answer does not come (it may have stopped
    // reading), is connected to again later.
    bool TakeGroups(Session& session);

    // The abort port: the filter's unloading (this connection ends) and its probes (answered
    // at once: the filter takes the opens back from a client that answers none for the scan
    // time-out). The scan port only ever closes.
    void AbortLoop(Session& session);

    // ---- Connections ---------------------------------------------------------------------------

    void RunSession(const std::shared_ptr<Session>& shared);

    void Run();

    void ForgetVerdicts();
};

}  // namespace Velnor::Realtime
