#include "netfilter/handed_queue.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "kernel_queue.h"
#include "message_batch.h"

namespace netfilter {
namespace {

constexpr size_t kMessageBatch = 16;  // messages read per system call

uint32_t Be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

}  // namespace

struct HandedQueue::Impl {
    platform::UniqueFd socket;
    MessageBatch batch{kMessageBatch};
    std::map<uint16_t, QueueVerdicts> queues;
    std::vector<KernelVerdict> decided;
    bool drained = true;
    int received = 0;  // messages of the last Receive not yet taken

    QueueVerdicts& Queue(uint16_t number) { return queues.try_emplace(number, number).first->second; }

    // The packet messages of one datagram; anything else (an error report) is skipped.
    void Take(std::span<uint8_t> datagram, std::vector<QueuedPacket>& packets) {
        int left = int(datagram.size());  // signed: NLMSG_NEXT may step past the end
        for (auto* h = reinterpret_cast<nlmsghdr*>(datagram.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type != (NFNL_SUBSYS_QUEUE << 8 | NFQNL_MSG_PACKET)) continue;
            if (h->nlmsg_len < NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg))) continue;
            auto* base = reinterpret_cast<uint8_t*>(h);
            nfgenmsg family;
            std::memcpy(&family, base + NLMSG_HDRLEN, sizeof family);
            QueuedPacket p;
            p.queue = ntohs(family.res_id);
            bool header = false;
            uint32_t in = 0, out = 0;
            uint8_t hook = 0;
            for (size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof family); at + NLA_HDRLEN <= h->nlmsg_len;) {
                nlattr a;
                std::memcpy(&a, base + at, sizeof a);
                if (a.nla_len < NLA_HDRLEN || at + a.nla_len > h->nlmsg_len) break;
                uint8_t* value = base + at + NLA_HDRLEN;
                const size_t size = a.nla_len - NLA_HDRLEN;
                switch (a.nla_type & NLA_TYPE_MASK) {
                    case NFQA_PACKET_HDR:
                        if (size >= sizeof(nfqnl_msg_packet_hdr)) {
                            p.id = Be32(value);
                            hook = value[6];
                            header = true;
                        }
                        break;
                    case NFQA_IFINDEX_INDEV:
                        if (size >= 4) in = Be32(value);
                        break;
                    case NFQA_IFINDEX_OUTDEV:
                        if (size >= 4) out = Be32(value);
                        break;
                    case NFQA_PAYLOAD:
                        p.bytes = std::span(value, size);
                        break;
                }
                at += NLA_ALIGN(a.nla_len);
            }
            if (!header) continue;
            const bool inbound = hook == NF_INET_LOCAL_IN;
            p.address = {inbound ? in : out, 0, uint8_t(inbound ? 1 : 0)};
            p.place = Queue(p.queue).Arrived(p.id);
            packets.push_back(p);
        }
    }
};

HandedQueue::HandedQueue(platform::UniqueFd socket) : impl_(std::make_unique<Impl>()) {
    impl_->socket = std::move(socket);
}

HandedQueue::~HandedQueue() = default;

int HandedQueue::Fd() const { return impl_->socket.Get(); }

int HandedQueue::Receive() {
    for (;;) {
        const int got = impl_->batch.Read(impl_->socket.Get());
        impl_->drained = got < int(impl_->batch.Count());
        impl_->received = std::max(got, 0);
        if (got >= 0) return got;
        // The kernel dropped what did not fit the socket (the queue does not fail open).
        if (errno == ENOBUFS) continue;
        if (errno == EAGAIN) return 0;
        return -1;
    }
}

int HandedQueue::Take(std::vector<QueuedPacket>& packets) {
    const size_t before = packets.size();
    for (int i = 0; i < impl_->received; ++i) impl_->Take(impl_->batch.Message(size_t(i)), packets);
    impl_->received = 0;
    return int(packets.size() - before);
}

bool HandedQueue::Drained() const { return impl_->drained; }

void HandedQueue::Accept(const QueuedPacket& packet) { impl_->Queue(packet.queue).Accept(packet.place); }

void HandedQueue::Drop(const QueuedPacket& packet) { impl_->Queue(packet.queue).Drop(packet.place, impl_->decided); }

void HandedQueue::Decided(std::vector<uint8_t>& messages) {
    for (auto& [number, queue] : impl_->queues) queue.Flush(impl_->decided);
    AppendVerdicts(impl_->decided, messages);
    impl_->decided.clear();
}

void HandedQueue::Send(std::vector<uint8_t>& messages) const { SendVerdicts(impl_->socket.Get(), messages); }

void SendRaw(int socket, std::span<const std::span<const uint8_t>> packets, std::span<int> errors) {
    std::vector<mmsghdr> headers(packets.size());
    std::vector<iovec> iov(packets.size());
    std::vector<sockaddr_in> to4(packets.size());
    std::vector<sockaddr_in6> to6(packets.size());
    for (size_t k = 0; k < packets.size(); ++k) {
        const std::span<const uint8_t> b = packets[k];
        iov[k] = {const_cast<uint8_t*>(b.data()), b.size()};
        headers[k].msg_hdr.msg_iov = &iov[k];
        headers[k].msg_hdr.msg_iovlen = 1;
        if (b.size() >= 40 && b[0] >> 4 == 6) {
            to6[k].sin6_family = AF_INET6;
            std::memcpy(&to6[k].sin6_addr, &b[24], 16);
            headers[k].msg_hdr.msg_name = &to6[k];
            headers[k].msg_hdr.msg_namelen = sizeof to6[k];
        } else if (b.size() >= 20) {
            to4[k].sin_family = AF_INET;
            std::memcpy(&to4[k].sin_addr, &b[16], 4);
            headers[k].msg_hdr.msg_name = &to4[k];
            headers[k].msg_hdr.msg_namelen = sizeof to4[k];
        }
    }
    for (size_t done = 0; done < packets.size();) {
        const int sent = ::sendmmsg(socket, headers.data() + done, unsigned(packets.size() - done), 0);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            // The first packet that failed is told why; the rest go on.
            errors[done++] = sent < 0 ? errno : EIO;
            continue;
        }
        for (int i = 0; i < sent; ++i) errors[done++] = 0;
    }
}

}  // namespace netfilter
