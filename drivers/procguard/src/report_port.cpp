#include "report_port.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/driver_daemon.h"

namespace procguard {

ReportPort::~ReportPort() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

int ReportPort::Listen(std::string* error) {
    path_ = ReportPortPath();
    return platform::drivers::ListenOnPort(path_, &listener_, error);
}

void ReportPort::Accept() {
    platform::UniqueFd fd(
        ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd || client_ || !platform::drivers::PeerIsRoot(fd.Get())) return;
    Adopt(std::move(fd));
}

void ReportPort::Adopt(platform::UniqueFd fd) {
    client_ = std::move(fd);
    // A new client hears what was lost so far before anything else.
    told_ = {};
    TellLost();
}

void ReportPort::OnClient() {
    uint8_t ignored[64];
    for (;;) {
        const ssize_t got = ::recv(client_.Get(), ignored, sizeof ignored, MSG_DONTWAIT);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        client_.Reset();
        return;
    }
}

bool ReportPort::Send(std::span<const uint8_t> record) {
    if (!client_) return false;
    ssize_t sent;
    do {
        sent = ::send(client_.Get(), record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == ssize_t(record.size())) return true;
    // A full socket is a client that is behind: it keeps its place. Anything else ends it.
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) client_.Reset();
    return false;
}

bool ReportPort::TellLost() {
    if (lost_ == told_) return true;
    const ReportsLost now = lost_;
    if (!Send(EncodeLost(now))) return false;
    told_ = now;
    return true;
}

void ReportPort::Offer(const ExecReport& report) {
    if (!client_ || !TellLost() || !Send(EncodeExec(report))) ++lost_.notRead;
}

void ReportPort::KernelDropped(uint64_t total) {
    lost_.bufferFull = total;
    TellLost();
}

}  // namespace procguard
