#include "netfilter/device_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
}

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "netfilter/filter_program.h"
#include "netfilter/kernel_match.h"
#include "netfilter/protocol.h"
#include "netfilter/rings.h"
#include "platform/driver_daemon.h"
#include "platform/unique_fd.h"

namespace netfilter {
namespace {

using platform::UniqueFd;

constexpr uint32_t kDefaultQueueLength = 1024;
constexpr uint32_t kDefaultQueueTime = 512;
constexpr uint32_t kKernelQueueLength = 65536;
constexpr int kMaxFilters = 64;
constexpr size_t kMessageBatch = 64;  // messages read per system call
constexpr int kKernelTurns = 8;       // system calls reading the kernel's packets per turn
constexpr int kRequestTurns = 16;     // ... and one client's requests
// Answers sent to a client in one message: a reader woken once takes a handful of packets,
// while a burst is still spread over the several threads that share one handle.
constexpr size_t kAnswersPerMessage = 16;
// While busy, the stop, the timers, new clients and what clients with rings send through
// their sockets are polled for at least this often.
constexpr std::chrono::microseconds kPollEvery{20};
// After packets went out through a ring while the kernel's queue was empty, the look reads
// only the rings this long: a verdict usually comes within it, and a read of the kernel's
// queue that finds nothing is a system call the verdict would wait behind.
constexpr std::chrono::microseconds kVerdictWait{5};

// Runs an iptables tool with a script on its standard input; 0 or an errno value.
int RunRestore(const char* tool, const std::string& script) {
    std::string command = std::string(tool) + " --noflush -w";
    FILE* pipe = ::popen(command.c_str(), "w");
    if (!pipe) return errno ? errno : EIO;
    std::fwrite(script.data(), 1, script.size(), pipe);
    int status = ::pclose(pipe);
    return status == 0 ? 0 : EIO;
}

std::string ReadCommand(const char* command) {
    std::string out;
    FILE* pipe = ::popen(command, "r");
    if (!pipe) return out;
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

// A script that removes every chain named by the prefix, and the jumps to them.
std::string RemovalScript(const std::string& saved) {
    std::vector<std::string> chains, jumps;
    size_t at = 0;
    while (at < saved.size()) {
        size_t end = saved.find('\n', at);
        if (end == std::string::npos) end = saved.size();
        std::string line = saved.substr(at, end - at);
        at = end + 1;
        if (line.rfind(std::string(":") + kChainPrefix, 0) == 0) {
            chains.push_back(line.substr(1, line.find(' ') - 1));
        } else if (line.rfind("-A ", 0) == 0 && line.find(std::string("-j ") + kChainPrefix) != std::string::npos &&
                   line.rfind(std::string("-A ") + kChainPrefix, 0) != 0) {
            jumps.push_back("-D " + line.substr(3));
        }
    }
    if (chains.empty() && jumps.empty()) return {};
    std::string script = "*mangle\n";
    for (const auto& jump : jumps) script += jump + "\n";
    for (const auto& chain : chains) script += "-F " + chain + "\n";
    for (const auto& chain : chains) script += "-X " + chain + "\n";
    return script + "COMMIT\n";
}

// A word at a time; `skip` (two bytes at that offset) is left out.
uint64_t HashBytes(std::span<const uint8_t> bytes, size_t skip = SIZE_MAX) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (skip != SIZE_MAX && skip < i + 8 && skip + 2 > i) {
            for (size_t k = std::max(skip, i); k < std::min(skip + 2, i + 8); ++k)
                reinterpret_cast<uint8_t*>(&word)[k - i] = 0;
        }
        h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    for (; i < bytes.size(); ++i) {
        const bool skipped = skip != SIZE_MAX && (i == skip || i == skip + 1);
        h = (h ^ (skipped ? 0 : bytes[i])) * 0x94D049BB133111EBull;
    }
    return h ^ (h >> 29);
}

// Where a packet's TCP or UDP checksum lies; SIZE_MAX for other packets.
size_t ChecksumOffset(const DecodedPacket& d) {
    if (d.tcp) return d.transport + 16;
    if (d.udp) return d.transport + 6;
    return SIZE_MAX;
}

// A packet handed back is the held one when everything but its transport checksum is the
// same: the reader fills in a checksum the daemon delivered as 0 (left to the device),
// and the held original then goes on with the kernel's own.
struct HeldKey {
    uint64_t hash = 0;
    size_t checksumAt = SIZE_MAX;
    static HeldKey Of(std::span<const uint8_t> bytes) {
        auto decoded = DecodePacket(bytes, {});
        const size_t at = decoded ? ChecksumOffset(*decoded) : SIZE_MAX;
        return {HashBytes(bytes, at), at};
    }
};
bool SamePacket(std::span<const uint8_t> held, std::span<const uint8_t> other, size_t checksumAt) {
    if (held.size() != other.size()) return false;
    if (checksumAt >= held.size()) return std::equal(held.begin(), held.end(), other.begin());
    return std::equal(held.begin(), held.begin() + long(checksumAt), other.begin()) &&
           std::equal(held.begin() + long(checksumAt) + 2, held.end(), other.begin() + long(checksumAt) + 2);
}

// The same value for both directions of a TCP connection; 0 for other packets.
uint64_t TcpConnection(const DecodedPacket& d) {
    if (!d.tcp) return 0;
    const size_t addressAt = d.ipv4 ? 12 : 8, addressSize = d.ipv4 ? 4 : 16;
    const uint8_t* b = d.bytes.data();
    std::array<uint8_t, 18> one{}, other{};
    std::memcpy(one.data(), b + addressAt, addressSize);
    std::memcpy(one.data() + 16, b + d.transport, 2);
    std::memcpy(other.data(), b + addressAt + addressSize, addressSize);
    std::memcpy(other.data() + 16, b + d.transport + 2, 2);
    if (other < one) std::swap(one, other);
    std::array<uint8_t, 36> both;
    std::memcpy(both.data(), one.data(), 18);
    std::memcpy(both.data() + 18, other.data(), 18);
    return HashBytes(both) | 1;
}

// Verdicts written as netlink messages into one buffer and sent to the kernel together.
class VerdictBatch {
public:
    void Add(uint16_t queue, uint32_t id, uint32_t verdict, bool upTo) {
        const size_t at = buffer_.size();
        buffer_.resize(at + kMessageSize);
        uint8_t* m = buffer_.data() + at;
        nlmsghdr header{};
        header.nlmsg_len = kMessageSize;
        header.nlmsg_type = uint16_t(NFNL_SUBSYS_QUEUE << 8 | (upTo ? NFQNL_MSG_VERDICT_BATCH : NFQNL_MSG_VERDICT));
        header.nlmsg_flags = NLM_F_REQUEST;
        nfgenmsg family{AF_UNSPEC, NFNETLINK_V0, htons(queue)};
        nlattr attribute{uint16_t(NLA_HDRLEN + sizeof(nfqnl_msg_verdict_hdr)), NFQA_VERDICT_HDR};
        nfqnl_msg_verdict_hdr body{htonl(verdict), htonl(id)};
        std::memcpy(m, &header, sizeof header);
        std::memcpy(m + NLMSG_HDRLEN, &family, sizeof family);
        std::memcpy(m + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof family), &attribute, sizeof attribute);
        std::memcpy(m + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof family) + NLA_HDRLEN, &body, sizeof body);
    }
    bool Empty() const { return buffer_.empty(); }
    // Sends what was added, in order (a drop written before a batch accept stays a drop).
    void Flush(int fd) {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        for (size_t at = 0; at < buffer_.size();) {
            const size_t chunk = std::min(buffer_.size() - at, kMaxSend);
            ssize_t sent = ::sendto(fd, buffer_.data() + at, chunk, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
                // The kernel is short of memory for a moment; a verdict must not be lost.
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 10);
                continue;
            }
            at += chunk;  // any other failure: the kernel refused these verdicts outright
        }
        buffer_.clear();
    }

private:
    static constexpr size_t kMessageSize =
        NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)) + NLA_HDRLEN + NLA_ALIGN(sizeof(nfqnl_msg_verdict_hdr));
    static constexpr size_t kMaxSend = kMessageSize * 1024;
    std::vector<uint8_t> buffer_;
};

// New packets (not held ones) to send through the raw sockets, sent together with one
// system call per family at the end of a turn; a SEND that asked for an answer gets it then.
class InjectionBatch {
public:
    struct Outcome {
        uint32_t filter, request;
        bool ring;  // the request came through the client's ring
        Status status;
        uint32_t length;
    };
    void Add(uint32_t filter, uint32_t request, bool ring, std::vector<uint8_t> packet) {
        queued_.push_back({filter, request, ring, std::move(packet)});
    }
    bool Empty() const { return queued_.empty(); }
    // Sends everything queued, in order within each family; the outcome of each packet.
    std::vector<Outcome> Flush(int raw4, int raw6) {
        std::vector<Outcome> outcomes;
        for (bool ipv6 : {false, true}) {
            std::vector<Queued*> packets;
            for (Queued& q : queued_)
                if (((q.bytes[0] >> 4) == 6) == ipv6) packets.push_back(&q);
            std::vector<mmsghdr> headers(packets.size());
            std::vector<iovec> iov(packets.size());
            std::vector<sockaddr_in> to4(packets.size());
            std::vector<sockaddr_in6> to6(packets.size());
            for (size_t i = 0; i < packets.size(); ++i) {
                const std::vector<uint8_t>& b = packets[i]->bytes;
                iov[i] = {const_cast<uint8_t*>(b.data()), b.size()};
                headers[i].msg_hdr.msg_iov = &iov[i];
                headers[i].msg_hdr.msg_iovlen = 1;
                if (ipv6) {
                    to6[i].sin6_family = AF_INET6;
                    std::memcpy(&to6[i].sin6_addr, &b[24], 16);
                    headers[i].msg_hdr.msg_name = &to6[i];
                    headers[i].msg_hdr.msg_namelen = sizeof to6[i];
                } else {
                    to4[i].sin_family = AF_INET;
                    std::memcpy(&to4[i].sin_addr, &b[16], 4);
                    headers[i].msg_hdr.msg_name = &to4[i];
                    headers[i].msg_hdr.msg_namelen = sizeof to4[i];
                }
            }
            for (size_t done = 0; done < packets.size();) {
                int sent = ::sendmmsg(ipv6 ? raw6 : raw4, headers.data() + done, unsigned(packets.size() - done), 0);
                if (sent < 0 && errno == EINTR) continue;
                if (sent <= 0) {
                    // The first packet that failed is answered with why; the rest go on.
                    const Status status = errno == ENOMEM || errno == ENOBUFS ? Status::InsufficientResources
                                                                              : Status::InvalidParameter;
                    outcomes.push_back({packets[done]->filter, packets[done]->request, packets[done]->ring, status, 0});
                    ++done;
                    continue;
                }
                for (int i = 0; i < sent; ++i, ++done)
                    outcomes.push_back({packets[done]->filter, packets[done]->request, packets[done]->ring,
                                        Status::Success, uint32_t(packets[done]->bytes.size())});
            }
        }
        queued_.clear();
        return outcomes;
    }

private:
    struct Queued {
        uint32_t filter, request;
        bool ring;
        std::vector<uint8_t> bytes;
    };
    std::vector<Queued> queued_;
};

struct Packet {
    int queue = -1;    // index into the filter's queues; -1: a copy (sniff), nothing held
    uint32_t id = 0;   // NFQUEUE packet id
    Address address;
    uint32_t epoch = 0;
    uint64_t connection = 0;  // TCP: one segment of a connection is out at a time
    HeldKey key;              // for finding it when it is handed back
    std::vector<uint8_t> bytes;  // as the reader sees them (the checksum rule applied)
};

struct Filter;

struct KernelQueue {
    DeviceDaemon::Impl* daemon = nullptr;
    Filter* filter = nullptr;
    int index = 0;
    uint16_t number = 0;
    nfq_q_handle* handle = nullptr;
    std::set<uint32_t> held;
    std::vector<uint32_t> accepted;  // verdicts still to send, batched where they can be
};

struct Filter {
    UniqueFd socket;
    uint32_t number = 0;
    uint8_t layerSet = 0, layer = 0;
    uint64_t flagsSet = 0, flags = 0;
    uint32_t prioritySet = 0, priority = 0;
    uint32_t queueLength = kDefaultQueueLength;
    uint32_t queueTime = kDefaultQueueTime;
    bool started = false;
    bool closing = false;
    std::vector<Instruction> program;
    LayerNeeds needs;
    std::string installed4, installed6;  // chains in place: their removal scripts
    UniqueFd timer;
    uint32_t epoch = 0;
    std::deque<Packet> queue;      // waiting for a RECV
    std::list<Packet> delivered;   // received, still held, waiting for a SEND or DISCARD
    std::unordered_multimap<uint64_t, std::list<Packet>::iterator> deliveredByHash;
    std::unordered_map<uint64_t, uint32_t> connectionsOut;  // TCP connections with a segment out
    struct Read {
        uint32_t id, room;
        bool ring;  // answered the way it came
    };
    std::deque<Read> reads;  // pending RECVs
    std::vector<std::unique_ptr<KernelQueue>> queues;
    MessageWriter outbox{kAnswersPerMessage};  // answers of this turn, sent together
    // Once the client asked for them. A request is answered the way it came: a client
    // waiting on the socket alone still gets its answers there.
    std::unique_ptr<SharedRings> rings;
    MessageWriter ringOutbox{kAnswersPerMessage};
    bool fromRing = false;  // the request at hand came through the ring
};

// Receive buffers, reused by every read of the loop: the kernel's packet messages and the
// clients' requests are read in batches into them.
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
    static constexpr size_t kRoom = kMaxMessage + 4096;
    std::vector<uint8_t> storage_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> headers_;
};

}  // namespace

struct DeviceDaemon::Impl {
    DaemonOptions options;
    UniqueFd listener, stop, raw4, raw6;
    nfq_handle* nfq = nullptr;
    int nfqFd = -1;
    uint32_t loopback = 0;
    uint32_t sequence = 0;
    std::map<uint32_t, std::unique_ptr<Filter>> filters;
    MessageBatch batch{kMessageBatch};
    std::vector<uint8_t> ringMessage = std::vector<uint8_t>(kMaxMessage);
    VerdictBatch verdicts;
    InjectionBatch injections;
    bool kernelDrained = false;  // the last read of the kernel's queue emptied it
    bool handedOut = false;      // this turn gave packets out through a ring
    std::chrono::steady_clock::time_point verdictDue{};

    ~Impl() {
        for (auto& [number, filter] : filters) CloseFilter(*filter);
        filters.clear();
        if (nfq) nfq_close(nfq);
        if (!options.socketPath.empty()) ::unlink(options.socketPath.c_str());
    }

    // --- verdicts ---------------------------------------------------------------

    void Verdict(KernelQueue& q, uint32_t id, uint32_t verdict) {
        q.held.erase(id);
        verdicts.Add(q.number, id, verdict, false);
    }
    void Accept(KernelQueue& q, uint32_t id) {
        q.held.erase(id);
        q.accepted.push_back(id);
    }
    // One batch verdict covers every accepted packet below the lowest one still held.
    void FlushVerdicts(KernelQueue& q) {
        if (q.accepted.empty()) return;
        uint32_t lowestHeld = q.held.empty() ? UINT32_MAX : *q.held.begin();
        uint32_t batchTop = 0;
        bool any = false;
        for (uint32_t id : q.accepted) {
            if (id < lowestHeld) {
                if (!any || id > batchTop) batchTop = id;
                any = true;
            } else {
                verdicts.Add(q.number, id, NF_ACCEPT, false);
            }
        }
        if (any) verdicts.Add(q.number, batchTop, NF_ACCEPT, true);
        q.accepted.clear();
    }
    // The end of a turn: every verdict decided, every new packet sent, then every answer.
    void FlushAll() {
        for (auto& [number, filter] : filters) {
            for (auto& q : filter->queues) FlushVerdicts(*q);
        }
        if (!verdicts.Empty()) verdicts.Flush(nfqFd);
        if (!injections.Empty()) {
            for (const auto& outcome : injections.Flush(raw4.Get(), raw6.Get())) {
                auto f = filters.find(outcome.filter);
                if (f != filters.end() && outcome.request != 0)
                    AnswerVia(*f->second, outcome.ring, outcome.request, outcome.status, outcome.length);
            }
        }
        for (auto& [number, filter] : filters) SendAnswers(*filter);
        if (std::exchange(handedOut, false)) verdictDue = std::chrono::steady_clock::now() + kVerdictWait;
    }
    void Discard(Filter& f, Packet& p) {
        if (p.queue >= 0) Verdict(*f.queues[p.queue], p.id, NF_DROP);
    }

    // --- held packets ------------------------------------------------------------

    void Hold(Filter& f, Packet p) {
        if (p.connection) ++f.connectionsOut[p.connection];
        const uint64_t hash = p.key.hash;
        f.delivered.push_back(std::move(p));
        f.deliveredByHash.emplace(hash, std::prev(f.delivered.end()));
        if (f.delivered.size() > f.queueLength) DropHeld(f, f.delivered.begin());
    }
    // Forgets a held packet whose verdict is decided.
    void Release(Filter& f, std::list<Packet>::iterator it) {
        auto [first, last] = f.deliveredByHash.equal_range(it->key.hash);
        for (auto at = first; at != last; ++at) {
            if (at->second == it) {
                f.deliveredByHash.erase(at);
                break;
            }
        }
        if (it->connection) {
            auto out = f.connectionsOut.find(it->connection);
            if (out != f.connectionsOut.end() && --out->second == 0) f.connectionsOut.erase(out);
        }
        f.delivered.erase(it);
    }
    void DropHeld(Filter& f, std::list<Packet>::iterator it) {
        Discard(f, *it);
        Release(f, it);
    }
    std::list<Packet>::iterator FindHeld(Filter& f, std::span<const uint8_t> bytes) {
        auto [first, last] = f.deliveredByHash.equal_range(HeldKey::Of(bytes).hash);
        for (auto at = first; at != last; ++at) {
            const Packet& held = *at->second;
            if (SamePacket(held.bytes, bytes, held.key.checksumAt)) return at->second;
        }
        return f.delivered.end();
    }

    // --- the packet path -------------------------------------------------------

    static int OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context) {
        auto* q = static_cast<KernelQueue*>(context);
        q->daemon->Classify(*q, data);
        return 0;
    }

    // Zeroes the TCP or UDP checksum that was not valid at capture.
    static void ApplyChecksumRule(std::vector<uint8_t>& bytes, const DecodedPacket& d) {
        const uint8_t validity = d.context.checksumValid;
        if (validity == 7) return;
        const size_t t = d.transport;
        if (d.tcp && !(validity & kTcpChecksumValid)) {
            bytes[t + 16] = bytes[t + 17] = 0;
        } else if (d.udp && !(validity & kUdpChecksumValid)) {
            bytes[t + 6] = bytes[t + 7] = 0;
        }
    }

    void Classify(KernelQueue& q, nfq_data* data) {
        Filter& f = *q.filter;
        nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
        if (!header) return;
        uint32_t id = ntohl(header->packet_id);
        q.held.insert(id);
        unsigned char* payload = nullptr;
        int length = nfq_get_payload(data, &payload);
        if (length < 0 || f.closing || !f.started) return Accept(q, id);
        PacketContext context;
        bool inbound = header->hook == NF_INET_LOCAL_IN;
        context.direction = inbound ? 1 : 0;
        context.interfaceIndex = inbound ? nfq_get_indev(data) : nfq_get_outdev(data);
        bool isLoopback = header->hook != NF_INET_FORWARD && loopback != 0 &&
                          (nfq_get_indev(data) == loopback || nfq_get_outdev(data) == loopback);
        std::span<const uint8_t> bytes(payload, size_t(length));
        bool ipv6 = length > 0 && (payload[0] >> 4) == 6;
        if (isLoopback) {
            context.checksumValid = 0;
        } else if (inbound) {
            context.checksumValid = 7;
        } else {
            // Checksums the stack leaves to the device are not yet valid.
            bool pending = (nfq_get_skbinfo(data) & NFQA_SKB_CSUMNOTREADY) != 0;
            context.checksumValid = uint8_t((ipv6 ? kIpv4ChecksumValid : 0) |
                                            (pending ? 0 : kTcpChecksumValid | kUdpChecksumValid));
        }
        auto decoded = DecodePacket(bytes, context);
        if (!decoded || !Evaluate(f.program, *decoded)) return Accept(q, id);
        bool sniff = f.flags & 1, drop = f.flags & 2;
        if (drop) return Verdict(q, id, NF_DROP);
        Packet p;
        p.queue = sniff ? -1 : q.index;
        p.id = id;
        p.address = {context.interfaceIndex, 0, context.direction};
        p.epoch = f.epoch;
        p.bytes.assign(bytes.begin(), bytes.end());
        ApplyChecksumRule(p.bytes, *decoded);
        p.key = {HashBytes(p.bytes, ChecksumOffset(*decoded)), ChecksumOffset(*decoded)};
        if (!sniff) p.connection = TcpConnection(*decoded);
        if (sniff) Accept(q, id);
        f.queue.push_back(std::move(p));
        if (f.queue.size() > f.queueLength) {
            // The new packet is kept; the oldest makes room.
            Discard(f, f.queue.front());
            f.queue.pop_front();
        }
        ServiceReads(f);
    }

    // Reads what the kernel queued, a batch per system call and a few batches per turn, so
    // that a steady stream of packets never starves the readers' requests (which are what
    // frees the held packets).
    bool ReadKernel(int turns) {
        bool any = false;
        for (int turn = 0; turn < turns; ++turn) {
            int got = batch.Read(nfqFd);
            kernelDrained = got < int(batch.Count());
            if (got < 0) {
                if (errno == ENOBUFS) continue;  // the kernel let those packets through (fail-open)
                break;
            }
            any = any || got > 0;
            for (int i = 0; i < got; ++i) {
                auto message = batch.Message(size_t(i));
                nfq_handle_packet(nfq, reinterpret_cast<char*>(message.data()), int(message.size()));
            }
            if (size_t(got) < batch.Count()) break;
        }
        return any;
    }

    // --- answers ---------------------------------------------------------------

    void AnswerVia(Filter& f, bool ring, uint32_t id, Status status, uint32_t count = 0,
                   const std::array<uint8_t, kAddressSize>& address = {}, std::span<const uint8_t> data = {}) {
        (ring ? f.ringOutbox : f.outbox).AddAnswer(id, status, count, address, data);
    }
    void Answer(Filter& f, uint32_t id, Status status, uint32_t count = 0,
                const std::array<uint8_t, kAddressSize>& address = {}, std::span<const uint8_t> data = {}) {
        AnswerVia(f, f.fromRing, id, status, count, address, data);
    }
    // The answer of a SEND or DISCARD, unless its request id is 0: a reader that does not
    // wait for them (the packet threads) is spared a message per packet.
    void Reply(Filter& f, const Request& r, Status status, uint32_t count = 0) {
        if (r.id != 0) Answer(f, r.id, status, count);
    }
    // A reader that does not read its answers loses its handle.
    void SendAnswers(Filter& f) {
        if (f.outbox.Empty() && f.ringOutbox.Empty()) return;
        std::vector<std::span<const uint8_t>> messages;
        // The ring's answers while it has room, the rest (in order) through the socket.
        if (!f.ringOutbox.Empty()) {
            size_t put = f.rings->ToClient().PutAll(f.ringOutbox, f.socket.Get());
            if (f.rings->ToClient().Corrupt()) {
                f.closing = true;
                f.outbox.Clear();
                return f.ringOutbox.Clear();
            }
            for (; put < f.ringOutbox.Count(); ++put) messages.push_back(f.ringOutbox.Message(put));
        }
        for (size_t i = 0; i < f.outbox.Count(); ++i) messages.push_back(f.outbox.Message(i));
        std::vector<mmsghdr> headers(messages.size());
        std::vector<iovec> iov(messages.size());
        for (size_t i = 0; i < messages.size(); ++i) {
            iov[i] = {const_cast<uint8_t*>(messages[i].data()), messages[i].size()};
            headers[i].msg_hdr.msg_iov = &iov[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        size_t done = 0;
        while (done < headers.size() && !f.closing) {
            int sent = ::sendmmsg(f.socket.Get(), headers.data() + done, unsigned(headers.size() - done),
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) f.closing = true;
            else done += size_t(sent);
        }
        f.outbox.Clear();
        f.ringOutbox.Clear();
    }

    void ServiceReads(Filter& f) {
        while (!f.closing && !f.reads.empty()) {
            // A connection's next segment waits until the one out is answered, so that
            // the reader's threads see a connection's segments in order.
            auto it = f.queue.begin();
            while (it != f.queue.end() && it->connection && f.connectionsOut.count(it->connection)) ++it;
            if (it == f.queue.end()) return;
            Packet p = std::move(*it);
            f.queue.erase(it);
            const Filter::Read read = f.reads.front();
            f.reads.pop_front();
            const size_t copied = std::min<size_t>(read.room, p.bytes.size());
            AnswerVia(f, read.ring, read.id, Status::Success, uint32_t(copied), EncodeAddress(p.address),
                      std::span(p.bytes.data(), copied));
            handedOut = handedOut || read.ring;
            if (p.queue >= 0) {
                p.epoch = f.epoch;
                Hold(f, std::move(p));
            }
        }
    }

    // Drops what has waited between one and two queue times, then flips the epoch.
    void OnTimer(Filter& f) {
        uint64_t expirations;
        while (::read(f.timer.Get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
        }
        while (!f.queue.empty() && f.queue.front().epoch != f.epoch) {
            Discard(f, f.queue.front());
            f.queue.pop_front();
        }
        while (!f.delivered.empty() && f.delivered.front().epoch != f.epoch) DropHeld(f, f.delivered.begin());
        f.epoch ^= 1;
        ArmTimer(f);
        ServiceReads(f);  // a connection whose segment expired may send its next one
    }
    void ArmTimer(Filter& f) {
        itimerspec spec{};
        spec.it_value.tv_sec = f.queueTime / 1000;
        spec.it_value.tv_nsec = long(f.queueTime % 1000) * 1000000;
        timerfd_settime(f.timer.Get(), 0, &spec, nullptr);
    }

    // --- chains ------------------------------------------------------------------

    std::string Target(const Filter& f) const {
        uint16_t first = f.queues.front()->number;
        if (f.queues.size() == 1) return "NFQUEUE --queue-num " + std::to_string(first) + " --queue-bypass";
        // Balanced by addresses, so both directions of a connection share a queue.
        return "NFQUEUE --queue-balance " + std::to_string(first) + ":" +
               std::to_string(first + f.queues.size() - 1) + " --queue-bypass";
    }

    // Builds the install script of one family and the script that undoes it: a chain per
    // hook the program can match at, holding one queue rule per way it can accept there.
    std::pair<std::string, std::string> Scripts(const Filter& f, bool ipv6, bool in, bool out, bool fwd) const {
        std::string install = "*mangle\n", removal = "*mangle\n";
        std::string prefix = std::string(kChainPrefix) + std::to_string(f.number) + "-";
        char mark[64];
        std::snprintf(mark, sizeof mark, "-m mark --mark 0x%x/0x%x -j RETURN", kInjectMark, kInjectMarkMask);
        bool any = false;
        for (auto [wanted, hook, suffix, builtin] :
             {std::tuple{in, Hook::Inbound, "IN", "INPUT"}, std::tuple{out, Hook::Outbound, "OUT", "OUTPUT"},
              std::tuple{fwd, Hook::Forward, "FWD", "FORWARD"}}) {
            if (!wanted) continue;
            const std::vector<KernelRule> rules = QueueRules(f.program, hook, ipv6);
            if (rules.empty()) continue;
            any = true;
            std::string chain = prefix + suffix;
            install += ":" + chain + " - [0:0]\n";
            install += "-A " + chain + " " + mark + "\n";
            for (const KernelRule& rule : rules) {
                const std::string match = RenderRule(rule, ipv6);
                install += "-A " + chain + (match.empty() ? "" : " " + match) + " -j " + Target(f) + "\n";
            }
            install += "-I " + std::string(builtin) + " 1 -j " + chain + "\n";
            removal += "-D " + std::string(builtin) + " -j " + chain + "\n-F " + chain + "\n-X " + chain + "\n";
        }
        if (!any) return {};
        return {install + "COMMIT\n", removal + "COMMIT\n"};
    }

    int InstallChains(Filter& f) {
        const LayerNeeds& n = f.needs;
        auto [install4, removal4] = Scripts(f, false, n.inboundIpv4, n.outboundIpv4, n.forwardIpv4);
        auto [install6, removal6] = Scripts(f, true, n.inboundIpv6, n.outboundIpv6, n.forwardIpv6);
        if (!install4.empty()) {
            if (int rc = RunRestore("iptables-restore", install4)) return rc;
            f.installed4 = removal4;
        }
        if (!install6.empty()) {
            if (int rc = RunRestore("ip6tables-restore", install6)) {
                RemoveChains(f);
                return rc;
            }
            f.installed6 = removal6;
        }
        return 0;
    }
    void RemoveChains(Filter& f) {
        if (!f.installed4.empty()) RunRestore("iptables-restore", f.installed4);
        if (!f.installed6.empty()) RunRestore("ip6tables-restore", f.installed6);
        f.installed4.clear();
        f.installed6.clear();
    }

    // --- handles ---------------------------------------------------------------

    void CloseFilter(Filter& f) {
        f.closing = true;
        RemoveChains(f);  // no new packets from here on
        ReadKernel(INT32_MAX);  // packets already on their way get their verdicts below
        for (Packet& p : f.queue) Discard(f, p);
        f.queue.clear();
        while (!f.delivered.empty()) DropHeld(f, f.delivered.begin());
        for (auto& q : f.queues) {
            FlushVerdicts(*q);
            // Anything read but never decided (cannot happen, but nothing stays held).
            for (uint32_t id : std::vector<uint32_t>(q->held.begin(), q->held.end())) Verdict(*q, id, NF_DROP);
        }
        if (!verdicts.Empty()) verdicts.Flush(nfqFd);
        for (auto& q : f.queues) nfq_destroy_queue(q->handle);
        f.queues.clear();
        f.outbox.Clear();
        f.ringOutbox.Clear();
    }

    void Accepted() {
        UniqueFd fd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) return;
        if (!platform::drivers::PeerIsRoot(fd.Get()) || filters.size() >= kMaxFilters) return;
        int size = 4 << 20;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
        uint32_t number = 0;
        while (filters.count(number)) ++number;
        auto f = std::make_unique<Filter>();
        f->socket = std::move(fd);
        f->number = number;
        f->prioritySet = f->priority = (1000u << 16) | (++sequence & 0xFFFF);
        f->timer.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        filters[number] = std::move(f);
    }

    Status StartFilter(Filter& f, const Request& r) {
        if (f.started) return Status::InvalidDeviceState;
        f.started = true;  // one attempt per handle, also when it fails
        f.layer = f.layerSet;
        f.flags = f.flagsSet;
        f.priority = f.prioritySet;
        auto program = DecodeProgram(r.data);
        if (!program || !ValidateProgram(*program)) return Status::InvalidParameter;
        f.program = std::move(*program);
        f.needs = AnalyseProgram(f.program, f.layer);
        const LayerNeeds& n = f.needs;
        Status status = Status::Success;
        if (n.inboundIpv4 || n.outboundIpv4 || n.inboundIpv6 || n.outboundIpv6 || n.forwardIpv4 || n.forwardIpv6) {
            int per = options.queuesPerFilter;
            for (int i = 0; i < per && status == Status::Success; ++i) {
                auto q = std::make_unique<KernelQueue>();
                q->daemon = this;
                q->filter = &f;
                q->index = i;
                q->number = uint16_t(kQueueBase + f.number * per + i);
                q->handle = nfq_create_queue(nfq, q->number, &OnPacket, q.get());
                if (!q->handle) {
                    status = Status::InsufficientResources;
                    break;
                }
                nfq_set_mode(q->handle, NFQNL_COPY_PACKET, 0xFFFF);
                nfq_set_queue_maxlen(q->handle, kKernelQueueLength);
                // A full kernel queue or a full socket lets packets through.
                nfq_set_queue_flags(q->handle, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN);
                f.queues.push_back(std::move(q));
            }
            if (status == Status::Success && InstallChains(f) != 0) status = Status::InsufficientResources;
            if (status != Status::Success) {
                for (auto& q : f.queues) nfq_destroy_queue(q->handle);
                f.queues.clear();
            }
        }
        ArmTimer(f);
        return status;
    }

    // A held packet handed back goes on where it was stopped (answered at once); any other
    // packet is queued for the raw sockets and answered when it is sent.
    void Inject(Filter& f, const Request& r) {
        if (auto held = FindHeld(f, r.data); held != f.delivered.end()) {
            Accept(*f.queues[held->queue], held->id);
            Release(f, held);
            return Reply(f, r, Status::Success, uint32_t(r.data.size()));
        }
        injections.Add(f.number, r.id, f.fromRing, r.data);
    }

    // The rings' memory goes with the answer, at once and apart from the turn's others.
    void OpenRings(Filter& f, const Request& r) {
        if (f.rings) return Answer(f, r.id, Status::InvalidDeviceState);
        auto rings = SharedRings::Create();
        if (!rings) return Answer(f, r.id, Status::InsufficientResources);
        MessageWriter answer(1);
        answer.AddAnswer(r.id, Status::Success, 0, {}, {});
        const auto message = answer.Message(0);
        const iovec iov{const_cast<uint8_t*>(message.data()), message.size()};
        if (platform::drivers::SendWithDescriptor(f.socket.Get(), std::span(&iov, 1), rings->Fd(),
                                                  MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            f.closing = true;
            return;
        }
        f.rings = std::move(rings);
    }

    void OnRequest(Filter& f, const Request& r) {
        IoctlHeader h = DecodeHeader(r.header);
        if (h.magic != kHeaderMagic || h.version != kHeaderVersion) return Answer(f, r.id, Status::InvalidParameter);
        switch (ControlCode(r.code)) {
            case ControlCode::StartFilter:
                return Answer(f, r.id, StartFilter(f, r));
            case ControlCode::Recv:
                if (h.argument == 0) return Answer(f, r.id, Status::InvalidParameter);
                f.reads.push_back({r.id, std::min<uint32_t>(r.bufferLength, kMaxPacket), f.fromRing});
                return ServiceReads(f);
            case ControlCode::Send: {
                if (h.argument == 0) return Reply(f, r, Status::InvalidParameter);
                Address address = DecodeAddress(r.address);
                if (address.direction > 1) return Reply(f, r, Status::InvalidParameter);
                const auto& p = r.data;
                bool ok = p.size() >= 20 && p.size() <= kMaxPacket &&
                          (((p[0] >> 4) == 4 && (size_t(p[2]) << 8 | p[3]) == p.size()) ||
                           ((p[0] >> 4) == 6 && p.size() >= 40 && (size_t(p[4]) << 8 | p[5]) + 40 == p.size()));
                if (!ok) return Reply(f, r, Status::InvalidParameter);
                Inject(f, r);
                return ServiceReads(f);
            }
            case ControlCode::Discard: {
                if (h.argument == 0) return Reply(f, r, Status::InvalidParameter);
                // Nothing held with these bytes (expired, or a copy): nothing to drop.
                auto held = FindHeld(f, r.data);
                if (held == f.delivered.end()) return Reply(f, r, Status::Success, 0);
                DropHeld(f, held);
                Reply(f, r, Status::Success, uint32_t(r.data.size()));
                return ServiceReads(f);
            }
            case ControlCode::SetLayer:
                if (h.argument >= 2) return Answer(f, r.id, Status::InvalidParameter);
                f.layerSet = uint8_t(h.argument);
                return Answer(f, r.id, Status::Success);
            case ControlCode::SetPriority:
                if (h.argument < 31768 || h.argument - 31768 > 2000) return Answer(f, r.id, Status::InvalidParameter);
                f.prioritySet = uint32_t(h.argument - 31768) << 16 | (++sequence & 0xFFFF);
                return Answer(f, r.id, Status::Success);
            case ControlCode::SetFlags:
                if (h.argument >= 3) return Answer(f, r.id, Status::InvalidParameter);
                f.flagsSet = h.argument;
                return Answer(f, r.id, Status::Success);
            case ControlCode::SetParam:
                if (h.selector == 0 && h.argument >= 1 && h.argument <= 8192) f.queueLength = uint32_t(h.argument);
                else if (h.selector == 1 && h.argument >= 128 && h.argument <= 2048) f.queueTime = uint32_t(h.argument);
                else return Answer(f, r.id, Status::InvalidParameter);
                return Answer(f, r.id, Status::Success);
            case ControlCode::OpenRings:
                return OpenRings(f, r);
            case ControlCode::GetParam: {
                if (r.bufferLength != 8 || h.selector > 1) return Answer(f, r.id, Status::InvalidParameter);
                uint64_t value = h.selector == 0 ? f.queueLength : f.queueTime;
                std::array<uint8_t, 8> data;
                for (int i = 0; i < 8; ++i) data[i] = uint8_t(value >> (8 * i));
                return Answer(f, r.id, Status::Success, 0, {}, data);
            }
        }
        Answer(f, r.id, Status::InvalidDeviceRequest);
    }

    // Reads the client's requests, a batch per system call; whether any came.
    bool OnSocket(Filter& f) {
        bool any = false;
        for (int turn = 0; turn < kRequestTurns && !f.closing; ++turn) {
            int got = batch.Read(f.socket.Get());
            if (got < 0) {
                if (errno != EAGAIN) f.closing = true;
                break;
            }
            any = any || got > 0;
            for (int i = 0; i < got && !f.closing; ++i) {
                auto message = batch.Message(size_t(i));
                if (message.empty()) {  // the client closed its end
                    f.closing = true;
                    break;
                }
                OnMessage(f, message, batch.Truncated(size_t(i)));
            }
            if (size_t(got) < batch.Count()) break;
        }
        return any;
    }

    void OnMessage(Filter& f, std::span<const uint8_t> message, bool truncated) {
        // A bad request is refused under its id; a cut batch, or one whose records cannot
        // be told apart, is dropped whole (no id in it can be trusted).
        auto refuse = [&](std::span<const uint8_t> record) {
            const uint32_t id =
                record.size() >= 8 ? uint32_t(record[4] | record[5] << 8 | record[6] << 16 | uint32_t(record[7]) << 24)
                                   : 0;
            if (id != 0) Answer(f, id, Status::InvalidParameter);
        };
        RecordReader records(message);
        if (truncated || message.size() > kMaxMessage) {
            if (!records.Batch()) refuse(message);
            return;
        }
        for (std::span<const uint8_t> record; !f.closing && records.Next(record);) {
            if (auto request = DecodeRequest(record))
                OnRequest(f, *request);
            else
                refuse(record);
        }
    }

    // The client's requests in its ring, as many as a turn takes from its socket; whether
    // any came. A ring that cannot be read ends the handle.
    bool TakeRing(Filter& f) {
        if (!f.rings) return false;
        RingReader& ring = f.rings->FromClient();
        size_t taken = 0;
        for (; taken < kRequestTurns * kMessageBatch && !f.closing; ++taken) {
            const long length = ring.Read(ringMessage.data());
            if (length <= 0) {
                if (length < 0) f.closing = true;
                break;
            }
            f.fromRing = true;
            OnMessage(f, std::span(ringMessage.data(), size_t(length)), false);
            f.fromRing = false;
        }
        return taken > 0;
    }

    // Before sleeping: every ring's reader marks itself asleep; whether a ring already
    // holds requests (then the turn goes on instead).
    bool RingsBeforeSleep() {
        bool waiting = false;
        for (auto& [number, f] : filters)
            if (f->rings && f->rings->FromClient().Sleep()) waiting = true;
        return waiting;
    }
    void RingsAwake() {
        for (auto& [number, f] : filters)
            if (f->rings) f->rings->FromClient().Awake();
    }

    // Every client's requests, then the kernel's packets, read without waiting; whether any
    // came. The clients come first: a verdict found goes to the kernel at once, before
    // another read of it (and, just after packets went out, instead of it: kVerdictWait). A
    // client with rings sends through its socket only a doorbell (which the look need not
    // read: it is looking anyway) or what did not fit, which the next poll sees.
    bool ReadStraight() {
        bool any = false;
        for (auto& [number, f] : filters) any = (f->rings ? TakeRing(*f) : OnSocket(*f)) || any;
        if (any) return true;
        if (kernelDrained && std::chrono::steady_clock::now() < verdictDue) return false;
        return ReadKernel(kKernelTurns);
    }

    int Run() {
        bool served = false;  // the last turn read packets or requests
        std::chrono::steady_clock::time_point polled{};
        std::vector<pollfd> fds;
        std::vector<std::pair<Filter*, bool>> owners;  // filter, is-timer
        for (;;) {
            fds.clear();
            owners.clear();
            fds.push_back({stop.Get(), POLLIN, 0});
            fds.push_back({listener.Get(), POLLIN, 0});
            fds.push_back({nfqFd, POLLIN, 0});
            for (auto& [number, f] : filters) {
                fds.push_back({f->socket.Get(), POLLIN, 0});
                owners.emplace_back(f.get(), false);
                if (f->started) {
                    fds.push_back({f->timer.Get(), POLLIN, 0});
                    owners.emplace_back(f.get(), true);
                }
            }
            // A query waits for each wake-up of this daemon, twice (its packet, then the
            // verdict): after a turn with work the next is looked for without sleeping. The
            // look reads the kernel's queue and the clients' rings or sockets straight, a
            // system call less on a query's path than a poll before each read. A turn begins
            // with a poll unless the last one was less than kPollEvery ago (a query's verdict
            // often comes while that poll would still run), so a steady stream starves
            // neither the stop, the timers nor new clients.
            int ready = 0;
            bool read = false;  // the look read packets or requests itself
            if (served) {
                const auto now = std::chrono::steady_clock::now();
                if (now - polled >= kPollEvery) {
                    ready = ::poll(fds.data(), fds.size(), 0);
                    polled = now;
                }
                if (ready == 0)
                    read = platform::drivers::LookWithoutSleeping(options.pollWindow, [&] { return ReadStraight(); });
            }
            served = read;
            if (!read) {
                if (ready == 0) {
                    // The clients' rings ring the doorbell only for a reader that said it sleeps.
                    ready = ::poll(fds.data(), fds.size(), RingsBeforeSleep() ? 0 : -1);
                    RingsAwake();
                    polled = std::chrono::steady_clock::now();
                }
                if (ready < 0) {
                    if (errno == EINTR) continue;
                    return errno;
                }
                if (fds[0].revents) return 0;
                if (fds[2].revents) served = ReadKernel(kKernelTurns);
                if (fds[1].revents) Accepted();
                for (size_t i = 3; i < fds.size(); ++i) {
                    if (!fds[i].revents) continue;
                    auto [f, isTimer] = owners[i - 3];
                    if (isTimer) OnTimer(*f);
                    else if (OnSocket(*f)) served = true;
                }
                for (auto& [number, f] : filters)
                    if (TakeRing(*f)) served = true;
            }
            FlushAll();
            for (auto it = filters.begin(); it != filters.end();) {
                if (it->second->closing) {
                    CloseFilter(*it->second);
                    it = filters.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
};

DeviceDaemon::DeviceDaemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceDaemon::~DeviceDaemon() = default;

int RemoveAllChains() {
    int result = 0;
    for (auto [save, restore] : {std::pair{"iptables-save -t mangle 2>/dev/null", "iptables-restore"},
                                 std::pair{"ip6tables-save -t mangle 2>/dev/null", "ip6tables-restore"}}) {
        std::string script = RemovalScript(ReadCommand(save));
        if (!script.empty())
            if (int rc = RunRestore(restore, script)) result = rc;
    }
    return result;
}

std::unique_ptr<DeviceDaemon> DeviceDaemon::Create(const DaemonOptions& given, std::string* error,
                                                   bool* unavailable) {
    auto impl = std::make_unique<Impl>();
    impl->options = given;
    if (impl->options.socketPath.empty()) impl->options.socketPath = DevicePath();
    if (impl->options.queuesPerFilter < 1 || impl->options.queuesPerFilter > 16) {
        *error = "queues per filter must be 1 to 16";
        return nullptr;
    }
    *unavailable = false;
    auto fail = [&](const std::string& what) {
        *error = what + ": " + std::strerror(errno);
        return nullptr;
    };
    impl->nfq = nfq_open();
    if (!impl->nfq) {
        *unavailable = true;
        return fail("NFQUEUE cannot be opened");
    }
    nfq_unbind_pf(impl->nfq, AF_INET);
    nfq_bind_pf(impl->nfq, AF_INET);
    nfq_unbind_pf(impl->nfq, AF_INET6);
    nfq_bind_pf(impl->nfq, AF_INET6);
    impl->nfqFd = nfq_fd(impl->nfq);
    nfnl_rcvbufsiz(nfq_nfnlh(impl->nfq), 16 << 20);
    impl->loopback = if_nametoindex("lo");

    impl->raw4.Reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    impl->raw6.Reset(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    if (!impl->raw4 || !impl->raw6) return fail("raw sockets cannot be opened");
    uint32_t mark = kInjectMark;
    ::setsockopt(impl->raw4.Get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    ::setsockopt(impl->raw6.Get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);

    if (RemoveAllChains() != 0) {
        *unavailable = true;
        errno = EIO;
        return fail("the chains of an earlier run cannot be removed (iptables)");
    }

    impl->stop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    impl->listener.Reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!impl->stop || !impl->listener) return fail("sockets cannot be made");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = impl->options.socketPath;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return fail("socket path");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(impl->listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("the device socket cannot be bound");
    ::chmod(path.c_str(), 0600);
    if (::listen(impl->listener.Get(), 16) != 0) return fail("the device socket cannot listen");
    return std::unique_ptr<DeviceDaemon>(new DeviceDaemon(std::move(impl)));
}

int DeviceDaemon::Run() { return impl_->Run(); }

void DeviceDaemon::Stop() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(impl_->stop.Get(), &one, sizeof one);
}

}  // namespace netfilter
