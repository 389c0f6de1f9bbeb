// A filter's diverted packets from the kernel until their verdict: first waiting for a read
// (RECV), then delivered and held in the kernel until the reader names its verdict, the
// queue's length or time pushes it out, or the filter closes. Every packet that leaves gets
// its verdict through PacketVerdicts; none is forgotten without one.
//
// A reader names a delivered packet by the id of the read that delivered it (clients with
// rings), or hands its bytes back (clients without: the transport checksum aside, since the
// reader fills in one the daemon delivered as 0). A TCP connection has one segment out at a
// time, so that several reader threads never judge two segments of one connection at once or
// out of order.
//
// Pure bookkeeping over the packets' bytes; not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <span>
#include <unordered_map>
#include <vector>

#include "netfilter/filter_program.h"
#include "netfilter/protocol.h"

namespace netfilter {

struct Packet {
    int queue = -1;          // the filter's kernel queue that holds it; -1: a copy, nothing held
    uint64_t place = 0;      // its place in that queue (QueueVerdicts)
    Address address;
    uint32_t epoch = 0;      // the queue-time period it last entered (waiting, then delivered)
    uint64_t connection = 0;  // the same for both directions of a TCP connection; 0 otherwise
    size_t checksumAt = SIZE_MAX;  // where its TCP or UDP checksum lies, SIZE_MAX for none
    std::vector<uint8_t> bytes;    // as the reader sees them
};

// The verdicts held packets get.
class PacketVerdicts {
public:
    virtual ~PacketVerdicts() = default;
    virtual void Accept(const Packet& packet) = 0;
    virtual void Drop(const Packet& packet) = 0;
};

// Where a decoded packet's TCP or UDP checksum lies; SIZE_MAX for other packets.
size_t ChecksumOffset(const DecodedPacket& decoded);
// The same value for both directions of a TCP connection; 0 for a packet that is not TCP.
uint64_t TcpConnection(const DecodedPacket& decoded);

class HeldPackets {
public:
    explicit HeldPackets(PacketVerdicts& verdicts) : verdicts_(verdicts) {}

    // Bounds the waiting packets and the held ones alike (the filter's queue length).
    void SetLength(uint32_t length) { length_ = length; }
    // A packet for the readers; past the length the oldest waiting one makes room (dropped).
    void Add(Packet packet);
    // The next packet a read takes: the oldest waiting one whose TCP connection has no
    // segment out; null when none can go. It stays held (a copy does not) under `name`, and
    // under its bytes too when `byBytes`, entering the period `epoch`; past the length the
    // oldest held one is dropped. A packet still held under the same name is dropped: a name
    // names one packet. The pointer is valid until the next call.
    const Packet* Deliver(uint32_t name, bool byBytes, uint32_t epoch);
    // The held packet delivered under `name` goes on (Pass) or is dropped: its length, 0
    // when nothing is held under the name (it expired, or was a copy).
    uint32_t Pass(uint32_t name) { return Decide(Named(name), true); }
    uint32_t Drop(uint32_t name) { return Decide(Named(name), false); }
    // The same for the held packet with these bytes, among those held by their bytes.
    uint32_t PassBytes(std::span<const uint8_t> bytes) { return Decide(FindBytes(bytes), true); }
    uint32_t DropBytes(std::span<const uint8_t> bytes) { return Decide(FindBytes(bytes), false); }
    // Drops every packet, waiting or held, that entered a period other than `epoch` (the
    // queue-time timer: so each waits between one and two queue times at most).
    void Expire(uint32_t epoch);
    // Drops everything (the filter closes).
    void DropAll();

    size_t WaitingCount() const { return waiting_.size(); }
    size_t HeldCount() const { return held_.size(); }

private:
    struct Held {
        Packet packet;
        uint32_t name = 0;
        bool byBytes = false;
        uint64_t hash = 0;
    };
    using HeldList = std::list<Held>;
    void Release(HeldList::iterator it);  // forgets a held packet whose verdict is given
    uint32_t Decide(HeldList::iterator it, bool pass);
    HeldList::iterator Named(uint32_t name);
    HeldList::iterator FindBytes(std::span<const uint8_t> bytes);

    PacketVerdicts& verdicts_;
    uint32_t length_ = 1024;
    std::deque<Packet> waiting_;
    HeldList held_;  // oldest first
    std::unordered_map<uint32_t, HeldList::iterator> byName_;
    std::unordered_multimap<uint64_t, HeldList::iterator> byHash_;
    std::unordered_map<uint64_t, uint32_t> connectionsOut_;  // TCP connections with a segment out
    Packet copy_;  // the last copy delivered
};

}  // namespace netfilter
