#include "client_ports.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/driver_daemon.h"
#include "platform/text.h"

namespace fsfilter {

ClientPorts::ClientPorts(int kernelGroup, int closesGroup, std::function<void(int fd, size_t port, bool add)> watch)
    : kernelGroup_(kernelGroup), closesGroup_(closesGroup), watch_(std::move(watch)) {}

ClientPorts::~ClientPorts() {
    for (const std::string& path : paths_) {
        if (!path.empty()) ::unlink(path.c_str());
    }
}

int ClientPorts::Listen(std::string* error) {
    for (PortKind kind : {PortKind::Scan, PortKind::Abort, PortKind::Query}) {
        const size_t port = static_cast<size_t>(kind) - 1;
        const std::string path = PortPath(kind);
        paths_[port] = path;
        if (const int rc = platform::drivers::ListenOnPort(path, &listeners_[port], error); rc != 0)
            return rc;
    }
    return 0;
}

void ClientPorts::Accept(size_t port) {
    platform::UniqueFd fd(::accept4(listeners_[port].Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    // One connection per port, and only from root.
    if (clients_[port].fd || !platform::drivers::PeerIsRoot(fd.Get())) return;
    ucred peer{};
    socklen_t size = sizeof peer;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size);
    Adopt(port, std::move(fd), peer.pid);
}

void ClientPorts::Adopt(size_t port, platform::UniqueFd fd, pid_t pid) {
    clients_[port] = Client{std::move(fd), false, pid};
    if (watch_) watch_(clients_[port].fd.Get(), port, true);
}

void ClientPorts::Disconnect(size_t port) {
    if (!clients_[port].fd) return;
    if (watch_) watch_(clients_[port].fd.Get(), port, false);
    const bool scanClient = port == 0 && clients_[port].connected;
    clients_[port] = Client{};
    if (port == 0) {
        handOver_.reset();
        handedOver_ = false;
    }
    if (scanClient) opens_->ClientLeft();
}

void ClientPorts::Result(size_t port, uint64_t id, Status status, std::vector<uint8_t> body, int passFd) {
    const Record result{uint32_t(Tag::CommandResult), uint32_t(status), id, std::move(body)};
    if (SendRecord(clients_[port].fd.Get(), result, passFd) != 0) Disconnect(port);
}

void ClientPorts::OnClient(size_t port, Clock::time_point now) {
    Record record;
    int passedFd = -1;
    const int rc = ReceiveRecord(clients_[port].fd.Get(), &record, &passedFd);
    platform::UniqueFd passed(passedFd);
    if (rc == EAGAIN || rc == ENODATA) return;
    if (rc != 0) return Disconnect(port);
    if (!clients_[port].connected) {
        if (record.tag != uint32_t(Tag::Connect)) return Disconnect(port);
        return OnConnect(port, record);
    }
    switch (static_cast<Tag>(record.tag)) {
        case Tag::Command: return OnCommand(port, record, std::move(passed), now);
        case Tag::Reply:
            if (port == 0) {
                const uint32_t worker = uint32_t(record.body[0]) | uint32_t(record.body[1]) << 8 |
                                        uint32_t(record.body[2]) << 16 | uint32_t(record.body[3]) << 24;
                opens_->OnReply(record.id, worker, now);
            }
            return;
        default: return;
    }
}

void ClientPorts::OnConnect(size_t port, const Record& record) {
    const auto context = DecodeConnectContext(record.body);
    Status status = Status::Success;
    if (!context || context->portKind != port + 1) status = Status::InvalidParameter3;
    const Record result{uint32_t(Tag::ConnectResult), uint32_t(status), 0, {}};
    // The scan port's client gets the group its opens come from, to allow them itself.
    const int group = port == 0 && status == Status::Success ? kernelGroup_ : -1;
    if (SendRecord(clients_[port].fd.Get(), result, group) != 0 || status != Status::Success)
        return Disconnect(port);
    clients_[port].connected = true;
    if (port != 0) return;
    TargetRules rules;
    for (size_t i = 0; i < 5; ++i) rules.paths[i] = platform::ToUtf8(context->paths[i]);
    opens_->ClientConnected(clients_[port].pid, std::move(rules));
}

void ClientPorts::OnCommand(size_t port, const Record& record, platform::UniqueFd passed, Clock::time_point now) {
    const auto command = DecodeCommand(record.body);
    if (!command) return Result(port, record.id, Status::InvalidParameter);
    switch (command->code) {
        case uint32_t(CommandCode::CreateSection): {
            const HeldOpens::Section section = opens_->OnCreateSection(command->scanId, now);
            if (section.status != Status::Success) return Result(port, record.id, section.status);
            return Result(port, record.id, Status::Success, std::vector<uint8_t>(8, 0), section.fd);
        }
        case uint32_t(CommandCode::ScanResult): {
            const Status status =
                opens_->OnVerdict(command->scanId, uint32_t(command->argument),
                                 (command->flags & kOpenAllowedByClient) != 0, now);
            // Id 0 asks for an answer only when the verdict is refused: the client's worker
            // is not woken for each open it judged.
            if (status != Status::Success || record.id != kUnansweredVerdict) Result(port, record.id, status);
            return;
        }
        case uint32_t(CommandCode::QueryState): {
            struct stat st {};
            if (!passed || ::fstat(passed.Get(), &st) != 0 || !S_ISREG(st.st_mode))
                return Result(port, record.id, Status::Unsuccessful);
            return Result(port, record.id, Status::Success, {uint8_t(opens_->MustScan(passed.Get()) ? 1 : 0)});
        }
        case uint32_t(CommandCode::ForgetVerdicts):
            opens_->ForgetVerdicts();
            return Result(port, record.id, Status::Success);
        case uint32_t(CommandCode::ReadOpens):
            // Only the scan port's client has the group.
            if (port != 0) return Result(port, record.id, Status::InvalidParameter);
            if (const Status status = opens_->OnClientReads(); status != Status::Success)
                return Result(port, record.id, status);
            // The daemon reads no open from now on, and the client starts at once: those the
            // daemon read are still answered here (through their verdicts, which the client
            // still sends, or time-outs), and the client is told of each number as it is.
            handOver_ = record.id;
            return FinishHandOver();
        default:
            return Result(port, record.id, Status::InvalidParameter);
    }
}

void ClientPorts::FinishHandOver() {
    if (!handOver_ || opens_->Lent().size() > kMaxHandOverNumbers) return;
    const uint64_t id = *handOver_;
    handOver_.reset();
    if (!clients_[0].connected) return;
    // The reader gives its opens up after the same time as the daemon would; the closes'
    // group comes with the result.
    HandOver handOver;
    handOver.scanTimeoutMs = uint32_t(opens_->ScanTimeout().count());
    handOver.numbers.assign(opens_->Lent().begin(), opens_->Lent().end());
    Result(0, id, Status::Success, EncodeHandOver(handOver), closesGroup_);
    handedOver_ = clients_[0].connected;
}

bool ClientPorts::SendRequest(const ScanMessage& message, int fd) {
    if (!clients_[0].connected) return false;
    const auto body = EncodeScanMessage(message);
    const Record record{uint32_t(Tag::Message), 0, message.scanId, std::vector<uint8_t>(body.begin(), body.end())};
    return SendRecord(clients_[0].fd.Get(), record, fd) == 0;
}

bool ClientPorts::SendAbort(uint64_t scanId, uint32_t workerId) {
    if (!clients_[1].connected) return false;
    const auto body = EncodeAbortMessage({uint32_t(MessageKind::AbortScan), scanId, workerId});
    const Record abort{uint32_t(Tag::Message), 0, scanId, std::vector<uint8_t>(body.begin(), body.end())};
    return SendRecord(clients_[1].fd.Get(), abort) == 0;
}

bool ClientPorts::SendNumberFree(int number) {
    // A number freed before the result went is simply not in it.
    if (!handedOver_ || !clients_[1].connected) return false;
    const auto body = EncodeAbortMessage({uint32_t(MessageKind::NumberFree), uint64_t(number), 0});
    const Record message{uint32_t(Tag::Message), 0, 0, std::vector<uint8_t>(body.begin(), body.end())};
    return SendRecord(clients_[1].fd.Get(), message) == 0;
}

bool ClientPorts::SayUnloading() {
    if (!clients_[1].connected) return false;
    const auto body = EncodeAbortMessage({uint32_t(MessageKind::Unloading), 0, 0});
    const Record message{uint32_t(Tag::Message), 0, 0, std::vector<uint8_t>(body.begin(), body.end())};
    return SendRecord(clients_[1].fd.Get(), message) == 0;
}

bool ClientPorts::TakeUnloadingAnswer() {
    Record reply;
    int fd = -1;
    const int rc = ReceiveRecord(clients_[1].fd.Get(), &reply, &fd);
    if (fd >= 0) ::close(fd);
    return rc != EAGAIN && rc != ENODATA;  // the reply, or the client went away
}

}  // namespace fsfilter
