// A byte-level client of the device for the driver's tests: each request is encoded with the
// protocol's own functions and waits (up to 10 s) for the answer that carries its id.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "netfilter/protocol.h"
#include "platform/driver_daemon.h"
#include "support/programs.h"

namespace netfilter_testing {

class TestClient {
public:
    explicit TestClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TestClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // One request and its answer; none when it did not come in time or the daemon went.
    // `room` is the data-buffer length of a RECV or GET_PARAM (for the others, the data's).
    std::optional<netfilter::Answer> Ask(netfilter::ControlCode code, uint8_t selector = 0, uint64_t argument = 0,
                                         std::span<const uint8_t> data = {}, uint32_t room = 0,
                                         const netfilter::Address& address = {}) {
        const uint32_t id = next_++;
        const auto header = netfilter::EncodeHeader({netfilter::kHeaderMagic, netfilter::kHeaderVersion, selector, argument});
        const uint32_t length = netfilter::CarriesData(uint32_t(code)) ? uint32_t(data.size()) : room;
        const auto message =
            netfilter::EncodeRequest(uint32_t(code), id, length, header, netfilter::EncodeAddress(address), data);
        if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) != ssize_t(message.size())) return std::nullopt;
        return AnswerTo(id);
    }
    netfilter::Status Status(netfilter::ControlCode code, uint8_t selector = 0, uint64_t argument = 0,
                             std::span<const uint8_t> data = {}, uint32_t room = 0) {
        auto answer = Ask(code, selector, argument, data, room);
        return answer ? answer->status : netfilter::Status(0xFFFFFFFF);
    }
    // What the web filter asks for: its priority, its program, the longest queue it may have
    // and a queue time of a second.
    bool StartWeb() {
        using netfilter::ControlCode;
        return Status(ControlCode::SetPriority, 0, 33172) == netfilter::Status::Success &&
               Status(ControlCode::StartFilter, 0, 0, netfilter::EncodeProgram(kWebProgram)) ==
                   netfilter::Status::Success &&
               Status(ControlCode::SetParam, 0, 8192) == netfilter::Status::Success &&
               Status(ControlCode::SetParam, 1, 1024) == netfilter::Status::Success;
    }
    // The next packet (a RECV that waits up to 10 s).
    std::optional<netfilter::Answer> Recv(uint32_t room = netfilter::kMaxPacket) {
        return Ask(netfilter::ControlCode::Recv, 0, 1, {}, room);
    }
    // A packet handed back: a held one by its bytes goes on, any other leaves anew.
    netfilter::Status Send(const std::vector<uint8_t>& packet, const netfilter::Address& address) {
        auto answer = Ask(netfilter::ControlCode::Send, 0, 1, packet, 0, address);
        return answer ? answer->status : netfilter::Status(0xFFFFFFFF);
    }

    // A request whose answer carries a descriptor (TAKE_QUEUE's queues, OPEN_SENDER's raw
    // socket): the descriptor (the caller's), -1 when the answer brought none.
    int TakeDescriptor(netfilter::ControlCode code) {
        const auto header = netfilter::EncodeHeader({netfilter::kHeaderMagic, netfilter::kHeaderVersion, 0, 0});
        const auto message = netfilter::EncodeRequest(uint32_t(code), next_++, 0, header, {}, {});
        if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) != ssize_t(message.size())) return -1;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return -1;
        uint8_t answer[64];
        int queues = -1;
        if (platform::drivers::ReceiveWithDescriptor(fd_, answer, sizeof answer, &queues, 0) <= 0) return -1;
        return queues;
    }

    // Every answer that arrives within the time, as it comes (a batch split into its records).
    std::vector<netfilter::Answer> Answers(int timeoutMs) {
        std::vector<netfilter::Answer> out;
        std::vector<uint8_t> buffer(netfilter::kMaxMessage + 1);
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, timeoutMs) > 0) {
            const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (got <= 0) break;
            netfilter::RecordReader records(std::span(buffer.data(), size_t(got)));
            for (std::span<const uint8_t> record; records.Next(record);)
                if (auto answer = netfilter::DecodeAnswer(record)) out.push_back(*answer);
            timeoutMs = 0;
        }
        return out;
    }

private:
    std::optional<netfilter::Answer> AnswerTo(uint32_t id) {
        std::vector<uint8_t> buffer(netfilter::kMaxMessage + 1);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
            const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (got <= 0) return std::nullopt;
            netfilter::RecordReader records(std::span(buffer.data(), size_t(got)));
            for (std::span<const uint8_t> record; records.Next(record);) {
                auto answer = netfilter::DecodeAnswer(record);
                if (answer && answer->id == id) return answer;
            }
        }
    }

    int fd_ = -1;
    uint32_t next_ = 1;
};

}  // namespace netfilter_testing
