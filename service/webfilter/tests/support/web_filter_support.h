// What the web filter's tests and benchmark share: a signature folder with a generated uas
// set, the engine library loaded over it, packets built by hand, and a packet port that
// hands out queued packets and records what is sent.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bstr.h"
#include "support/engine_loading.h"
#include "umbrane/data/format.h"
#include "umbrane/scanning.h"
#include "velnor/engine/engine_library.h"
#include "velnor/signatures/database_writer.h"
#include "velnor/signatures/lists.h"
#include "velnor/webfilter/web_filter.h"
#include "packet_headers.h"

namespace web_filter_testing {

// A socket made on a thread that joined the network namespace.
inline int SocketIn(const std::string& ns, int type, int protocol = 0) {
    int fd = -1;
    std::thread([&] {
        int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
        if (nsFd >= 0) ::close(nsFd);
    }).join();
    return fd;
}

namespace Sig = Velnor::Signatures;

// gms, gbs and pes empty; uas from the list ("type expression" lines), or from records.
inline void WriteSignatureFolder(const std::string& folder, const std::vector<Sig::Record>& uas,
                                 bool lzma = false) {
    namespace F = Umbrane::Data::Format;
    for (auto [stem, tag] : {std::pair{"gms", F::kTagGms}, {"gbs", F::kTagGbs}, {"pes", F::kTagPes}}) {
        Sig::DatabaseOptions options;
        options.type_tag = tag;
        Sig::WriteDatabaseSet(folder, stem, {}, options, 1);
    }
    Sig::DatabaseOptions options;
    options.type_tag = F::kTagUas;
    options.key_width = 32;
    if (lzma) options.method = Sig::PageMethod::kLzma;
    Sig::WriteDatabaseSet(folder, "uas", uas, options, Sig::DefaultPartCount(uas.size()));
}
inline void WriteSignatureFolder(const std::string& folder, const std::string& list) {
    WriteSignatureFolder(folder, Sig::ParseUrlList(list, 32));
}

using engine_testing::LoadEngine;

using Bytes = std::vector<uint8_t>;
namespace nf = Velnor::NetFilter;

inline Bytes Ipv4(const char* from, const char* to, uint8_t protocol, const Bytes& transport) {
    Bytes p(20, 0);
    p[0] = 0x45;
    nf::Write16(p.data() + 2, uint16_t(20 + transport.size()));
    p[8] = 64;
    p[9] = protocol;
    inet_pton(AF_INET, from, p.data() + 12);
    inet_pton(AF_INET, to, p.data() + 16);
    p.insert(p.end(), transport.begin(), transport.end());
    nf::CalcChecksums(p.data(), p.size(), 0);
    return p;
}
inline Bytes Udp(const char* from, const char* to, uint16_t sport, uint16_t dport, const Bytes& payload) {
    Bytes u(8, 0);
    nf::Write16(u.data(), sport);
    nf::Write16(u.data() + 2, dport);
    nf::Write16(u.data() + 4, uint16_t(8 + payload.size()));
    u.insert(u.end(), payload.begin(), payload.end());
    return Ipv4(from, to, 17, u);
}
inline Bytes Tcp(const char* from, const char* to, uint16_t sport, uint16_t dport, uint32_t seq,
                 uint32_t ack, uint8_t flags, const std::string& payload) {
    Bytes t(20, 0);
    nf::Write16(t.data(), sport);
    nf::Write16(t.data() + 2, dport);
    nf::Write32(t.data() + 4, seq);
    nf::Write32(t.data() + 8, ack);
    t[12] = 5 << 4;
    t[13] = flags;
    t.insert(t.end(), payload.begin(), payload.end());
    return Ipv4(from, to, 6, t);
}
// A DNS query of one question.
inline Bytes DnsQuery(const std::string& name, uint16_t type = 1, uint16_t id = 0x4242) {
    Bytes q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x20, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(uint8_t(dot - start));
        q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, uint8_t(type >> 8), uint8_t(type), 0, 1});
    return q;
}

// Hands out the packets pushed to it (a Receive waits for one, and fails with ECANCELED
// once closed) and records what is sent and what is discarded.
class QueuePort final : public nf::PacketPort {
  public:
    struct Sent {
        Bytes packet;
        nf::NetFilterAddress address;
    };
    void Push(Bytes packet, uint8_t direction = 0) {
        std::lock_guard hold(lock_);
        nf::NetFilterAddress a;
        a.interfaceIndex = 7;
        a.direction = direction;
        in_.push_back({std::move(packet), a});
        changed_.notify_all();
    }
    void Close() override {
        std::lock_guard hold(lock_);
        closed_ = true;
        changed_.notify_all();
    }
    bool Receive(std::vector<nf::ReceivedPacket>& packets, size_t max) override {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [&] { return closed_ || !in_.empty(); });
        if (in_.empty()) {
            errno = ECANCELED;
            return false;
        }
        taken_.clear();
        while (!in_.empty() && taken_.size() < max) {
            taken_.push_back(std::move(in_.front()));
            in_.pop_front();
        }
        for (Sent& p : taken_) packets.push_back({p.packet.data(), uint32_t(p.packet.size()), p.address});
        return true;
    }
    void Send(const uint8_t* packet, uint32_t length, const nf::NetFilterAddress& address) override {
        std::lock_guard hold(lock_);
        sent_.push_back({Bytes(packet, packet + length), address});
        changed_.notify_all();
    }
    void Discard(const uint8_t* packet, uint32_t length, const nf::NetFilterAddress& address) override {
        std::lock_guard hold(lock_);
        discarded_.push_back({Bytes(packet, packet + length), address});
    }
    std::vector<Sent> TakeSent() {
        std::lock_guard hold(lock_);
        return std::exchange(sent_, {});
    }
    std::vector<Sent> TakeDiscarded() {
        std::lock_guard hold(lock_);
        return std::exchange(discarded_, {});
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Sent> in_;
    std::vector<Sent> taken_, sent_, discarded_;
    bool closed_ = false;
};

}  // namespace web_filter_testing
