#include "velnor/protection/file_filter_client.h"

#include <poll.h>
#include <sys/eventfd.h>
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
#include <set>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace Velnor::Protection {

using fsfilter::Record;
using fsfilter::Tag;
using platform::UniqueFd;

namespace {

constexpr size_t kWorkers = 3;
// Scan requests no worker has taken yet, per kind. The filter sends few more than the
// workers take; a request beyond this is left unanswered and the filter's time-out lets
// its open go.
constexpr size_t kMaxWaiting = 256;

struct CommandResult {
    uint32_t status = 0;
    std::vector<uint8_t> body;
    UniqueFd fd;
};

// A scan request a worker serves: the reader may already have answered it and asked for
// the descriptor on the worker's behalf (sectionCommand).
struct Job {
    uint64_t messageId = 0;
    fsfilter::ScanMessage message;
    uint64_t sectionCommand = 0;  // the command that asks for the descriptor, once sent
    bool taken = false;           // answered with the worker's id
    std::chrono::steady_clock::time_point deadline;  // for the descriptor
};

struct Worker {
    std::thread thread;
    std::atomic<uint32_t> id{0};
    std::mutex lock;  // guards the scan id and the abort flag
    uint64_t currentScan = 0;
    bool abort = false;
    // Guarded by the session's lock.
    std::condition_variable wake;
    bool idle = false;
    std::optional<Job> job;
};

// One connection to the filter: its two ports, the requests waiting for a worker and the
// command results waiting for their callers.
struct Session {
    UniqueFd scan, abort;
    std::mutex lock;
    std::deque<Job> opens, closes;  // not taken by a worker yet; opens go first
    // Commands whose callers wait, and the condition each waits on; a result for any other
    // command (its caller gave up) is dropped with its descriptor.
    std::map<uint64_t, std::condition_variable*> awaited;
    std::map<uint64_t, CommandResult> results;
    std::set<uint64_t> unwatched;  // sent without waiting: a failure is only logged
    bool ended = false;
    bool overflowLogged = false;
    std::condition_variable endedChanged;
    std::atomic<uint64_t> nextCommand{0};
};

UniqueFd ConnectPort(fsfilter::PortKind kind, const std::array<std::u16string, 5>& paths) {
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

}  // namespace

struct FileFilterClient::Impl {
    FileFilterClientOptions options;
    std::thread runner;
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    bool reconnect = false;
    std::shared_ptr<Session> current;  // guarded by lock; set while connected
    std::atomic<bool> connected{false};
    std::array<Worker, kWorkers> workers;

    void Log(std::string_view line) const {
        if (options.log) options.log(line);
    }

    void Wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t rc = ::write(wake.Get(), &one, sizeof one);
    }

    // ---- Commands --------------------------------------------------------------------------

    // Waits until `deadline` for the result of a command registered with `signal`; nothing
    // when the connection ended or the time ran out (a late result is then dropped).
    std::optional<CommandResult> Await(Session& session, uint64_t id, std::condition_variable& signal,
                                       std::chrono::steady_clock::time_point deadline) {
        std::unique_lock hold(session.lock);
        signal.wait_until(hold, deadline,
                          [&] { return session.ended || session.results.count(id) != 0; });
        session.awaited.erase(id);
        auto found = session.results.find(id);
        if (found == session.results.end()) return std::nullopt;
        CommandResult result = std::move(found->second);
        session.results.erase(found);
        return result;
    }

    uint64_t Register(Session& session, std::condition_variable* signal) {
        const uint64_t id = ++session.nextCommand;
        std::lock_guard hold(session.lock);
        if (signal != nullptr) {
            session.awaited[id] = signal;
        } else {
            session.unwatched.insert(id);
        }
        return id;
    }

    std::optional<CommandResult> Call(Session& session, const fsfilter::Command& command,
                                      std::condition_variable& signal) {
        const uint64_t id = Register(session, &signal);
        if (fsfilter::SendRecord(session.scan.Get(), CommandRecord(id, command)) != 0) {
            std::lock_guard hold(session.lock);
            session.awaited.erase(id);
            return std::nullopt;
        }
        return Await(session, id, signal, std::chrono::steady_clock::now() + options.commandTimeout);
    }

    // ---- Workers -----------------------------------------------------------------------------

    // The worker takes the request: its scan id and a cleared abort flag, then the reply
    // with its worker id, then (for a scan) the command that asks for the descriptor.
    // False when the filter cannot be answered.
    bool Take(Session& session, Worker& worker, Job& job) {
        {
            std::lock_guard hold(worker.lock);
            worker.abort = false;
            worker.currentScan = job.message.scanId;
        }
        if (fsfilter::SendRecord(session.scan.Get(), ReplyRecord(job.messageId, worker.id)) != 0) {
            Log("[UserScanWorker]: Failed to reply thread handle to the minifilter");
            return false;
        }
        if (job.message.kind != 0) return true;
        const fsfilter::Command section{uint32_t(fsfilter::CommandCode::CreateSection),
                                        job.message.scanId, worker.id, 0};
        if (fsfilter::SendRecord(session.scan.Get(), CommandRecord(job.sectionCommand, section)) != 0) {
            std::lock_guard hold(session.lock);
            session.awaited.erase(job.sectionCommand);
            job.sectionCommand = 0;
        }
        return true;
    }

    void Serve(Session& session, Worker& worker, const Job& job) {
        std::optional<CommandResult> section;
        if (job.sectionCommand != 0) section = Await(session, job.sectionCommand, worker.wake, job.deadline);
        if (!section || section->status != 0 || !section->fd) {
            // The filter gave the scan up, or went away: no verdict is sent.
            Log("[UserScanHandleStartScanMsg]: Failed to send message SendMessageToCreateSection "
                "to the minifilter.");
            return;
        }
        FileScanRequest request;
        request.fd = section->fd.Get();
        request.path = job.message.name;
        request.processId = uint32_t(job.message.processId);
        request.cleanup = job.message.cleanup != 0;
        FileDecision decision;
        if (options.decide) decision = options.decide(request);
        section->fd.Reset();
        // The verdict frees the open at once; its result is only looked at to log a refusal.
        const uint64_t id = Register(session, nullptr);
        const fsfilter::Command result{uint32_t(fsfilter::CommandCode::ScanResult),
                                       job.message.scanId, worker.id, uint64_t(decision.verdict)};
        if (fsfilter::SendRecord(session.scan.Get(), CommandRecord(id, result)) != 0) {
            {
                std::lock_guard hold(session.lock);
                session.unwatched.erase(id);
            }
            LogVerdictRefused();
        }
        if (decision.then) decision.then();
    }

    void LogVerdictRefused() const {
        Log("[UserScanHandleStartScanMsg]: Failed to close message SendMessageToCreateSection to "
            "the minifilter.");
    }

    void WorkerLoop(Session& session, Worker& worker) {
        worker.id = uint32_t(::gettid());
        for (;;) {
            Job job;
            {
                std::unique_lock hold(session.lock);
                worker.idle = !worker.job;
                // A request the reader took for this worker is served once its descriptor
                // came (or its command ran out of time); otherwise the next that waits.
                const auto ready = [&] {
                    if (session.ended || !session.opens.empty() || !session.closes.empty()) return true;
                    return worker.job && (worker.job->sectionCommand == 0 ||
                                          session.results.count(worker.job->sectionCommand) != 0);
                };
                while (!ready()) {
                    if (!worker.job) {
                        worker.wake.wait(hold);
                    } else if (worker.wake.wait_until(hold, worker.job->deadline) ==
                               std::cv_status::timeout) {
                        break;
                    }
                }
                if (session.ended) return;
                worker.idle = false;
                if (worker.job) {
                    job = std::move(*worker.job);
                    worker.job.reset();
                } else {
                    auto& queue = session.opens.empty() ? session.closes : session.opens;
                    job = std::move(queue.front());
                    queue.pop_front();
                    if (job.message.kind == 0) {
                        job.sectionCommand = ++session.nextCommand;
                        job.deadline = std::chrono::steady_clock::now() + options.commandTimeout;
                        session.awaited[job.sectionCommand] = &worker.wake;
                    }
                }
            }
            if (!job.taken && !Take(session, worker, job)) {
                std::lock_guard hold(session.lock);
                session.awaited.erase(job.sectionCommand);
                continue;
            }
            if (job.message.kind == 0) Serve(session, worker, job);
        }
    }

    // ---- Reading the ports ----------------------------------------------------------------------

    // A request from the filter: an idle worker takes it at once (the reader answers and
    // asks for the descriptor on its behalf, so the worker wakes only once the descriptor
    // is there); otherwise it waits, opens before closes.
    void Dispatch(Session& session, const Record& record) {
        auto message = fsfilter::DecodeScanMessage(record.body);
        if (!message || (message->kind != 0 && message->kind != 3 && message->kind != 4)) return;
        Job job;
        job.messageId = record.id;
        job.message = std::move(*message);
        Worker* chosen = nullptr;
        {
            std::lock_guard hold(session.lock);
            for (Worker& worker : workers) {
                if (worker.idle && !worker.job) {
                    chosen = &worker;
                    break;
                }
            }
            if (chosen == nullptr) {
                auto& queue = job.message.cleanup != 0 ? session.closes : session.opens;
                if (queue.size() >= kMaxWaiting) {
                    if (!session.overflowLogged) {
                        Log("[UserScanWorker]: too many scan requests wait; further ones are left "
                            "to the filter's time-out");
                        session.overflowLogged = true;
                    }
                    return;
                }
                queue.push_back(std::move(job));
                return;
            }
            chosen->idle = false;
            if (job.message.kind == 0) {
                job.sectionCommand = ++session.nextCommand;
                job.deadline = std::chrono::steady_clock::now() + options.commandTimeout;
                session.awaited[job.sectionCommand] = &chosen->wake;
            }
        }
        const bool taken = Take(session, *chosen, job);
        std::lock_guard hold(session.lock);
        if (!taken || job.message.kind != 0) {
            session.awaited.erase(job.sectionCommand);
            chosen->idle = true;
            return;
        }
        job.taken = true;
        const bool failed = job.sectionCommand == 0;
        chosen->job = std::move(job);
        if (failed) chosen->wake.notify_one();
    }

    // A command's result: to its waiting caller, or dropped with its descriptor.
    void Deliver(Session& session, Record& record, UniqueFd fd) {
        bool refused = false;
        {
            std::lock_guard hold(session.lock);
            if (auto waiter = session.awaited.find(record.id); waiter != session.awaited.end()) {
                session.results[record.id] = {record.status, std::move(record.body), std::move(fd)};
                waiter->second->notify_one();
                return;
            }
            if (auto unwatched = session.unwatched.find(record.id); unwatched != session.unwatched.end()) {
                session.unwatched.erase(unwatched);
                refused = record.status != 0;
            }
        }
        if (refused) LogVerdictRefused();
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
            } else if (message->kind == uint32_t(fsfilter::MessageKind::Unloading)) {
                Log("The filter is unloading, exit!");
                fsfilter::SendRecord(session.abort.Get(), ReplyRecord(record.id, ownId));
                break;
            }
        }
        // The abort port is gone or the filter unloads: this connection ends (unless it has
        // already, so that no stale wake ends the next one).
        {
            std::lock_guard hold(session.lock);
            if (session.ended) return;
        }
        Wake();
    }

    // Reads the scan port until the connection ends, the client stops or reconnects.
    void Read(Session& session) {
        for (;;) {
            pollfd fds[2] = {{session.scan.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] ssize_t rc = ::read(wake.Get(), &count, sizeof count);
                return;
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Record record;
            int passed = -1;
            int rc = fsfilter::ReceiveRecord(session.scan.Get(), &record, &passed);
            UniqueFd fd(passed);
            if (rc == ENODATA || rc == EAGAIN) continue;
            if (rc != 0) return;
            if (record.tag == uint32_t(Tag::Message)) {
                Dispatch(session, record);
            } else if (record.tag == uint32_t(Tag::CommandResult)) {
                Deliver(session, record, std::move(fd));
            }
        }
    }

    void RunSession(const std::shared_ptr<Session>& shared) {
        Session& session = *shared;
        // A wake meant for the time between connections is spent.
        uint64_t count;
        while (::read(wake.Get(), &count, sizeof count) > 0) {
        }
        {
            // ...but not a stop or reconnect asked for meanwhile.
            std::lock_guard hold(lock);
            if (stopping || reconnect) return;
            current = shared;
        }
        connected = true;
        for (Worker& worker : workers) {
            worker.idle = false;
            worker.job.reset();
            worker.thread = std::thread([this, &session, &worker] { WorkerLoop(session, worker); });
        }
        std::thread listener([this, &session] { AbortLoop(session); });
        Read(session);
        connected = false;
        {
            std::lock_guard hold(lock);
            current.reset();
        }
        {
            std::lock_guard hold(session.lock);
            session.ended = true;
            for (Worker& worker : workers) worker.wake.notify_all();
            for (auto& [id, waiter] : session.awaited) waiter->notify_all();
        }
        ::shutdown(session.scan.Get(), SHUT_RDWR);
        ::shutdown(session.abort.Get(), SHUT_RDWR);
        for (Worker& worker : workers) worker.thread.join();
        listener.join();
    }

    void Run() {
        std::chrono::milliseconds backoff = options.minBackoff;
        bool logged = false;
        for (;;) {
            {
                std::lock_guard hold(lock);
                if (stopping) return;
                reconnect = false;
            }
            auto session = std::make_shared<Session>();
            session->scan = ConnectPort(fsfilter::PortKind::Scan, options.paths);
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
            if (changed.wait_for(hold, backoff, [&] { return stopping || reconnect; })) {
                if (stopping) return;
                continue;  // a reconnect asked for: at once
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
        std::condition_variable signal;
        auto result = Call(*session, {uint32_t(fsfilter::CommandCode::ForgetVerdicts), 0, 0, 0}, signal);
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
