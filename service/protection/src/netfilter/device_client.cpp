#include "velnor/protection/netfilter/device_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/driver_daemon.h"
#include "velnor/protection/netfilter/filter_language.h"

namespace Velnor::NetFilter {

using netfilter::ControlCode;

int DeviceHandle = -1;

namespace {

constexpr int kAnswerTimeoutMs = 10000;
std::atomic<uint32_t> nextRequestId{1};

bool Fail(int error) {
    errno = error;
    return false;
}

}  // namespace

int OpenDevice() {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = netfilter::DevicePath();
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !platform::drivers::PeerIsRoot(fd)) {
        int error = errno ? errno : EPERM;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void ShutdownDevice() {
    int fd = DeviceHandle;
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
}

bool IoControl(int handle, ControlCode code, uint8_t selector, uint64_t argument, void* data, uint32_t length,
               uint32_t* bytes) {
    if (handle < 0) return Fail(EBADF);
    netfilter::Request request;
    request.code = uint32_t(code);
    request.id = nextRequestId++;
    request.bufferLength = length;
    request.header = netfilter::EncodeHeader({netfilter::kHeaderMagic, netfilter::kHeaderVersion, selector, argument});
    bool answerIntoData = !netfilter::CarriesData(request.code);
    if (code == ControlCode::Send && argument != 0) {
        const auto* record = reinterpret_cast<const NetFilterAddress*>(argument);
        request.address = netfilter::EncodeAddress({record->interfaceIndex, record->subInterfaceIndex, record->direction});
    }
    if (!answerIntoData && length > 0) {
        if (!data || length > netfilter::kMaxPacket) return Fail(EINVAL);
        request.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    }
    auto message = netfilter::EncodeRequest(request);
    if (::send(handle, message.data(), message.size(), MSG_NOSIGNAL) < 0) return false;

    std::vector<uint8_t> buffer(netfilter::kAnswerPrefix + netfilter::kMaxPacket + 1);
    for (;;) {
        if (code != ControlCode::Recv) {
            pollfd p{handle, POLLIN, 0};
            int ready = ::poll(&p, 1, kAnswerTimeoutMs);
            if (ready == 0) return Fail(ETIMEDOUT);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return false;
            }
        }
        ssize_t got = ::recv(handle, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return Fail(code == ControlCode::Recv ? ECANCELED : EPIPE);
        auto answer = netfilter::DecodeAnswer(std::span(buffer.data(), size_t(got)));
        if (!answer) return Fail(EPROTO);
        if (answer->id != request.id) continue;  // the late answer of an abandoned request
        if (answer->status != netfilter::Status::Success) return Fail(netfilter::StatusErrno(answer->status));
        if (answerIntoData) {
            if (answer->data.size() > length) return Fail(EPROTO);
            if (!answer->data.empty()) std::memcpy(data, answer->data.data(), answer->data.size());
        }
        if (code == ControlCode::Recv && argument != 0) {
            auto address = netfilter::DecodeAddress(answer->address);
            auto* record = reinterpret_cast<NetFilterAddress*>(argument);
            record->interfaceIndex = address.interfaceIndex;
            record->subInterfaceIndex = address.subInterfaceIndex;
            record->direction = address.direction;
        }
        if (bytes) *bytes = answer->byteCount;
        return true;
    }
}

bool IoControlSync(int handle, ControlCode code, uint8_t selector, uint64_t argument, void* data, uint32_t length) {
    // Every request already waits for its completion here; nothing is left pending.
    return IoControl(handle, code, selector, argument, data, length, nullptr);
}

bool SetParam(uint8_t parameter, uint64_t value) {
    bool ok = (parameter == 0 && value >= 1 && value <= 8192) || (parameter == 1 && value >= 128 && value <= 2048);
    if (!ok) return Fail(EINVAL);
    return IoControlSync(DeviceHandle, ControlCode::SetParam, parameter, value, nullptr, 0);
}

bool Recv(uint8_t* buffer, NetFilterAddress* address, uint32_t* length) {
    return IoControl(DeviceHandle, ControlCode::Recv, 0, reinterpret_cast<uint64_t>(address), buffer, kReceiveBuffer,
                     length);
}

bool Send(const uint8_t* packet, uint32_t length, const NetFilterAddress* address) {
    return IoControl(DeviceHandle, ControlCode::Send, 0, reinterpret_cast<uint64_t>(address),
                     const_cast<uint8_t*>(packet), length, nullptr);
}

bool StartNetFilterDevice(const std::function<void()>& startPacketThread) {
    DeviceHandle = OpenDevice();
    if (DeviceHandle < 0) return false;
    auto close = [] {
        int error = errno;
        ::close(DeviceHandle);
        DeviceHandle = -1;
        errno = error;
        return false;
    };
    NetFilterInstruction program[kMaxCompiledInstructions];
    uint32_t count = 0;
    if (CompileFilter(ServiceFilterText, program, &count) != 0) {
        errno = EINVAL;
        return close();
    }
    if (!IoControlSync(DeviceHandle, ControlCode::SetPriority, 0, kServicePriorityArgument, nullptr, 0)) return close();
    auto bytes = netfilter::EncodeProgram(std::span(program, count));
    if (!IoControlSync(DeviceHandle, ControlCode::StartFilter, 0, 0, bytes.data(), uint32_t(bytes.size())))
        return close();
    if (!IoControlSync(DeviceHandle, ControlCode::SetParam, 0, kServiceQueueLength, nullptr, 0)) {
        std::fputs("failed to set packet queue length", stdout);
        std::fflush(stdout);
    }
    if (!IoControlSync(DeviceHandle, ControlCode::SetParam, 1, kServiceQueueTime, nullptr, 0)) {
        std::fputs("failed to set packet queue time", stdout);
        std::fflush(stdout);
    }
    if (startPacketThread) startPacketThread();
    return true;
}

}  // namespace Velnor::NetFilter
