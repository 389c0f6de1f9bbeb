#include "kernel_queue.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
}

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "message_batch.h"
#include "netfilter/device_daemon.h"
#include "netfilter/handed_queue.h"
#include "platform/unique_fd.h"

namespace netfilter {

// --- the bookkeeping of one queue --------------------------------------------------------

uint64_t QueueVerdicts::Arrived(uint32_t id) {
    // The first id starts the count a wrap above 0, so that an older one still has a place.
    uint64_t place = uint64_t(1) << 32 | id;
    if (any_) place = newest_ + uint64_t(int64_t(int32_t(id - uint32_t(newest_))));
    // The kernel numbers a queue's packets one by one as it sends them: a gap is packets it
    // numbered and could not send.
    if (any_ && place > newest_ + 1) skipped_ += place - newest_ - 1;
    any_ = true;
    newest_ = std::max(newest_, place);
    undecided_.insert(place);
    return place;
}

void QueueVerdicts::Accept(uint64_t place) {
    undecided_.erase(place);
    accepted_.push_back(place);
}

void QueueVerdicts::Drop(uint64_t place, std::vector<KernelVerdict>& out) {
    undecided_.erase(place);
    out.push_back({number_, uint32_t(place), false, false});
}

void QueueVerdicts::Flush(std::vector<KernelVerdict>& out) {
    if (accepted_.empty()) return;
    const uint64_t oldest = undecided_.empty() ? UINT64_MAX : *undecided_.begin();
    uint64_t top = 0;
    bool batch = false;
    for (uint64_t place : accepted_) {
        if (place < oldest) {
            top = std::max(top, place);
            batch = true;
        } else {
            out.push_back({number_, uint32_t(place), true, false});
        }
    }
    if (batch) out.push_back({number_, uint32_t(top), true, true});
    accepted_.clear();
}

void QueueVerdicts::DropAll(std::vector<KernelVerdict>& out) {
    Flush(out);
    for (uint64_t place : undecided_) out.push_back({number_, uint32_t(place), false, false});
    undecided_.clear();
}

// --- NFQUEUE and the raw sockets -----------------------------------------------------------

namespace {

using platform::UniqueFd;

constexpr uint32_t kKernelQueueLength = 65536;
constexpr size_t kMessageBatch = 64;  // messages read per system call

// The chains let packets with the daemon's mark pass: what is sent here is not queued again.
UniqueFd MarkedRawSocket(int family) {
    UniqueFd fd(::socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    const uint32_t mark = kInjectMark;
    if (fd && ::setsockopt(fd.Get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return {};
    return fd;
}

// One queue of the kernel's table of this network namespace's queues.
struct QueueRow {
    uint32_t peer = 0;     // the port id of the socket it is bound to
    uint32_t waiting = 0;  // packets it holds without a verdict
    uint32_t newest = 0;   // the id it gave last
};

// The table (nfnetlink_queue, a line per bound queue: number, peer, waiting, copy mode, copy
// range, dropped, dropped at the socket, newest id, 1) of the calling thread's network
// namespace; none when it cannot be read.
std::optional<std::map<uint16_t, QueueRow>> ReadQueueTable() {
    FILE* file = std::fopen("/proc/thread-self/net/netfilter/nfnetlink_queue", "re");
    if (!file) return std::nullopt;
    std::map<uint16_t, QueueRow> table;
    unsigned number, peer, waiting, mode, range, dropped, userDropped, newest;
    int one;
    while (std::fscanf(file, "%u %u %u %u %u %u %u %u %d", &number, &peer, &waiting, &mode, &range,
                       &dropped, &userDropped, &newest, &one) == 9)
        table[uint16_t(number)] = {peer, waiting, newest};
    std::fclose(file);
    return table;
}

// One configuration message for a queue: the command, and for a binding the copy mode, the
// length and no fail-open. Whether the kernel took it (when `ack` is asked).
bool Configure(int fd, uint16_t number, uint8_t command, uint32_t length, bool ack) {
    uint8_t m[128] = {};
    size_t at = NLMSG_HDRLEN;
    nfgenmsg family{AF_UNSPEC, NFNETLINK_V0, htons(number)};
    std::memcpy(m + at, &family, sizeof family);
    at += NLMSG_ALIGN(sizeof family);
    auto attribute = [&](uint16_t type, const void* value, size_t size) {
        nlattr a{uint16_t(NLA_HDRLEN + size), type};
        std::memcpy(m + at, &a, sizeof a);
        std::memcpy(m + at + NLA_HDRLEN, value, size);
        at += NLA_ALIGN(NLA_HDRLEN + size);
    };
    nfqnl_msg_config_cmd cmd{command, 0, 0};
    attribute(NFQA_CFG_CMD, &cmd, sizeof cmd);
    if (command == NFQNL_CFG_CMD_BIND) {
        nfqnl_msg_config_params params{htonl(0xFFFF), NFQNL_COPY_PACKET};
        attribute(NFQA_CFG_PARAMS, &params, sizeof params);
        const uint32_t maxlen = htonl(length), mask = htonl(NFQA_CFG_F_FAIL_OPEN), flags = 0;
        attribute(NFQA_CFG_QUEUE_MAXLEN, &maxlen, sizeof maxlen);
        attribute(NFQA_CFG_MASK, &mask, sizeof mask);
        attribute(NFQA_CFG_FLAGS, &flags, sizeof flags);
    }
    nlmsghdr header{};
    header.nlmsg_len = uint32_t(at);
    header.nlmsg_type = uint16_t(NFNL_SUBSYS_QUEUE << 8 | NFQNL_MSG_CONFIG);
    header.nlmsg_flags = uint16_t(NLM_F_REQUEST | (ack ? NLM_F_ACK : 0));
    header.nlmsg_seq = number;
    std::memcpy(m, &header, sizeof header);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do sent = ::sendto(fd, m, at, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(at)) return false;
    if (!ack) return true;
    uint8_t reply[256];
    for (;;) {
        const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < ssize_t(NLMSG_HDRLEN + sizeof(nlmsgerr))) return false;
        nlmsghdr h;
        std::memcpy(&h, reply, sizeof h);
        if (h.nlmsg_type != NLMSG_ERROR || h.nlmsg_seq != number) continue;
        nlmsgerr e;
        std::memcpy(&e, reply + NLMSG_HDRLEN, sizeof e);
        errno = -e.error;
        return e.error == 0;
    }
}

class NfqueueKernel final : public PacketKernel {
public:
    ~NfqueueKernel() override {
        for (auto& [number, queue] : queues_) nfq_destroy_queue(queue.handle);
        if (nfq_) nfq_close(nfq_);
    }

    bool Open(std::string* error, bool* unavailable) {
        auto fail = [&](const std::string& what) {
            *error = what + ": " + std::strerror(errno);
            return false;
        };
        nfq_ = nfq_open();
        if (!nfq_) {
            *unavailable = true;
            return fail("NFQUEUE cannot be opened");
        }
        nfq_unbind_pf(nfq_, AF_INET);
        nfq_bind_pf(nfq_, AF_INET);
        nfq_unbind_pf(nfq_, AF_INET6);
        nfq_bind_pf(nfq_, AF_INET6);
        fd_ = nfq_fd(nfq_);
        nfnl_rcvbufsiz(nfq_nfnlh(nfq_), 16 << 20);
        loopback_ = if_nametoindex("lo");
        raw4_ = MarkedRawSocket(AF_INET);
        raw6_ = MarkedRawSocket(AF_INET6);
        if (!raw4_ || !raw6_) return fail("raw sockets cannot be opened");
        return true;
    }

    int Fd() const override { return fd_; }

    bool OpenQueue(uint16_t number) override {
        Queue& queue = queues_[number];
        queue.kernel = this;
        queue.number = number;
        queue.handle = nfq_create_queue(nfq_, number, &OnPacket, &queue);
        if (!queue.handle) {
            queues_.erase(number);
            return false;
        }
        nfq_set_mode(queue.handle, NFQNL_COPY_PACKET, 0xFFFF);
        nfq_set_queue_maxlen(queue.handle, kKernelQueueLength);
        // A full kernel queue or a full socket lets packets through.
        nfq_set_queue_flags(queue.handle, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN);
        return true;
    }

    void CloseQueue(uint16_t number) override {
        auto it = queues_.find(number);
        if (it == queues_.end()) return;
        nfq_destroy_queue(it->second.handle);
        queues_.erase(it);
    }

    bool Read(int batches, const std::function<void(const KernelPacket&)>& take, bool* drained) override {
        bool any = false;
        take_ = &take;
        for (int turn = 0; turn < batches; ++turn) {
            const int got = batch_.Read(fd_);
            *drained = got < int(batch_.Count());
            if (got < 0) {
                if (errno == ENOBUFS) continue;  // the kernel let those packets through (fail-open)
                break;
            }
            any = any || got > 0;
            for (int i = 0; i < got; ++i) {
                auto message = batch_.Message(size_t(i));
                nfq_handle_packet(nfq_, reinterpret_cast<char*>(message.data()), int(message.size()));
            }
            if (size_t(got) < batch_.Count()) break;
        }
        take_ = nullptr;
        return any;
    }

    void Give(std::span<const KernelVerdict> verdicts) override {
        AppendVerdicts(verdicts, verdicts_);
        SendVerdicts(fd_, verdicts_);
    }

    UniqueFd HandQueues(std::span<const uint16_t> numbers, uint32_t length) override {
        UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
        sockaddr_nl self{};
        self.nl_family = AF_NETLINK;
        if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) return {};
        int size = 16 << 20;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        // Nobody else reads the socket yet: each binding's acknowledgement is waited for here,
        // never longer than a second.
        timeval limit{1, 0};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        for (size_t i = 0; i < numbers.size(); ++i) {
            if (!Configure(fd.Get(), numbers[i], NFQNL_CFG_CMD_BIND, length, true)) {
                TakeBack(fd.Get(), numbers.first(i));
                return {};
            }
        }
        limit = {0, 0};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }

    std::optional<uint64_t> Waiting(std::span<const uint16_t> numbers) override {
        const auto table = ReadQueueTable();
        if (!table) return std::nullopt;
        uint64_t waiting = 0;
        for (uint16_t number : numbers) {
            if (auto it = table->find(number); it != table->end()) waiting += it->second.waiting;
        }
        return waiting;
    }

    std::optional<uint64_t> TakeBack(int fd, std::span<const uint16_t> numbers) override {
        return TakeBackQueues(fd, numbers);
    }

    UniqueFd HandSender() override { return MarkedRawSocket(AF_INET); }

    std::vector<Injection> Inject(std::span<const std::vector<uint8_t>> packets) override {
        std::vector<Injection> outcomes(packets.size());
        for (bool ipv6 : {false, true}) {
            std::vector<size_t> family;
            std::vector<std::span<const uint8_t>> bytes;
            for (size_t i = 0; i < packets.size(); ++i) {
                if (((packets[i][0] >> 4) == 6) != ipv6) continue;
                family.push_back(i);
                bytes.emplace_back(packets[i]);
            }
            std::vector<int> errors(family.size());
            SendRaw(ipv6 ? raw6_.Get() : raw4_.Get(), bytes, errors);
            for (size_t k = 0; k < family.size(); ++k) {
                const int e = errors[k];
                outcomes[family[k]] = e == 0 ? Injection{Status::Success, uint32_t(bytes[k].size())}
                                      : e == ENOMEM || e == ENOBUFS ? Injection{Status::InsufficientResources, 0}
                                                                    : Injection{Status::InvalidParameter, 0};
            }
        }
        return outcomes;
    }

private:
    struct Queue {
        NfqueueKernel* kernel = nullptr;
        uint16_t number = 0;
        nfq_q_handle* handle = nullptr;
    };

    static int OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context) {
        auto* queue = static_cast<Queue*>(context);
        queue->kernel->Take(queue->number, data);
        return 0;
    }

    void Take(uint16_t number, nfq_data* data) {
        const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
        if (!header || !take_) return;
        KernelPacket p;
        p.queue = number;
        p.id = ntohl(header->packet_id);
        p.hook = header->hook == NF_INET_LOCAL_IN ? Hook::Inbound
                 : header->hook == NF_INET_FORWARD ? Hook::Forward
                                                   : Hook::Outbound;
        p.inDevice = nfq_get_indev(data);
        p.outDevice = nfq_get_outdev(data);
        p.loopback = p.hook != Hook::Forward && loopback_ != 0 && (p.inDevice == loopback_ || p.outDevice == loopback_);
        p.checksumPending = (nfq_get_skbinfo(data) & NFQA_SKB_CSUMNOTREADY) != 0;
        unsigned char* payload = nullptr;
        const int length = nfq_get_payload(data, &payload);
        p.copied = length >= 0;
        if (p.copied) p.bytes = std::span<const uint8_t>(payload, size_t(length));
        (*take_)(p);
    }

    nfq_handle* nfq_ = nullptr;
    int fd_ = -1;
    uint32_t loopback_ = 0;
    UniqueFd raw4_, raw6_;
    std::map<uint16_t, Queue> queues_;  // node-based: each queue's address is its callback's context
    MessageBatch batch_{kMessageBatch};
    const std::function<void(const KernelPacket&)>* take_ = nullptr;
    std::vector<uint8_t> verdicts_;
};

constexpr size_t kVerdictSize =
    NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)) + NLA_HDRLEN + NLA_ALIGN(sizeof(nfqnl_msg_verdict_hdr));
constexpr size_t kMaxSend = kVerdictSize * 1024;

}  // namespace

void AppendVerdicts(std::span<const KernelVerdict> verdicts, std::vector<uint8_t>& out) {
    for (const KernelVerdict& v : verdicts) {
        const size_t at = out.size();
        out.resize(at + kVerdictSize);
        uint8_t* m = out.data() + at;
        nlmsghdr header{};
        header.nlmsg_len = kVerdictSize;
        header.nlmsg_type = uint16_t(NFNL_SUBSYS_QUEUE << 8 | (v.upTo ? NFQNL_MSG_VERDICT_BATCH : NFQNL_MSG_VERDICT));
        header.nlmsg_flags = NLM_F_REQUEST;
        nfgenmsg family{AF_UNSPEC, NFNETLINK_V0, htons(v.queue)};
        nlattr attribute{uint16_t(NLA_HDRLEN + sizeof(nfqnl_msg_verdict_hdr)), NFQA_VERDICT_HDR};
        nfqnl_msg_verdict_hdr body{htonl(v.accept ? NF_ACCEPT : NF_DROP), htonl(v.id)};
        std::memcpy(m, &header, sizeof header);
        std::memcpy(m + NLMSG_HDRLEN, &family, sizeof family);
        std::memcpy(m + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof family), &attribute, sizeof attribute);
        std::memcpy(m + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof family) + NLA_HDRLEN, &body, sizeof body);
    }
}

void SendVerdicts(int fd, std::vector<uint8_t>& messages) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (size_t at = 0; at < messages.size();) {
        const size_t chunk = std::min(messages.size() - at, kMaxSend);
        ssize_t sent = ::sendto(fd, messages.data() + at, chunk, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
            // The kernel is short of memory for a moment; a verdict must not be lost.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
            continue;
        }
        at += chunk;  // any other failure: the kernel refused these verdicts outright
    }
    messages.clear();
}

std::optional<std::set<uint16_t>> BoundQueues() {
    const auto table = ReadQueueTable();
    if (!table) return std::nullopt;
    std::set<uint16_t> bound;
    for (const auto& [number, row] : *table) bound.insert(number);
    return bound;
}

std::optional<std::map<uint16_t, uint64_t>> QueuesBoundTo(int socket) {
    sockaddr_nl self{};
    socklen_t length = sizeof self;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&self), &length) != 0) return std::nullopt;
    const auto table = ReadQueueTable();
    if (!table) return std::nullopt;
    std::map<uint16_t, uint64_t> queues;
    for (const auto& [number, row] : *table)
        if (row.peer == self.nl_pid) queues[number] = row.waiting;
    return queues;
}

std::optional<uint64_t> TakeBackQueues(int socket, std::span<const uint16_t> numbers) {
    // The kernel's table tells what each queue holds and its newest id: one batch accept up to
    // that id lets through all of it, read by the reader or not (the kernel takes a verdict on
    // the socket the queue is bound to, which this copy is). Nothing diverts to the queues any
    // more by now; a packet that was on its way meanwhile is found by the next round.
    std::optional<uint64_t> let = 0;
    for (int round = 0; round < 3 && let; ++round) {
        const auto table = ReadQueueTable();
        if (!table) {
            let.reset();
            break;
        }
        std::vector<KernelVerdict> verdicts;
        for (uint16_t number : numbers) {
            const auto it = table->find(number);
            if (it == table->end() || it->second.waiting == 0) continue;
            verdicts.push_back({number, it->second.newest, true, true});
            *let += it->second.waiting;
        }
        if (verdicts.empty()) break;
        std::vector<uint8_t> messages;
        AppendVerdicts(verdicts, messages);
        SendVerdicts(socket, messages);  // taken in the write: netlink runs it in this call
    }
    // No acknowledgement: a reader may be reading the socket, and the kernel has done the
    // unbinding when the write returns.
    for (uint16_t number : numbers) Configure(socket, number, NFQNL_CFG_CMD_UNBIND, 0, false);
    return let;
}

std::unique_ptr<PacketKernel> OpenKernel(std::string* error, bool* unavailable) {
    *unavailable = false;
    auto kernel = std::make_unique<NfqueueKernel>();
    if (!kernel->Open(error, unavailable)) return nullptr;
    return kernel;
}

}  // namespace netfilter
