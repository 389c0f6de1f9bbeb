#include "client_ports.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fanotify_queue.h"
#include "fsprotocol/protocol.h"
#include "fsprotocol/silence.h"
#include "platform/driver_daemon.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace fsfilter {
namespace {

// A pidfd of the process at the other end of a connection: the one that connected
// (SO_PEERPIDFD, Linux 6.5), else the one that has its pid now.
platform::UniqueFd PeerProcess(int fd, pid_t pid) {
    int process = -1;
    socklen_t size = sizeof process;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &process, &size) == 0 && process >= 0)
        return platform::UniqueFd(process);
    return platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace

// The limits of the watch are set at each hand-over and each look at the client (Pace).
ClientPorts::ClientPorts(std::chrono::milliseconds scanTimeout, Hooks hooks)
    : scanTimeout_(scanTimeout),
      hooks_(std::move(hooks)),
      watch_(fsprotocol::kLeastSilence / 2, fsprotocol::kLeastSilence) {}

ClientPorts::~ClientPorts() {
    for (const std::string& path : paths_) {
        if (!path.empty()) ::unlink(path.c_str());
    }
}

int ClientPorts::Listen(std::string* error) {
    for (fsprotocol::PortKind kind :
         {fsprotocol::PortKind::Scan, fsprotocol::PortKind::Abort, fsprotocol::PortKind::Query}) {
        const size_t port = static_cast<size_t>(kind) - 1;
        const std::string path = fsprotocol::PortPath(kind);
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
    platform::UniqueFd process = port == 0 ? PeerProcess(fd.Get(), peer.pid) : platform::UniqueFd();
    clients_[port] = Client{std::move(fd), false, peer.pid, std::move(process)};
    if (hooks_.watch) hooks_.watch(clients_[port].fd.Get(), port, true);
}

void ClientPorts::Disconnect(size_t port, const std::string& why, bool silent) {
    if (!clients_[port].fd) return;
    if (hooks_.watch) hooks_.watch(clients_[port].fd.Get(), port, false);
    const Client gone = std::exchange(clients_[port], Client{});
    if (port != 0) return;
    // The groups come back with the scan port's connection, however it ended.
    const Stage was = reading_;
    reading_ = Stage::Daemon;
    handOver_.reset();
    watch_.Stop();
    if (was == Stage::Daemon) return;
    const Reader reader{gone.pid, gone.process.Get(), readerLimit_};
    hooks_.takeBack(was == Stage::Client ? &reader : nullptr, why, silent);
    readerLimit_ = 0;
}

// The client that reads is probed after half its silence limit without a word, the
// drivers' one rule (platform/peer_watch.h): a probe more often would find a silent client
// no sooner, and wake both sides for nothing.
void ClientPorts::Pace() {
    const std::optional<std::chrono::seconds> leaseBreak = fsprotocol::LeaseBreakTime();
    const std::chrono::milliseconds limit = fsprotocol::SilenceLimit(scanTimeout_, leaseBreak);
    if (limit != watch_.SilentLimit()) watch_.SetLimits(limit / 2, limit);
    // The client places none at such a time, but those it placed before it read it stand.
    if (!fsprotocol::MarksMayStand(leaseBreak) && hooks_.flushMarks) hooks_.flushMarks();
}

void ClientPorts::Result(size_t port, uint64_t id, uint32_t status, std::vector<uint8_t> body,
                         std::span<const int> passFds) {
    const fsprotocol::Record result{uint32_t(fsprotocol::Tag::CommandResult), status, id,
                                    std::move(body)};
    if (fsprotocol::SendRecord(clients_[port].fd.Get(), result, passFds) != 0)
        Disconnect(port, "its connection broke");
}

void ClientPorts::OnClient(size_t port, Clock::time_point now) {
    fsprotocol::Record record;
    std::vector<platform::UniqueFd> passed;
    const int rc = fsprotocol::ReceiveRecord(clients_[port].fd.Get(), &record, &passed);
    if (rc == EAGAIN) return;
    if (rc == ENODATA) return Log("a malformed record came on the filter's port; it is ignored");
    if (rc != 0) return Disconnect(port, rc == ECONNRESET ? "it closed its connection" : "its connection broke");
    // Whatever the reading client says shows that it runs.
    if (reading_ == Stage::Client) watch_.Answered(now);
    if (!clients_[port].connected) {
        if (record.tag != uint32_t(fsprotocol::Tag::Connect))
            return Disconnect(port, "it did not connect first");
        return OnConnect(port, record.body);
    }
    switch (static_cast<fsprotocol::Tag>(record.tag)) {
        case fsprotocol::Tag::Command:
            return OnCommand(port, record.id, record.body);
        case fsprotocol::Tag::Reply:
            return;  // a probe's or the unloading message's answer
        default: return Log("an unexpected record (tag " + std::to_string(record.tag) + ") came on the filter's port");
    }
}

void ClientPorts::OnConnect(size_t port, const std::vector<uint8_t>& body) {
    const auto context = fsprotocol::DecodeConnectContext(body);
    const bool good = context && context->portKind == port + 1;
    const fsprotocol::Record result{
        uint32_t(fsprotocol::Tag::ConnectResult),
        uint32_t(good ? fsprotocol::Status::Success : fsprotocol::Status::InvalidParameter3),
        0,
        {}};
    if (fsprotocol::SendRecord(clients_[port].fd.Get(), result) != 0 || !good)
        return Disconnect(port, "its connection was refused");
    clients_[port].connected = true;
}

void ClientPorts::OnCommand(size_t port, uint64_t id, const std::vector<uint8_t>& body) {
    const auto command = fsprotocol::DecodeCommand(body);
    // Only the scan port's client may have the groups, once.
    if (!command || command->code != uint32_t(fsprotocol::CommandCode::ReadOpens) || port != 0 ||
        reading_ != Stage::Daemon)
        return Result(port, id, uint32_t(fsprotocol::Status::InvalidParameter));
    // Every open it reads has a number below its limit: what the daemon answers for it
    // when it goes.
    const std::optional<size_t> limit = FanotifyQueue::DescriptorLimitOf(clients_[0].pid);
    if (!limit || *limit == 0) return Result(port, id, uint32_t(fsprotocol::Status::Unsuccessful));
    readerLimit_ = *limit;
    reading_ = Stage::HandingOver;
    handOver_ = id;
}

void ClientPorts::FinishHandOver(Clock::time_point now) {
    if (reading_ != Stage::HandingOver || !hooks_.stopReading()) return;
    const uint64_t id = *handOver_;
    handOver_.reset();
    reading_ = Stage::Client;
    Pace();
    watch_.Start(now);
    const fsprotocol::HandOver handOver{uint32_t(scanTimeout_.count())};
    Result(0, id, uint32_t(fsprotocol::Status::Success), fsprotocol::EncodeHandOver(handOver),
           hooks_.groups());
}

void ClientPorts::Tick(Clock::time_point now) {
    if (!watch_.Watching()) return;
    Pace();
    switch (watch_.Check(now)) {
        case platform::drivers::PeerWatch::Due::Nothing: return;
        case platform::drivers::PeerWatch::Due::Probe: {
            const auto body =
                fsprotocol::EncodeAbortMessage({uint32_t(fsprotocol::MessageKind::Probe), 0, 0});
            const fsprotocol::Record probe{uint32_t(fsprotocol::Tag::Message), 0, ++nextMessage_,
                                           std::vector<uint8_t>(body.begin(), body.end())};
            // A probe that cannot go (its queue full) is as good as unanswered.
            if (clients_[1].connected) fsprotocol::SendRecord(clients_[1].fd.Get(), probe);
            return;
        }
        case platform::drivers::PeerWatch::Due::Silent:
            Disconnect(1, "");
            return Disconnect(0, "it answered nothing for the scan time-out", true);
    }
}

bool ClientPorts::SayUnloading() {
    if (!clients_[1].connected) return false;
    const auto body =
        fsprotocol::EncodeAbortMessage({uint32_t(fsprotocol::MessageKind::Unloading), 0, 0});
    const fsprotocol::Record message{uint32_t(fsprotocol::Tag::Message), 0, ++nextMessage_,
                                     std::vector<uint8_t>(body.begin(), body.end())};
    return fsprotocol::SendRecord(clients_[1].fd.Get(), message) == 0;
}

bool ClientPorts::TakeUnloadingAnswer() {
    fsprotocol::Record reply;
    const int rc = fsprotocol::ReceiveRecord(clients_[1].fd.Get(), &reply, nullptr);
    return rc != EAGAIN && rc != ENODATA;  // the reply, or the client went away
}

}  // namespace fsfilter
