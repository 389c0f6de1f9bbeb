// Receive buffers for reading a batch of messages per system call (recvmmsg), reused by
// every read of the daemon's loop: the kernel's packet messages and the clients' requests.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

#include "netfilter/protocol.h"

namespace netfilter {

class MessageBatch {
public:
    explicit MessageBatch(size_t count) : storage_(count * kRoom), iov_(count), headers_(count) {
        for (size_t i = 0; i < count; ++i) {
            iov_[i] = {storage_.data() + i * kRoom, kRoom};
            headers_[i].msg_hdr.msg_iov = &iov_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
        }
    }
    // Up to the batch's count of messages without waiting; -1 with errno on failure.
    int Read(int fd) {
        for (auto& h : headers_) h.msg_hdr.msg_flags = 0;
        int got;
        do got = ::recvmmsg(fd, headers_.data(), unsigned(headers_.size()), MSG_DONTWAIT, nullptr);
        while (got < 0 && errno == EINTR);
        return got;
    }
    std::span<uint8_t> Message(size_t i) {
        return {storage_.data() + i * kRoom, std::min<size_t>(headers_[i].msg_len, kRoom)};
    }
    bool Truncated(size_t i) const { return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
    size_t Count() const { return headers_.size(); }

private:
    // Each slot starts aligned as a netlink header must be (the kernel's messages are read
    // in place).
    static constexpr size_t kRoom = (kMaxMessage + 4096 + 7) & ~size_t(7);
    std::vector<uint8_t> storage_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> headers_;
};

}  // namespace netfilter
