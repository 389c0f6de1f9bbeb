#include "velnor/protection/file_filter_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "fsfilter/close_reader.h"
#include "fsfilter/open_reader.h"
#include "platform/driver_daemon.h"
#include "platform/spin_policy.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace Velnor::Protection {

using fsfilter::Record;
using fsfilter::Tag;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kWorkers = 3;
// Scan requests read but not taken yet, per kind. The filter sends few more than the
// workers take; a request beyond this is left to the filter's time-out.
constexpr size_t kMaxWaiting = 256;
// How long an open read from the group waits for its verdict, where the filter does not say.
constexpr std::chrono::milliseconds kScanTimeout{30000};
constexpr std::chrono::milliseconds kTakeOpensWait{2000};

struct CommandResult {
    uint32_t status = 0;
    std::vector<uint8_t> body;
    UniqueFd fd;
};

// A scan request and the descriptor that came with it (none from a filter that hands it
// out only for command 1), or an open read from the group.
struct Job {
    uint64_t messageId = 0;
    fsfilter::ScanMessage message;
    UniqueFd section;
    std::optional<fsfilter::OpenReader::Open> direct;
};

// Someone waiting for a command's result: the result, once delivered, and the eventfd
// that tells of it.
struct Waiter {
    UniqueFd event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::optional<CommandResult> result;  // guarded by the session's lock
};

struct Worker {
    std::thread thread;
    UniqueFd poller;  // what it waits on when idle
    std::atomic<uint32_t> id{0};
    std::mutex lock;  // guards the scan id and the abort flag
    uint64_t currentScan = 0;
    bool abort = false;
};

// One connection to the filter: its two ports, the requests read but not yet taken, and
// the callers waiting for command results.
struct Session {
    UniqueFd scan, abort;
    // The filter's fanotify group, to allow a clean open at once (none from a filter that
    // answers every open itself, and none once the reader has it).
    UniqueFd kernel;
    pid_t daemon = 0;
    // Once the filter leaves its opens to this client (command 4): the group's reader, set
    // once under both locks and kept until the session goes.
    std::unique_ptr<fsfilter::OpenReader> reader;
    std::atomic<fsfilter::OpenReader*> reading{nullptr};
    // The closes' group, which comes with the opens: read and judged by the closes' thread.
    std::unique_ptr<fsfilter::CloseReader> closeReader;
    // Numbers of the filter's said to be free before the reader was made (under `lock`).
    std::vector<int> freedEarly;
    std::chrono::milliseconds scanTimeout = kScanTimeout;
    // Workers serving; the spare reader reads the group while all of them are.
    std::atomic<size_t> busy{0};
    UniqueFd spareWake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // Held (shared) while an open is allowed through `kernel`, and (exclusive) while the
    // session ends: once the filter sees the connection go, no allow of this session comes.
    std::shared_mutex answering;
    // Counts the requests waiting in the queues (a semaphore: each read takes one).
    UniqueFd queued{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)};
    UniqueFd over{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // set once it ends
    std::mutex lock;
    std::deque<Job> opens, closes;  // opens go first
    std::map<uint64_t, Waiter*> awaited;
    bool ended = false;
    bool overflowLogged = false;
    std::atomic<uint64_t> nextCommand{0};
    // Whether a worker that has served looks for the next request without sleeping, and how
    // long (platform/spin_policy.h): the waits of the session between its requests.
    std::mutex spinLock;
    platform::drivers::SpinWait spin;  // under spinLock

    void End() {
        {
            std::unique_lock quiet(answering);
            std::lock_guard hold(lock);
            if (ended) return;
            ended = true;
            // A copy of the group kept here would keep a filter that has gone from letting
            // the opens it held go (the kernel frees them with the group); the opens read and
            // not answered are the filter's to let go once the connection ends.
            kernel.Reset();
            if (reader) reader->Close();
        }
        uint64_t one = 1;
        [[maybe_unused]] ssize_t rc = ::write(over.Get(), &one, sizeof one);
    }
};

thread_local Worker* currentWorker = nullptr;

// `passedOut`: the descriptor that came with the connection's result, if any; `peerPid`:
// the filter's process.
UniqueFd ConnectPort(fsfilter::PortKind kind, const std::array<std::u16string, 5>& paths,
                     UniqueFd* passedOut = nullptr, pid_t* peerPid = nullptr) {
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
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0)
        return {};
    if (peerPid != nullptr) *peerPid = peer.pid;
    // The answer to the connection is awaited for a bounded time.
    timeval limit{5, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Record connect{uint32_t(Tag::Connect), 0, 0,
                   fsfilter::EncodeConnectContext({static_cast<uint32_t>(kind), paths})};
    Record answer;
    int passed = -1;
    if (fsfilter::SendRecord(fd.Get(), connect) != 0 ||
        fsfilter::ReceiveRecord(fd.Get(), &answer, &passed) != 0 ||
        answer.tag != uint32_t(Tag::ConnectResult) || answer.status != 0) {
        if (passed >= 0) ::close(passed);
        return {};
    }
    timeval none{0, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    if (passedOut != nullptr) {
        passedOut->Reset(passed);
    } else if (passed >= 0) {
        ::close(passed);
    }
    return fd;
}

Record CommandRecord(uint64_t id, const fsfilter::Command& command) {
    auto body = fsfilter::EncodeCommand(command);
    return {uint32_t(Tag::Command), 0, id, std::vector<uint8_t>(body.begin(), body.end())};
}

Record ReplyRecord(uint64_t messageId, uint32_t threadId) {
    return {uint32_t(Tag::Reply), 0, messageId,
            {uint8_t(threadId), uint8_t(threadId >> 8), uint8_t(threadId >> 16),
             uint8_t(threadId >> 24)}};
}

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

// The name of the file a descriptor read from a group is open on, read only when the
// decision asks for it (and only while the descriptor is open: within the decision).
FileName NameThrough(int fd) {
    return FileName([fd] { return platform::FromUtf8(fsfilter::OpenReader::NameOf(fd).value_or("")); });
}

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::clamp<int64_t>(left.count() + 1, 0, 60000));
}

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

    void LogVerdictRefused() const {
        Log("[UserScanHandleStartScanMsg]: Failed to close message SendMessageToCreateSection to "
            "the minifilter.");
    }

    // ---- Reading the scan port -------------------------------------------------------------
    //
    // No thread is set aside to read: an idle worker waits on the port itself (one woken at
    // a time), so the worker that reads a request serves it without handing it over; a
    // caller waiting for a command's result reads too. What one thread reads for another
    // goes to the queues (requests) or to its waiter (results).

    // A command's result: to its waiting caller, or dropped with its descriptor.
    void Deliver(Session& session, Record& record, UniqueFd fd) {
        if (record.id == fsfilter::kUnansweredVerdict) {
            if (record.status != 0) LogVerdictRefused();
            return;
        }
        std::lock_guard hold(session.lock);
        if (auto waiter = session.awaited.find(record.id); waiter != session.awaited.end()) {
            waiter->second->result = CommandResult{record.status, std::move(record.body), std::move(fd)};
            Signal(waiter->second->event);
            session.awaited.erase(waiter);
        }
    }

    // A request that cannot be taken is answered at once, without a verdict: the filter lets
    // its open go on unscanned (and scans the file again at its next open) and frees the
    // open's number, where a request left unanswered would hold both until its time-out.
    void AnswerUntaken(Session& session, uint64_t scanId) {
        const fsfilter::Command unknown{uint32_t(fsfilter::CommandCode::ScanResult), scanId, 0,
                                        uint64_t(fsfilter::Verdict::Unknown)};
        if (fsfilter::SendRecord(session.scan.Get(), CommandRecord(fsfilter::kUnansweredVerdict, unknown)) != 0)
            LogVerdictRefused();
    }

    // Puts a request read for someone else in its queue, and tells an idle worker.
    void Queue(Session& session, Job job) {
        const uint64_t scanId = job.message.scanId;
        bool queued = false;
        {
            std::lock_guard hold(session.lock);
            auto& queue = job.message.cleanup != 0 ? session.closes : session.opens;
            if (queue.size() < kMaxWaiting) {
                queue.push_back(std::move(job));
                queued = true;
            } else if (!session.overflowLogged) {
                Log("[UserScanWorker]: too many scan requests wait; further ones go on unscanned");
                session.overflowLogged = true;
            }
        }
        if (queued) return Signal(session.queued);
        // An open read from the group goes on unjudged at once.
        if (job.direct) return session.reading.load()->Judge(*job.direct, {});
        AnswerUntaken(session, scanId);
    }

    // A queued request, opens first.
    std::optional<Job> Dequeue(Session& session) {
        std::optional<Job> job;
        {
            std::lock_guard hold(session.lock);
            auto& queue = session.opens.empty() ? session.closes : session.opens;
            if (queue.empty()) return std::nullopt;
            job = std::move(queue.front());
            queue.pop_front();
        }
        Consume(session.queued);
        return job;
    }

    // Reads the group: what needs no judging is answered at once; the first open to judge
    // comes back in *job (when given), the others are queued for the idle workers.
    void ReadGroup(Session& session, std::optional<Job>* job) {
        fsfilter::OpenReader* reader = session.reading.load();
        if (reader == nullptr) return;
        std::vector<fsfilter::OpenReader::Open> opens;
        if (reader->Drain(&opens) == fsfilter::OpenReader::Drained::NoRoom) {
            // The daemon reads them again once the connection is over; this client comes back
            // after its back-off.
            Log("vfsflt: too few descriptors are left to read the opens; the filter takes them back");
            session.End();
        }
        for (const fsfilter::OpenReader::Open& open : opens) {
            Job read;
            read.direct = open;
            if (job != nullptr && !*job) {
                *job = std::move(read);
            } else {
                Queue(session, std::move(read));
            }
        }
    }

    enum class Read { Record, Nothing, Gone };

    // Reads one record, without waiting: a scan request comes back in *request; anything
    // else goes where it belongs.
    Read ReadOne(Session& session, std::optional<Job>* request) {
        Record record;
        int passed = -1;
        bool lost = false;
        const int rc = fsfilter::ReceiveRecord(session.scan.Get(), &record, &passed, true, &lost);
        UniqueFd fd(passed);
        if (rc == EAGAIN || rc == EINTR) return Read::Nothing;
        if (rc == ENODATA) return Read::Record;
        if (rc != 0) return Read::Gone;
        if (record.tag == uint32_t(Tag::CommandResult)) {
            Deliver(session, record, std::move(fd));
        } else if (record.tag == uint32_t(Tag::Message)) {
            auto message = fsfilter::DecodeScanMessage(record.body);
            if (message && message->kind == 0 && lost) {
                // No descriptor was free for the file: this request cannot be served.
                AnswerUntaken(session, message->scanId);
            } else if (message && (message->kind == 0 || message->kind == 3 || message->kind == 4)) {
                *request = Job{record.id, std::move(*message), std::move(fd), std::nullopt};
            }
        }
        return Read::Record;
    }

    // A request read from the port for the caller. A close scan is served only when no open
    // waits behind it: what came meanwhile is read first, and opens go before it. False when
    // the connection is gone.
    bool ReadRequest(Session& session, std::optional<Job>* job) {
        if (ReadOne(session, job) == Read::Gone) return false;
        if (!*job || job->value().message.cleanup == 0) return true;
        Queue(session, std::move(**job));
        job->reset();
        for (int more = 0; more < 64; ++more) {
            std::optional<Job> next;
            const Read read = ReadOne(session, &next);
            if (read == Read::Gone) return false;
            if (read == Read::Nothing) break;
            if (next) Queue(session, std::move(*next));
        }
        *job = Dequeue(session);
        return true;
    }

    // ---- Commands --------------------------------------------------------------------------

    uint64_t Register(Session& session, Waiter* waiter) {
        const uint64_t id = ++session.nextCommand;
        std::lock_guard hold(session.lock);
        session.awaited[id] = waiter;
        return id;
    }

    // Sends a command and waits for its result (a worker reads the port meanwhile, so that
    // no result waits for a reader); nothing when the connection ended or the time ran out
    // (a late result is then dropped with its descriptor).
    std::optional<CommandResult> Call(Session& session, const fsfilter::Command& command,
                                      std::optional<std::chrono::milliseconds> wait = std::nullopt) {
        Waiter waiter;
        const uint64_t id = Register(session, &waiter);
        const auto forget = [&] {
            std::lock_guard hold(session.lock);
            session.awaited.erase(id);
            return std::move(waiter.result);
        };
        // Without descriptors of its own to wait with, the call cannot wait for its result.
        if (!waiter.event) return forget();
        const bool reads = currentWorker != nullptr;
        UniqueFd poller = reads ? Poller({{session.scan.Get(), true}, {waiter.event.Get(), false},
                                          {session.over.Get(), false}})
                                : Poller({{waiter.event.Get(), false}, {session.over.Get(), false}});
        if (!poller) return forget();
        if (fsfilter::SendRecord(session.scan.Get(), CommandRecord(id, command)) != 0) return forget();
        const auto deadline = Clock::now() + wait.value_or(options.commandTimeout);
        for (;;) {
            {
                std::lock_guard hold(session.lock);
                if (waiter.result || session.ended) break;
            }
            epoll_event events[3];
            const int n = ::epoll_wait(poller.Get(), events, 3, MillisecondsUntil(deadline));
            if (n == 0 && Clock::now() >= deadline) break;
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd != session.scan.Get()) continue;
                std::optional<Job> request;
                if (ReadOne(session, &request) == Read::Gone) {
                    session.End();
                    break;
                }
                if (request) Queue(session, std::move(*request));
            }
        }
        return forget();
    }

    // ---- Workers -----------------------------------------------------------------------------

    // An open read from the group: judged here, answered by the reader. The name is read
    // only where the decision needs it (a rule that may name the file, a setting that reads
    // it, a report), and only while the descriptor is open: within the decision.
    // A clean record is kept before the answer, and the clean mark's look for writers after
    // it confirms the record: one look on the way instead of two.
    void JudgeOpen(Session& session, const fsfilter::OpenReader::Open& open) {
        using AfterAnswer = fsfilter::OpenReader::AfterAnswer;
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
            decision.toConfirm->Confirm(looked == AfterAnswer::NotLooked
                                            ? std::nullopt
                                            : std::optional<bool>(looked == AfterAnswer::Unwritten),
                                        fd);
        };
        session.reading.load()->Judge(open, decide, afterward);
        if (decision.then) decision.then();
    }

    // A file no open of the group asked about (a close scan, an overlay's open). While the
    // group is read here, a file whose open is being judged is not judged twice: this takes
    // that verdict, and opens that come meanwhile wait for this one.
    FileDecision JudgeFile(Session& session, FileScanRequest request) {
        FileDecision decision;
        fsfilter::FileStatus status;
        const auto decide = [&](int) {
            // The reader's look at the file, where it took one, is the decision's.
            if (status.status.stx_mask != 0) request.status = &status;
            if (options.decide) decision = options.decide(request);
            return decision.verdict;
        };
        if (fsfilter::OpenReader* reader = session.reading.load()) {
            decision.verdict = reader->JudgeFile(request.fd, decide, &status);
        } else {
            decide(request.fd);
        }
        return decision;
    }

    // A close read from the closes' group, judged on the closes' thread; nobody waits for
    // its verdict, which the reader keeps (a clean mark, or the infected stamp).
    void JudgeClose(Session& session, const fsfilter::CloseReader::Closed& closed) {
        const int fd = closed.fd.Get();
        FileScanRequest request;
        request.fd = fd;
        request.path = NameThrough(fd);
        request.processId = uint32_t(closed.pid);
        request.cleanup = true;
        const FileDecision decision = JudgeFile(session, request);
        if (decision.then) decision.then();
    }

    // The closes' thread: reads the closes' group at most every kBatchPause (nothing waits on
    // a close), and judges the close scans as they fall due: they yield to the opens the
    // workers read.
    void CloseLoop(Session& session) {
        using fsfilter::CloseReader;
        CloseReader& closes = *session.closeReader;
        fsfilter::OpenReader& opens = *session.reader;
        UniqueFd poller = Poller({{session.over.Get(), false}});
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLONESHOT;
        watch.data.fd = closes.GroupFd();
        ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, closes.GroupFd(), &watch);
        Clock::time_point rearm = Clock::time_point::max();
        for (;;) {
            {
                std::lock_guard hold(session.lock);
                if (session.ended) return;
            }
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
            while (std::optional<CloseReader::Closed> closed =
                       closes.Next(Clock::now(), opens.LastReadAt())) {
                JudgeClose(session, *closed);
                std::lock_guard hold(session.lock);
                if (session.ended) return;
            }
        }
    }

    void Serve(Session& session, Worker& worker, Job& job) {
        {
            std::lock_guard hold(worker.lock);
            worker.abort = false;
            worker.currentScan = job.message.scanId;
        }
        if (job.direct) return JudgeOpen(session, *job.direct);
        UniqueFd section = std::move(job.section);
        // A request that brought its descriptor is judged at once, and its verdict is the
        // reply: one record less for the filter to wake for on every open.
        const bool judgedAtOnce = job.message.kind == 0 && section;
        if (!judgedAtOnce &&
            fsfilter::SendRecord(session.scan.Get(), ReplyRecord(job.messageId, worker.id)) != 0) {
            Log("[UserScanWorker]: Failed to reply thread handle to the minifilter");
            return;
        }
        if (job.message.kind != 0) return;
        if (!section) {
            // A filter that hands the descriptor out only when asked.
            auto result = Call(session, {uint32_t(fsfilter::CommandCode::CreateSection),
                                         job.message.scanId, worker.id, 0});
            if (result && result->status == 0) section = std::move(result->fd);
            // Handed out but not received (no descriptor was free): the scan is ended
            // without a verdict, as after every command 1 that succeeded.
            if (result && result->status == 0 && !section) return AnswerUntaken(session, job.message.scanId);
        }
        if (!section) {
            // The filter gave the scan up, or went away: no verdict is sent.
            Log("[UserScanHandleStartScanMsg]: Failed to send message SendMessageToCreateSection "
                "to the minifilter.");
            return;
        }
        FileScanRequest request;
        request.fd = section.Get();
        request.path = job.message.name;
        request.processId = uint32_t(job.message.processId);
        request.cleanup = job.message.cleanup != 0;
        const FileDecision decision = JudgeFile(session, request);
        const bool allowed = decision.verdict == fsfilter::Verdict::Clean && job.message.answerHandle != 0 &&
                             AllowAtOnce(session, job.message.answerHandle - 1);
        // The verdict frees the open at once; the filter answers it only to refuse it, and an
        // open allowed here not again.
        const fsfilter::Command result{uint32_t(fsfilter::CommandCode::ScanResult), job.message.scanId,
                                       worker.id, uint64_t(decision.verdict),
                                       allowed ? fsfilter::kOpenAllowedByClient : 0u};
        if (fsfilter::SendRecord(session.scan.Get(),
                                 CommandRecord(fsfilter::kUnansweredVerdict, result)) != 0) {
            LogVerdictRefused();
        }
        // Closed once the opener and the filter have what they wait for.
        section.Reset();
        if (decision.then) decision.then();
    }

    // The opener goes on without waiting for the filter to wake; the filter still takes
    // the verdict (for its marks), and answers the open only when it was not allowed here.
    static bool AllowAtOnce(Session& session, uint32_t number) {
        std::shared_lock quiet(session.answering);
        if (!session.kernel) return false;
        const fanotify_response allow{int32_t(number), FAN_ALLOW};
        return ::write(session.kernel.Get(), &allow, sizeof allow) == ssize_t(sizeof allow);
    }

    // The next request, looked for without sleeping for a little while after a request
    // was served in a run of them; nothing when none came (or another thread of the
    // process looks already). Once the client reads the opens, a look reads the group
    // alone: what the port still brings (a command's result, a close scan the filter had
    // queued) is rare and wakes an idle worker, and a read of it in every round of the
    // look would be a system call between the open and its reader.
    std::optional<Job> PollForRequest(Session& session) {
        std::optional<Job> job;
        platform::drivers::SpinKnobs::Clock::time_point until;
        {
            std::lock_guard hold(session.spinLock);
            until = session.spin.LookEnd();
        }
        session.spin.Policy().LookUntil(until, [&] {
            const bool opens = session.reading.load() != nullptr;
            if (!opens && !ReadRequest(session, &job)) {
                session.End();
                return true;
            }
            if (!job) job = Dequeue(session);
            if (!job && opens) ReadGroup(session, &job);
            return job.has_value();
        });
        return job;
    }
    static void SpinMark(Session& session, bool came) {
        std::lock_guard hold(session.spinLock);
        if (came) session.spin.Came();
        else session.spin.Idle();
    }

    // A worker starts or stops serving; the spare reader hears when all of them serve and
    // when one is free again.
    static void Busy(Session& session, bool serving) {
        const size_t before = serving ? session.busy.fetch_add(1) : session.busy.fetch_sub(1);
        const bool allNow = serving && before + 1 == kWorkers;
        const bool allBefore = !serving && before == kWorkers;
        if ((allNow || allBefore) && session.reading.load() != nullptr) Signal(session.spareWake);
    }

    void WorkerLoop(Session& session, Worker& worker) {
        worker.id = uint32_t(::gettid());
        currentWorker = &worker;
        const UniqueFd& poller = worker.poller;
        bool served = false;
        for (;;) {
            std::optional<Job> job = Dequeue(session);
            if (!job && served) job = PollForRequest(session);
            while (!job) {
                {
                    std::lock_guard hold(session.lock);
                    if (session.ended) return;
                }
                epoll_event events[3];
                const int n = ::epoll_wait(poller.Get(), events, 3, -1);
                for (int i = 0; i < n && !job; ++i) {
                    const int fd = events[i].data.fd;
                    if (fd == session.scan.Get()) {
                        if (!ReadRequest(session, &job)) session.End();
                    } else if (fd == session.queued.Get()) {
                        // Woken for a request another took already: its count goes too.
                        job = Dequeue(session);
                        if (!job) Consume(session.queued);
                    } else if (fsfilter::OpenReader* reader = session.reading.load();
                               reader != nullptr && fd == reader->GroupFd()) {
                        ReadGroup(session, &job);
                    }
                }
            }
            SpinMark(session, true);
            Busy(session, true);
            Serve(session, worker, *job);
            Busy(session, false);
            SpinMark(session, false);
            served = true;
        }
    }

    // The spare reader: while every worker serves (the decision may wait for the service's
    // own opens, of the engine or a database, and a worker takes the next queued open
    // before it reads the port), it reads the group, answers what needs no judging and
    // queues the rest, and reads the port (command results, requests); and it lets go the
    // opens whose judgement ran past the time-out.
    void SpareLoop(Session& session) {
        UniqueFd poller = Poller({{session.spareWake.Get(), false}, {session.over.Get(), false}});
        bool armed = false;
        for (;;) {
            {
                std::lock_guard hold(session.lock);
                if (session.ended) return;
            }
            fsfilter::OpenReader* reader = session.reading.load();
            int timeout = -1;
            // A judgement begun while this sleeps is due no earlier than one time-out away.
            if (reader != nullptr)
                timeout = MillisecondsUntil(std::min(reader->NextDue(), Clock::now() + session.scanTimeout));
            epoll_event events[3];
            const int n = ::epoll_wait(poller.Get(), events, 3, timeout);
            bool opens = false, port = false;
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == session.spareWake.Get()) Consume(session.spareWake);
                if (reader != nullptr && events[i].data.fd == reader->GroupFd()) opens = true;
                if (events[i].data.fd == session.scan.Get()) port = true;
            }
            if (reader == nullptr) continue;
            reader->Expire(Clock::now());
            if (const bool allBusy = session.busy.load() >= kWorkers; allBusy != armed) {
                std::lock_guard hold(session.lock);
                if (session.ended) return;
                for (int fd : {reader->GroupFd(), session.scan.Get()}) {
                    if (allBusy) {
                        AddToPoller(poller, fd, false);
                    } else {
                        ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, fd, nullptr);
                    }
                }
                armed = allBusy;
            }
            if (!armed) continue;
            if (opens) ReadGroup(session, nullptr);
            for (Read read = port ? Read::Record : Read::Nothing; read == Read::Record;) {
                std::optional<Job> request;
                read = ReadOne(session, &request);
                if (read == Read::Gone) session.End();
                if (request) Queue(session, std::move(*request));
            }
        }
    }

    // Command 4: from now on the workers read the group themselves. A filter that refuses
    // keeps sending requests; one whose answer did not come may have stopped reading, so the
    // connection ends (the filter then lets the opens go and reads them again).
    void TakeOpens(Session& session) {
        if (!session.kernel) return;
        // Its answer is awaited a while whatever the setting: without it the connection ends.
        auto result = Call(session, {uint32_t(fsfilter::CommandCode::ReadOpens), 0, 0, 0},
                           std::max(options.commandTimeout, kTakeOpensWait));
        if (!result) {
            Log("vfsflt: the filter did not answer whether the client reads the opens; reconnecting");
            return session.End();
        }
        if (result->status != 0) return Log("vfsflt: the filter reads the opens itself");
        fsfilter::OpenReaderOptions readerOptions;
        readerOptions.passed = {::getpid(), session.daemon};
        readerOptions.maxHeldOpens = options.maxHeldOpens;
        // The clean marks' leases are this process's descriptors, as the filter's were its own.
        if (rlimit descriptors{}; ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0)
            readerOptions.maxLeases = fsfilter::LeaseShare(size_t(descriptors.rlim_cur), readerOptions.maxMarks);
        readerOptions.log = [this](const std::string& line) { Log("vfsflt: " + line); };
        // The filter's opens that still wait: none of the reader's under their numbers is
        // answered before the filter says each is free.
        if (auto handOver = fsfilter::DecodeHandOver(result->body)) {
            readerOptions.scanTimeout = std::chrono::milliseconds(handOver->scanTimeoutMs);
            readerOptions.daemonNumbers = std::move(handOver->numbers);
        }
        // The closes' group comes with the result: without it (no descriptor was free to
        // receive it) nobody would read the closes.
        if (!result->fd) {
            Log("vfsflt: the closes' group did not come with the opens; reconnecting");
            return session.End();
        }
        fsfilter::CloseReaderOptions closeOptions;
        closeOptions.passed = readerOptions.passed;
        for (size_t i = 0; i < options.paths.size(); ++i)
            closeOptions.paths[i] = platform::ToUtf8(options.paths[i]);
        closeOptions.log = readerOptions.log;
        auto closes =
            std::make_unique<fsfilter::CloseReader>(std::move(result->fd), std::move(closeOptions));
        std::string error;
        UniqueFd copy(::fcntl(session.kernel.Get(), F_DUPFD_CLOEXEC, 0));
        std::unique_ptr<fsfilter::OpenReader> reader =
            fsfilter::OpenReader::Create(std::move(copy), readerOptions, &error);
        if (!reader) {
            Log("vfsflt: the client cannot read the opens (" + error + "); reconnecting");
            return session.End();
        }
        {
            // No allow goes through the old copy from now on: a number of the filter's could
            // be one of the reader's opens'.
            std::unique_lock quiet(session.answering);
            std::lock_guard hold(session.lock);
            if (session.ended) return;
            session.kernel.Reset();
            session.scanTimeout = readerOptions.scanTimeout;
            // Nothing is read yet: a number freed already only leaves the list.
            std::vector<fsfilter::OpenReader::Open> none;
            for (int number : session.freedEarly) reader->NumberFree(number, &none);
            session.freedEarly.clear();
            session.reader = std::move(reader);
            session.reading = session.reader.get();
            session.closeReader = std::move(closes);
            for (Worker& worker : workers) AddToPoller(worker.poller, session.reader->GroupFd(), true);
        }
        Signal(session.spareWake);
    }

    // The filter answered its open under `number`: the reader's own open under it, if one
    // came meanwhile, is looked at now.
    void NumberFree(Session& session, int number) {
        fsfilter::OpenReader* reader = nullptr;
        {
            std::lock_guard hold(session.lock);
            reader = session.reading.load();
            if (reader == nullptr) return session.freedEarly.push_back(number);
        }
        std::vector<fsfilter::OpenReader::Open> opens;
        reader->NumberFree(number, &opens);
        for (const fsfilter::OpenReader::Open& open : opens) {
            Job job;
            job.direct = open;
            Queue(session, std::move(job));
        }
    }

    void AbortLoop(Session& session) {
        const uint32_t ownId = uint32_t(::gettid());
        for (;;) {
            Record record;
            int passed = -1;
            int rc = fsfilter::ReceiveRecord(session.abort.Get(), &record, &passed);
            if (passed >= 0) ::close(passed);
            if (rc == ENODATA) continue;
            if (rc != 0) break;
            auto message = fsfilter::DecodeAbortMessage(record.body);
            if (record.tag != uint32_t(Tag::Message) || !message) continue;
            if (message->kind == uint32_t(fsfilter::MessageKind::AbortScan)) {
                Worker* found = nullptr;
                for (Worker& worker : workers) {
                    if (worker.id == message->workerId) found = &worker;
                }
                if (found == nullptr) {
                    Log("[UserScanListenAbortProc]: Error! UserScanGetThreadContextById failed.");
                    continue;
                }
                std::lock_guard hold(found->lock);
                if (found->currentScan == message->scanId) found->abort = true;
            } else if (message->kind == uint32_t(fsfilter::MessageKind::NumberFree)) {
                NumberFree(session, int(message->scanId));
            } else if (message->kind == uint32_t(fsfilter::MessageKind::Unloading)) {
                Log("The filter is unloading, exit!");
                fsfilter::SendRecord(session.abort.Get(), ReplyRecord(record.id, ownId));
                break;
            }
        }
        // The abort port is gone or the filter unloads: this connection ends.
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
            current = shared;
        }
        for (Worker& worker : workers) {
            worker.poller = Poller({{session.scan.Get(), true}, {session.queued.Get(), true},
                                    {session.over.Get(), false}});
            worker.thread = std::thread([this, &session, &worker] { WorkerLoop(session, worker); });
        }
        std::thread listener([this, &session] { AbortLoop(session); });
        std::thread spare([this, &session] { SpareLoop(session); });
        TakeOpens(session);
        std::thread closer;
        if (session.closeReader) closer = std::thread([this, &session] { CloseLoop(session); });
        // Connected once the hand-over of the opens is settled: until then nobody reads the
        // opens, and a hand-over that fails ends the connection at once.
        bool told = false;
        {
            std::lock_guard hold(session.lock);
            told = !session.ended;
        }
        if (told) {
            connected = true;
            Changed(true);
        }
        // Until the connection ends, or a stop or reconnect is asked for.
        pollfd fds[2] = {{wake.Get(), POLLIN, 0}, {session.over.Get(), POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        Consume(wake);
        if (told) {
            connected = false;
            Changed(false);
        }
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
        if (closer.joinable()) closer.join();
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
            session->scan = ConnectPort(fsfilter::PortKind::Scan, options.paths, &session->kernel, &session->daemon);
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
            if (changed.wait_for(hold, backoff,
                                 [&] { return stopping || reconnect || retryNow; })) {
                if (stopping) return;
                // A reconnect asked for, or the filter is back: at once.
                if (retryNow) backoff = options.minBackoff;
                continue;
            }
            backoff = std::min(backoff * 2, options.maxBackoff);
        }
    }

    bool ForgetVerdicts() {
        std::shared_ptr<Session> session;
        {
            std::lock_guard hold(lock);
            session = current;
        }
        // Not connected: the next connection starts with nothing remembered anyway.
        if (!session) return true;
        if (fsfilter::OpenReader* reader = session->reading.load()) reader->ForgetVerdicts();
        auto result = Call(*session, {uint32_t(fsfilter::CommandCode::ForgetVerdicts), 0, 0, 0});
        return result && result->status == 0;
    }
};

FileFilterClient::FileFilterClient(FileFilterClientOptions options)
    : impl_(std::make_shared<Impl>()) {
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

bool FileFilterClient::ForgetVerdicts() {
    if (impl_->ForgetVerdicts()) return true;
    // The filter did not take it: a new connection makes it forget (and lets the opens
    // that wait go on).
    impl_->Log("vfsflt: the filter did not take the new signature set; reconnecting");
    Reconnect();
    return false;
}

bool FileFilterClient::Connected() const { return impl_->connected; }

std::array<std::u16string, 5> FileFilterPaths(const std::u16string& programFolder,
                                              const std::u16string& dataFolder,
                                              const std::u16string& programFile) {
    return {programFolder, dataFolder, programFolder, programFolder, programFile};
}

}  // namespace Velnor::Protection
