// The packet threads: read the packets the network filter diverts and decide for each.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <span>
#include <string_view>

#include "kestrin/string_util.h"
#include "velnor/webfilter/web_filter.h"
#include "dns_message.h"
#include "host_canonical.h"
#include "http_sessions.h"
#include "packet_builder.h"
#include "packet_headers.h"

namespace Velnor::NetFilter {

namespace {

constexpr std::string_view kBlockPage =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n<!doctype "
    "html>\n<html>\n\t<head>\n\t</head>\n\t<body>\n\t</body>\n</html>\n";
static_assert(kBlockPage.size() == 128);
// The web server's port: the filter diverts plain HTTP only.
constexpr uint16_t kHttpPort = 80;
// The segments of a blocked request: a reset to the server, the page and a closing
// segment to the client.
constexpr uint8_t kResetFlags = 0x14, kPageFlags = 0x18, kClosingFlags = 0x11;

NetFilterAddress Opposite(const NetFilterAddress& a) {
    NetFilterAddress o = a;
    o.direction = a.direction == 0 ? 1 : 0;
    return o;
}

constexpr size_t kMaxPacketThreads = 4;
// Packets a thread takes from its port at a time: enough to share system calls, few
// enough that the other threads get their share of a burst.
constexpr size_t kBatch = 8;

}  // namespace

std::vector<std::unique_ptr<PacketPort>> MakeDevicePorts(NetFilterDevice& device, size_t threads) {
    if (device.queue) return OpenQueuePorts(std::move(device.queue), device.handle.Get(), threads);
    // Without rings (a daemon that has none to give) the channels use the handle alone.
    return PacketChannel::Open(device.handle.Get(), threads, OpenRings(device.handle.Get()));
}

size_t PacketThreads() {
    // The processors this service may run on, not the machine's: confined to a few, it
    // shares them with the network filter daemon and the programs whose packets it judges,
    // and more threads than half of them only take turns.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const size_t cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? size_t(CPU_COUNT(&allowed))
                             : std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(cores / 2, 2, kMaxPacketThreads);
}

// One packet thread's own: its port, its segments (each block fills their variable fields
// anew), the clean answers its last batch will add to the cache, its thread.
struct WebFilter::Lane {
    std::unique_ptr<PacketPort> port;
    // Before the engine is asked: its check may take long, so the other threads read on
    // (for a name, whose check is bounded, in a run only once it lasts).
    std::function<void()> beforeName = [this] { port->LetOthersRead(true); };
    std::function<void()> beforeUrl = [this] { port->LetOthersRead(false); };
    std::vector<DomainVerdicts::CleanAnswer> clean;
    ForgedSegment reset{kResetFlags};
    ForgedSegment page{kPageFlags, kBlockPage};
    ForgedSegment closing{kClosingFlags};
    std::thread thread;
};

struct WebFilter::Connections {
    explicit Connections(Velnor::Engine::EngineLibrary& engine) : table(engine) {}
    std::mutex lock;
    ConnectionTable table;
};

WebFilter::WebFilter(Velnor::Engine::EngineLibrary& engine,
                     std::shared_ptr<const DomainVerdicts> verdicts,
                     std::vector<std::unique_ptr<PacketPort>> ports)
    : verdicts_(std::move(verdicts)), connections_(std::make_unique<Connections>(engine)) {
    for (auto& port : ports) {
        lanes_.push_back(std::make_unique<Lane>());
        lanes_.back()->port = std::move(port);
    }
}

WebFilter::WebFilter(Velnor::Engine::EngineLibrary& engine,
                     std::shared_ptr<const DomainVerdicts> verdicts,
                     std::unique_ptr<PacketPort> port)
    : WebFilter(engine, std::move(verdicts), [&] {
          std::vector<std::unique_ptr<PacketPort>> ports;
          ports.push_back(std::move(port));
          return ports;
      }()) {}

WebFilter::~WebFilter() { Stop(); }

void WebFilter::Start() {
    stop_ = false;
    for (auto& lane : lanes_) {
        if (!lane->thread.joinable()) lane->thread = std::thread([this, &lane = *lane] { Run(lane); });
    }
}

void WebFilter::Stop() {
    stop_ = true;
    for (auto& lane : lanes_) {
        if (lane->thread.joinable()) lane->port->Close();
    }
    for (auto& lane : lanes_) {
        if (lane->thread.joinable()) lane->thread.join();
    }
}

bool WebFilter::HoldsQueue() const { return !lanes_.empty() && lanes_.front()->port->HoldsQueue(); }

std::optional<uint64_t> WebFilter::LetQueueGo(std::chrono::milliseconds within) {
    if (lanes_.empty()) return 0;
    PacketPort& port = *lanes_.front()->port;
    // Nothing comes to the queue any more: the threads judge what it holds, and the kernel's
    // table tells when they are done (no event does).
    const auto end = std::chrono::steady_clock::now() + within;
    while (port.QueueWaiting() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Stop();
    return port.LetQueueGo();
}

void WebFilter::Run(Lane& lane) {
    std::vector<ReceivedPacket> packets;
    packets.reserve(kBatch);
    int failures = 0;
    while (!stop_) {
        packets.clear();
        if (!lane.port->Receive(packets, kBatch)) {
            if (stop_ || errno == ECANCELED) break;
            // A device that keeps failing is not spun on: wait a little longer each time.
            failures = std::min(failures + 1, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1 << failures));
            continue;
        }
        failures = 0;
        for (ReceivedPacket& p : packets) Handle(lane, p);
        Flush(lane);
    }
}

void WebFilter::Flush(Lane& lane) {
    // Storing a new name costs about as much as judging it: the packets go on first.
    lane.port->Flush();
    verdicts_->Remember(lane.clean);
}

void WebFilter::HandlePacket(uint8_t* packet, uint32_t length, const NetFilterAddress& address) {
    ReceivedPacket received{packet, length, address};
    Handle(*lanes_.front(), received);
    Flush(*lanes_.front());
}

void WebFilter::Handle(Lane& lane, ReceivedPacket& received) {
    handled_.fetch_add(1, std::memory_order_relaxed);
    uint8_t* const packet = received.bytes;
    const uint32_t length = received.length;
    const NetFilterAddress& address = received.address;
    PacketPort& port = *lane.port;
    const WebFilterSite& site = verdicts_->Site();
    auto reinject = [&] { port.Pass(received); };
    // The packet itself never goes on: dropped at once rather than left to time out.
    auto drop = [&] { port.Drop(received); };
    auto report = [&](const std::string& text, DomainVerdict verdict) {
        if (site.blocked) site.blocked(text, verdict);
    };
    if (!site.filtering()) return reinject();

    const PacketHeaders h = ParsePacket(packet, length);
    if (h.ipv4 == nullptr) return reinject();

    // An address of the machine's own networks passes (as Get would say) without its text
    // being made and taken apart again: most queries go to such a resolver.
    const bool ownNetwork = verdicts_->InOwnNetwork(Read32(h.ipv4 + 16));
    char addressText[16] = "";
    if (!ownNetwork)
        std::snprintf(addressText, sizeof addressText, "%u.%u.%u.%u", h.ipv4[16], h.ipv4[17],
                      h.ipv4[18], h.ipv4[19]);
    const DomainVerdict addressVerdict =
        ownNetwork ? 0 : verdicts_->Get(addressText, &lane.clean, &lane.beforeName);
    const bool addressBlocks = VerdictBlocks(addressVerdict);

    if (h.udp != nullptr) {
        if (Read16(h.udp + 2) == 53) {
            DnsMessage query;
            if (DnsMessage::Parse(PacketBuffer::View(h.payload, h.payloadLength), &query)) {
                // A copy only for a name in capitals (the forged answer repeats the question
                // as it came): most come in lower case.
                std::string lowered;
                std::string_view name = query.question.name;
                if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
                    name = lowered = Kestrin::StringUtil::ToLowerA(name);
                const DomainVerdict verdict =
                    verdicts_->GetLowered(name, &lane.clean, &lane.beforeName);
                if (VerdictBlocks(verdict)) {
                    PacketBuffer answer;
                    if (AnswerDnsQuery(h.ipv4, h.udp, query, &answer))
                        port.Send(answer.Data(), uint32_t(answer.Length()), Opposite(address));
                    drop();
                    report(std::string(name), verdict);
                    return;
                }
            }
            return reinject();
        }
        if (addressBlocks) {
            // ICMP port unreachable in place of the datagram.
            const std::vector<uint8_t> icmp = PortUnreachable(packet, length, h.ipHeaderLength);
            port.Send(icmp.data(), uint32_t(icmp.size()), Opposite(address));
            drop();
            report(addressText, addressVerdict);
            return;
        }
        return reinject();
    }

    if (h.tcp != nullptr) {
        auto block = [&](const std::string& text, DomainVerdict verdict) {
            const uint32_t q = Read32(h.tcp + 4), a = Read32(h.tcp + 8);
            const uint32_t end = q + uint32_t(h.payloadLength);
            const PacketEnds toServer{h.ipv4 + 12, h.ipv4 + 16, Read16(h.tcp), kHttpPort};
            const PacketEnds toClient = toServer.Reversed();
            const auto send = [&](std::span<const uint8_t> segment, const NetFilterAddress& way) {
                port.Send(segment.data(), uint32_t(segment.size()), way);
            };
            send(lane.reset.Fill(toServer, q, a), address);
            const NetFilterAddress back = Opposite(address);
            send(lane.page.Fill(toClient, a, end), back);
            send(lane.closing.Fill(toClient, a + uint32_t(kBlockPage.size()), end), back);
            drop();
            report(text, verdict);
        };
        if (addressBlocks) return block(addressText, addressVerdict);
        std::vector<std::string> urls;
        bool complete;
        {
            std::lock_guard hold(connections_->lock);
            complete = connections_->table.OnHttpPayload(
                MakeConnectionKey(h.ipv4, h.tcp, h.payload, h.payloadLength), &urls);
        }
        if (!complete) return reinject();
        for (const std::string& url : urls) {
            const DomainVerdict verdict = verdicts_->Get(url, &lane.clean, &lane.beforeUrl);
            // One reset, page and closing per connection: the first blocking URL.
            if (VerdictBlocks(verdict)) return block(url, verdict);
        }
        return reinject();
    }
    reinject();
}

}  // namespace Velnor::NetFilter
