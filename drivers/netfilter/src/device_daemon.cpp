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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "netfilter/filter_program.h"
#include "netfilter/protocol.h"
#include "platform/driver_daemon.h"
#include "platform/unique_fd.h"

namespace netfilter {
namespace {

using platform::UniqueFd;

constexpr uint32_t kDefaultQueueLength = 1024;
constexpr uint32_t kDefaultQueueTime = 512;
constexpr uint32_t kKernelQueueLength = 65536;
constexpr int kMaxFilters = 64;
constexpr int kKernelBatch = 256;   // packets read per turn of the loop
constexpr int kRequestBatch = 1024;  // requests read per client per turn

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

struct Packet {
    int queue = -1;    // index into the filter's queues; -1: a copy (sniff), nothing held
    uint32_t id = 0;   // NFQUEUE packet id
    Address address;
    uint8_t validity = 7;
    uint32_t epoch = 0;
    std::vector<uint8_t> bytes;
};

struct Filter;

struct KernelQueue {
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
    std::deque<Packet> queue;                      // waiting for a RECV
    std::deque<Packet> delivered;                  // received, still held, waiting for a SEND
    std::deque<std::pair<uint32_t, uint32_t>> reads;  // pending RECV: request id, buffer length
    std::vector<std::unique_ptr<KernelQueue>> queues;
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
    std::vector<uint8_t> message = std::vector<uint8_t>(kMaxMessage + 1);

    ~Impl() {
        for (auto& [number, filter] : filters) CloseFilter(*filter);
        filters.clear();
        if (nfq) nfq_close(nfq);
        if (!options.socketPath.empty()) ::unlink(options.socketPath.c_str());
    }

    // --- verdicts ---------------------------------------------------------------

    void Verdict(KernelQueue& q, uint32_t id, uint32_t verdict) {
        q.held.erase(id);
        nfq_set_verdict(q.handle, id, verdict, 0, nullptr);
    }
    void Accept(KernelQueue& q, uint32_t id) {
        q.held.erase(id);
        q.accepted.push_back(id);
    }
    // One batch verdict covers every accepted packet below the lowest one still held.
    void FlushVerdicts(KernelQueue& q) {
        if (q.accepted.empty()) return;
        uint32_t lowestHeld = q.held.empty() ? UINT32_MAX : *q.held.begin();
        uint32_t batch = 0;
        bool any = false;
        for (uint32_t id : q.accepted) {
            if (id < lowestHeld) {
                if (!any || id > batch) batch = id;
                any = true;
            } else {
                nfq_set_verdict(q.handle, id, NF_ACCEPT, 0, nullptr);
            }
        }
        if (any) nfq_set_verdict_batch(q.handle, batch, NF_ACCEPT);
        q.accepted.clear();
    }
    void FlushAll() {
        for (auto& [number, filter] : filters)
            for (auto& q : filter->queues) FlushVerdicts(*q);
    }
    void Discard(Filter& f, Packet& p) {
        if (p.queue >= 0) Verdict(*f.queues[p.queue], p.id, NF_DROP);
    }

    // --- the packet path -------------------------------------------------------

    static int OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context) {
        auto* q = static_cast<KernelQueue*>(context);
        return Classify(*q, data);
    }

    static Impl*& Current() {
        static thread_local Impl* current = nullptr;
        return current;
    }

    static int Classify(KernelQueue& q, nfq_data* data) {
        Impl& self = *Current();
        Filter& f = *q.filter;
        nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
        if (!header) return 0;
        uint32_t id = ntohl(header->packet_id);
        q.held.insert(id);
        unsigned char* payload = nullptr;
        int length = nfq_get_payload(data, &payload);
        if (length < 0 || f.closing || !f.started) {
            self.Accept(q, id);
            return 0;
        }
        PacketContext context;
        bool inbound = header->hook == NF_INET_LOCAL_IN;
        context.direction = inbound ? 1 : 0;
        context.interfaceIndex = inbound ? nfq_get_indev(data) : nfq_get_outdev(data);
        bool loopback = header->hook != NF_INET_FORWARD && self.loopback != 0 &&
                        (nfq_get_indev(data) == self.loopback || nfq_get_outdev(data) == self.loopback);
        std::span<const uint8_t> bytes(payload, size_t(length));
        bool ipv6 = length > 0 && (payload[0] >> 4) == 6;
        if (loopback) {
            context.checksumValid = 0;
        } else if (inbound) {
            context.checksumValid = 7;
        } else {
            // Checksums the stack leaves to the device are not yet valid.
            bool pending = (nfq_get_skbinfo(data) & NFQA_SKB_CSUMNOTREADY) != 0;
            context.checksumValid = uint8_t((ipv6 ? kIpv4ChecksumValid : 0) |
                                            (pending ? 0 : kTcpChecksumValid | kUdpChecksumValid));
        }
        if (!Matches(f.program, bytes, context)) {
            self.Accept(q, id);
            return 0;
        }
        bool sniff = f.flags & 1, drop = f.flags & 2;
        if (drop) {
            self.Verdict(q, id, NF_DROP);
            return 0;
        }
        Packet p;
        p.queue = sniff ? -1 : q.index;
        p.id = id;
        p.address = {context.interfaceIndex, 0, context.direction};
        p.validity = context.checksumValid;
        p.epoch = f.epoch;
        p.bytes.assign(bytes.begin(), bytes.end());
        if (sniff) self.Accept(q, id);
        f.queue.push_back(std::move(p));
        if (f.queue.size() > f.queueLength) {
            // The new packet is kept; the oldest makes room.
            self.Discard(f, f.queue.front());
            f.queue.pop_front();
        }
        self.ServiceReads(f);
        return 0;
    }

    // Reads at most `limit` packets, so that a steady stream of packets never starves the
    // readers' requests (which are what frees the held packets).
    void ReadKernel(int limit) {
        Current() = this;
        for (int n = 0; n < limit; ++n) {
            ssize_t got = ::recv(nfqFd, message.data(), message.size(), MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR) continue;
                break;  // EAGAIN, or ENOBUFS: fail-open let those packets through
            }
            nfq_handle_packet(nfq, reinterpret_cast<char*>(message.data()), int(got));
        }
    }

    // --- answers ---------------------------------------------------------------

    void Answer(Filter& f, uint32_t id, Status status, uint32_t count = 0,
                const std::array<uint8_t, kAddressSize>& address = {}, std::vector<uint8_t> data = {}) {
        auto bytes = EncodeAnswer({id, status, count, address, std::move(data)});
        if (::send(f.socket.Get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            f.closing = true;  // a reader that does not read loses its handle
    }

    // Zeroes the TCP or UDP checksum that was not valid at capture.
    static void ApplyChecksumRule(std::vector<uint8_t>& copy, const Packet& p) {
        if (p.validity == 7) return;
        auto decoded = DecodePacket(p.bytes, {p.address.direction, 0, 0, p.validity});
        if (!decoded) return;
        size_t t = decoded->transport;
        if (decoded->protocol == 6 && !(p.validity & kTcpChecksumValid) && copy.size() >= t + 20) {
            copy[t + 16] = copy[t + 17] = 0;
        } else if (decoded->protocol == 17 && !(p.validity & kUdpChecksumValid) && copy.size() >= t + 8) {
            copy[t + 6] = copy[t + 7] = 0;
        }
    }

    void ServiceReads(Filter& f) {
        while (!f.closing && !f.queue.empty() && !f.reads.empty()) {
            auto [requestId, room] = f.reads.front();
            f.reads.pop_front();
            Packet p = std::move(f.queue.front());
            f.queue.pop_front();
            // The reader sees the packet with the checksum rule applied, and hands back
            // those bytes: they are what a SEND is matched against.
            std::vector<uint8_t> seen = p.bytes;
            ApplyChecksumRule(seen, p);
            std::vector<uint8_t> copy(seen.begin(), seen.begin() + std::min<size_t>(room, seen.size()));
            uint32_t count = uint32_t(copy.size());
            Answer(f, requestId, Status::Success, count, EncodeAddress(p.address), std::move(copy));
            if (p.queue >= 0) {
                p.bytes = std::move(seen);
                p.epoch = f.epoch;
                f.delivered.push_back(std::move(p));
                if (f.delivered.size() > f.queueLength) {
                    Discard(f, f.delivered.front());
                    f.delivered.pop_front();
                }
            }
        }
    }

    // Drops what has waited between one and two queue times, then flips the epoch.
    void OnTimer(Filter& f) {
        uint64_t expirations;
        while (::read(f.timer.Get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
        }
        for (auto* list : {&f.queue, &f.delivered}) {
            while (!list->empty() && list->front().epoch != f.epoch) {
                Discard(f, list->front());
                list->pop_front();
            }
        }
        f.epoch ^= 1;
        ArmTimer(f);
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
        return "NFQUEUE --queue-balance " + std::to_string(first) + ":" +
               std::to_string(first + f.queues.size() - 1) + " --queue-bypass --queue-cpu-fanout";
    }

    // Builds the install script of one family and the script that undoes it.
    std::pair<std::string, std::string> Scripts(const Filter& f, bool in, bool out, bool fwd) const {
        std::string install = "*mangle\n", removal = "*mangle\n";
        std::string prefix = std::string(kChainPrefix) + std::to_string(f.number) + "-";
        char mark[64];
        std::snprintf(mark, sizeof mark, "-m mark --mark 0x%x/0x%x -j RETURN", kInjectMark, kInjectMarkMask);
        bool any = false;
        for (auto [wanted, suffix, builtin] : {std::tuple{in, "IN", "INPUT"}, std::tuple{out, "OUT", "OUTPUT"},
                                              std::tuple{fwd, "FWD", "FORWARD"}}) {
            if (!wanted) continue;
            any = true;
            std::string chain = prefix + suffix;
            install += ":" + chain + " - [0:0]\n";
            install += "-A " + chain + " " + mark + "\n";
            install += "-A " + chain + " -j " + Target(f) + "\n";
            install += "-I " + std::string(builtin) + " 1 -j " + chain + "\n";
            removal += "-D " + std::string(builtin) + " -j " + chain + "\n-F " + chain + "\n-X " + chain + "\n";
        }
        if (!any) return {};
        return {install + "COMMIT\n", removal + "COMMIT\n"};
    }

    int InstallChains(Filter& f) {
        const LayerNeeds& n = f.needs;
        auto [install4, removal4] = Scripts(f, n.inboundIpv4, n.outboundIpv4, n.forwardIpv4);
        auto [install6, removal6] = Scripts(f, n.inboundIpv6, n.outboundIpv6, n.forwardIpv6);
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
        Current() = this;
        ReadKernel(kKernelQueueLength);  // packets already on their way get their verdicts below
        for (auto* list : {&f.queue, &f.delivered}) {
            for (Packet& p : *list) Discard(f, p);
            list->clear();
        }
        for (auto& q : f.queues) {
            FlushVerdicts(*q);
            // Anything read but never decided (cannot happen, but nothing stays held).
            for (uint32_t id : std::vector<uint32_t>(q->held.begin(), q->held.end())) Verdict(*q, id, NF_DROP);
            nfq_destroy_queue(q->handle);
        }
        f.queues.clear();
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

    Status Inject(Filter& f, const Request& r, const Address& address) {
        const std::vector<uint8_t>& packet = r.data;
        // A held packet handed back unchanged goes on where it was stopped.
        for (auto it = f.delivered.begin(); it != f.delivered.end(); ++it) {
            if (it->bytes == packet) {
                Accept(*f.queues[it->queue], it->id);
                f.delivered.erase(it);
                return Status::Success;
            }
        }
        bool ipv6 = (packet[0] >> 4) == 6;
        ssize_t sent;
        if (!ipv6) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            std::memcpy(&to.sin_addr, &packet[16], 4);
            sent = ::sendto(raw4.Get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            std::memcpy(&to.sin6_addr, &packet[24], 16);
            sent = ::sendto(raw6.Get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        (void)address;
        if (sent < 0) return errno == ENOMEM || errno == ENOBUFS ? Status::InsufficientResources
                                                                 : Status::InvalidParameter;
        return Status::Success;
    }

    void OnRequest(Filter& f, const Request& r) {
        IoctlHeader h = DecodeHeader(r.header);
        if (h.magic != kHeaderMagic || h.version != kHeaderVersion) return Answer(f, r.id, Status::InvalidParameter);
        switch (ControlCode(r.code)) {
            case ControlCode::StartFilter:
                return Answer(f, r.id, StartFilter(f, r));
            case ControlCode::Recv:
                if (h.argument == 0) return Answer(f, r.id, Status::InvalidParameter);
                f.reads.emplace_back(r.id, std::min<uint32_t>(r.bufferLength, kMaxPacket));
                return ServiceReads(f);
            case ControlCode::Send: {
                if (h.argument == 0) return Answer(f, r.id, Status::InvalidParameter);
                Address address = DecodeAddress(r.address);
                if (address.direction > 1) return Answer(f, r.id, Status::InvalidParameter);
                const auto& p = r.data;
                bool ok = p.size() >= 20 && p.size() <= kMaxPacket &&
                          (((p[0] >> 4) == 4 && (size_t(p[2]) << 8 | p[3]) == p.size()) ||
                           ((p[0] >> 4) == 6 && p.size() >= 40 && (size_t(p[4]) << 8 | p[5]) + 40 == p.size()));
                if (!ok) return Answer(f, r.id, Status::InvalidParameter);
                Status status = Inject(f, r, address);
                return Answer(f, r.id, status, status == Status::Success ? uint32_t(p.size()) : 0);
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
            case ControlCode::GetParam: {
                if (r.bufferLength != 8 || h.selector > 1) return Answer(f, r.id, Status::InvalidParameter);
                uint64_t value = h.selector == 0 ? f.queueLength : f.queueTime;
                std::vector<uint8_t> data(8);
                for (int i = 0; i < 8; ++i) data[i] = uint8_t(value >> (8 * i));
                return Answer(f, r.id, Status::Success, 0, {}, std::move(data));
            }
        }
        Answer(f, r.id, Status::InvalidDeviceRequest);
    }

    void OnSocket(Filter& f) {
        for (int n = 0; n < kRequestBatch; ++n) {
            ssize_t got = ::recv(f.socket.Get(), message.data(), message.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) f.closing = true;
                return;
            }
            if (got == 0) {
                f.closing = true;
                return;
            }
            auto request = size_t(got) <= kMaxMessage ? DecodeRequest(std::span(message.data(), size_t(got)))
                                                      : std::nullopt;
            if (!request) {
                uint32_t id = got >= 8 ? uint32_t(message[4] | message[5] << 8 | message[6] << 16 | message[7] << 24) : 0;
                Answer(f, id, Status::InvalidParameter);
                continue;
            }
            OnRequest(f, *request);
            if (f.closing) return;
        }
    }

    int Run() {
        Current() = this;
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
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (fds[0].revents) return 0;
            if (fds[2].revents) ReadKernel(kKernelBatch);
            if (fds[1].revents) Accepted();
            for (size_t i = 3; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                auto [f, isTimer] = owners[i - 3];
                if (isTimer) OnTimer(*f);
                else OnSocket(*f);
            }
            for (auto it = filters.begin(); it != filters.end();) {
                if (it->second->closing) {
                    CloseFilter(*it->second);
                    it = filters.erase(it);
                } else {
                    ++it;
                }
            }
            FlushAll();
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
