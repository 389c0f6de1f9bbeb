#include "held_packets.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace netfilter {
namespace {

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

// A packet handed back is the held one when everything but its transport checksum is the
// same: the reader fills in a checksum the daemon delivered as 0 (left to the device), and
// the held original then goes on with the kernel's own.
bool SamePacket(std::span<const uint8_t> held, std::span<const uint8_t> other, size_t checksumAt) {
    if (held.size() != other.size()) return false;
    if (checksumAt >= held.size()) return std::equal(held.begin(), held.end(), other.begin());
    return std::equal(held.begin(), held.begin() + long(checksumAt), other.begin()) &&
           std::equal(held.begin() + long(checksumAt) + 2, held.end(), other.begin() + long(checksumAt) + 2);
}

}  // namespace

size_t ChecksumOffset(const DecodedPacket& d) {
    if (d.tcp) return d.transport + 16;
    if (d.udp) return d.transport + 6;
    return SIZE_MAX;
}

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

void HeldPackets::Add(Packet packet) {
    waiting_.push_back(std::move(packet));
    if (waiting_.size() > length_) {
        // The new packet is kept; the oldest makes room.
        verdicts_.Drop(waiting_.front());
        waiting_.pop_front();
    }
}

const Packet* HeldPackets::Deliver(uint32_t name, bool byBytes, uint32_t epoch) {
    // A connection's next segment waits until the one out is answered, so that the reader's
    // threads see a connection's segments in order.
    auto it = waiting_.begin();
    while (it != waiting_.end() && it->connection && connectionsOut_.count(it->connection)) ++it;
    if (it == waiting_.end()) return nullptr;
    Packet packet = std::move(*it);
    waiting_.erase(it);
    if (packet.queue < 0) {
        copy_ = std::move(packet);
        return &copy_;
    }
    if (auto named = byName_.find(name); named != byName_.end()) {
        // A name names one packet: the earlier one keeps its bytes, or else can no longer be
        // named at all.
        if (named->second->byBytes) {
            byName_.erase(named);
        } else {
            verdicts_.Drop(named->second->packet);
            Release(named->second);
        }
    }
    packet.epoch = epoch;
    if (packet.connection) ++connectionsOut_[packet.connection];
    Held held{std::move(packet), name, byBytes, 0};
    if (byBytes) held.hash = HashBytes(held.packet.bytes, held.packet.checksumAt);
    held_.push_back(std::move(held));
    const auto at = std::prev(held_.end());
    byName_[name] = at;
    if (byBytes) byHash_.emplace(at->hash, at);
    const Packet* delivered = &at->packet;
    if (held_.size() > length_) {
        verdicts_.Drop(held_.front().packet);
        Release(held_.begin());
    }
    // The oldest was dropped only when more than the length are held: never the new one.
    return delivered;
}

void HeldPackets::Release(HeldList::iterator it) {
    if (auto named = byName_.find(it->name); named != byName_.end() && named->second == it) byName_.erase(named);
    if (it->byBytes) {
        auto [first, last] = byHash_.equal_range(it->hash);
        for (auto at = first; at != last; ++at) {
            if (at->second == it) {
                byHash_.erase(at);
                break;
            }
        }
    }
    if (const uint64_t connection = it->packet.connection) {
        auto out = connectionsOut_.find(connection);
        if (out != connectionsOut_.end() && --out->second == 0) connectionsOut_.erase(out);
    }
    held_.erase(it);
}

uint32_t HeldPackets::Decide(HeldList::iterator it, bool pass) {
    if (it == held_.end()) return 0;
    if (pass) verdicts_.Accept(it->packet);
    else verdicts_.Drop(it->packet);
    const uint32_t length = uint32_t(it->packet.bytes.size());
    Release(it);
    return length;
}

HeldPackets::HeldList::iterator HeldPackets::Named(uint32_t name) {
    auto named = byName_.find(name);
    return named == byName_.end() ? held_.end() : named->second;
}

HeldPackets::HeldList::iterator HeldPackets::FindBytes(std::span<const uint8_t> bytes) {
    if (byHash_.empty()) return held_.end();
    const auto decoded = DecodePacket(bytes, {});
    auto [first, last] = byHash_.equal_range(HashBytes(bytes, decoded ? ChecksumOffset(*decoded) : SIZE_MAX));
    for (auto at = first; at != last; ++at)
        if (SamePacket(at->second->packet.bytes, bytes, at->second->packet.checksumAt)) return at->second;
    return held_.end();
}

void HeldPackets::Expire(uint32_t epoch) {
    while (!waiting_.empty() && waiting_.front().epoch != epoch) {
        verdicts_.Drop(waiting_.front());
        waiting_.pop_front();
    }
    while (!held_.empty() && held_.front().packet.epoch != epoch) {
        verdicts_.Drop(held_.front().packet);
        Release(held_.begin());
    }
}

void HeldPackets::DropAll() {
    for (const Packet& p : waiting_) verdicts_.Drop(p);
    waiting_.clear();
    while (!held_.empty()) {
        verdicts_.Drop(held_.front().packet);
        Release(held_.begin());
    }
}

}  // namespace netfilter
