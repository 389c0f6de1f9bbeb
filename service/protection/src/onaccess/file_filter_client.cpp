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
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace Velnor::Protection {

using fsfilter::Record;
using fsfilter::Tag;
using platform::UniqueFd;

namespace {

constexpr size_t kWorkers = 3;

struct CommandResult {
    uint32_t status = 0;
    std::vector<uint8_t> body;
    UniqueFd fd;
};

// One connection to the filter: its two ports, the messages waiting for a worker and the
// command results waiting for their callers.
struct Session {
    UniqueFd scan, abort;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Record> messages;
    std::map<uint64_t, CommandResult> results;
    bool ended = false;
    std::atomic<uint64_t> nextCommand{0};
};

struct Worker {
    std::thread thread;
    std::atomic<uint32_t> id{0};
    std::mutex lock;  // guards the scan id and the abort flag
    uint64_t currentScan = 0;
    bool abort = false;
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

}  // namespace

struct FileFilterClient::Impl {
    FileFilterClientOptions options;
    std::thread runner;
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    bool reconnect = false;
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

    std::optional<CommandResult> Send(Session& session, const fsfilter::Command& command) {
        const uint64_t id = ++session.nextCommand;
        auto body = fsfilter::EncodeCommand(command);
        Record record{uint32_t(Tag::Command), 0, id, std::vector<uint8_t>(body.begin(), body.end())};
        if (fsfilter::SendRecord(session.scan.Get(), record) != 0) return std::nullopt;
        std::unique_lock hold(session.lock);
        if (!session.changed.wait_for(hold, options.commandTimeout, [&] {
                return session.ended || session.results.count(id) != 0;
            }) ||
            session.results.count(id) == 0) {
            return std::nullopt;
        }
        CommandResult result = std::move(session.results[id]);
        session.results.erase(id);
        return result;
    }

    void Serve(Session& session, Worker& worker, const fsfilter::ScanMessage& message) {
        auto section = Send(session, {uint32_t(fsfilter::CommandCode::CreateSection),
                                      message.scanId, worker.id, 0});
        if (!section || section->status != 0 || !section->fd) {
            // The filter gave the scan up, or went away: no verdict is sent.
            Log("[UserScanHandleStartScanMsg]: Failed to send message SendMessageToCreateSection "
                "to the minifilter.");
            return;
        }
        FileScanRequest request;
        request.fd = section->fd.Get();
        request.path = message.name;
        request.processId = uint32_t(message.processId);
        request.cleanup = message.cleanup != 0;
        fsfilter::Verdict verdict = fsfilter::Verdict::Unknown;
        if (options.decide) verdict = options.decide(request);
        section->fd.Reset();
        auto result = Send(session, {uint32_t(fsfilter::CommandCode::ScanResult), message.scanId,
                                     worker.id, uint64_t(verdict)});
        if (!result || result->status != 0) {
            Log("[UserScanHandleStartScanMsg]: Failed to close message "
                "SendMessageToCreateSection to the minifilter.");
        }
    }

    void WorkerLoop(Session& session, Worker& worker) {
        worker.id = uint32_t(::gettid());
        for (;;) {
            Record record;
            {
                std::unique_lock hold(session.lock);
                session.changed.wait(hold, [&] { return session.ended || !session.messages.empty(); });
                if (session.ended) return;
                record = std::move(session.messages.front());
                session.messages.pop_front();
            }
            auto message = fsfilter::DecodeScanMessage(record.body);
            if (!message || (message->kind != 0 && message->kind != 3 && message->kind != 4))
                continue;
            {
                std::lock_guard hold(worker.lock);
                worker.abort = false;
                worker.currentScan = message->scanId;
            }
            const uint32_t id = worker.id;
            Record reply{uint32_t(Tag::Reply), 0, record.id,
                         {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)}};
            if (fsfilter::SendRecord(session.scan.Get(), reply) != 0) {
                Log("[UserScanWorker]: Failed to reply thread handle to the minifilter");
                continue;
            }
            if (message->kind == 0) Serve(session, worker, *message);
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
            } else if (message->kind == uint32_t(fsfilter::MessageKind::Unloading)) {
                Log("The filter is unloading, exit!");
                Record reply{uint32_t(Tag::Reply), 0, record.id,
                             {uint8_t(ownId), uint8_t(ownId >> 8), uint8_t(ownId >> 16),
                              uint8_t(ownId >> 24)}};
                fsfilter::SendRecord(session.abort.Get(), reply);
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
            std::lock_guard hold(session.lock);
            if (record.tag == uint32_t(Tag::Message)) {
                session.messages.push_back(std::move(record));
            } else if (record.tag == uint32_t(Tag::CommandResult)) {
                session.results[record.id] = {record.status, std::move(record.body), std::move(fd)};
            }
            session.changed.notify_all();
        }
    }

    void RunSession(Session& session) {
        // A wake meant for the time between connections is spent.
        uint64_t count;
        while (::read(wake.Get(), &count, sizeof count) > 0) {
        }
        {
            // ...but not a stop or reconnect asked for meanwhile.
            std::lock_guard hold(lock);
            if (stopping || reconnect) return;
        }
        connected = true;
        for (Worker& worker : workers) {
            worker.thread = std::thread([this, &session, &worker] { WorkerLoop(session, worker); });
        }
        std::thread listener([this, &session] { AbortLoop(session); });
        Read(session);
        connected = false;
        {
            std::lock_guard hold(session.lock);
            session.ended = true;
            session.changed.notify_all();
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
            Session session;
            session.scan = ConnectPort(fsfilter::PortKind::Scan, options.paths);
            if (session.scan) session.abort = ConnectPort(fsfilter::PortKind::Abort, {});
            if (session.scan && session.abort) {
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

bool FileFilterClient::Connected() const { return impl_->connected; }

std::array<std::u16string, 5> FileFilterPaths(const std::u16string& programFolder,
                                              const std::u16string& dataFolder,
                                              const std::u16string& programFile) {
    return {programFolder, dataFolder, programFolder, programFolder, programFile};
}

}  // namespace Velnor::Protection
