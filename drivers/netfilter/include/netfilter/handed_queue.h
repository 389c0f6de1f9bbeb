// The reader's side of the kernel queues the daemon hands a client (TAKE_QUEUE,
// docs/network-filter.md): the client reads the packets the filter's chains divert straight
// from the kernel and gives their verdicts itself, so that a packet wakes one thread of the
// reader and none of the daemon.
//
// Not thread-safe, but for Receive and Send: one thread at a time takes packets and decides;
// another may meanwhile receive (one at a time) and write verdict messages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "netfilter/protocol.h"
#include "platform/unique_fd.h"

namespace netfilter {

// One packet the kernel queued: its bytes as the kernel holds them (an outbound transport
// checksum may still be the device's to fill), valid until the next Read.
struct QueuedPacket {
    uint16_t queue = 0;
    uint32_t id = 0;
    uint64_t place = 0;  // its place in its queue's order
    Address address;     // the interface and direction, as a RECV fills them
    std::span<uint8_t> bytes;
};

class HandedQueue {
public:
    explicit HandedQueue(platform::UniqueFd socket);
    ~HandedQueue();
    HandedQueue(const HandedQueue&) = delete;
    HandedQueue& operator=(const HandedQueue&) = delete;

    // Polls readable while packets wait.
    int Fd() const;
    // Reads what waits, without waiting, a batch of messages per system call: their count,
    // -1 with errno when the socket failed. Take gives their packets.
    int Receive();
    // Appends the packets of the messages the last Receive read: their count. Each must get
    // its verdict. (A packet received but not yet taken is newer than every packet a batch
    // accept can name, so it needs no exclusion from Decided.)
    int Take(std::vector<QueuedPacket>& packets);
    // Whether the last Receive took everything that waited: what comes after it makes the
    // socket readable anew.
    bool Drained() const;
    void Accept(const QueuedPacket& packet);
    void Drop(const QueuedPacket& packet);
    // Appends to `messages` the verdicts decided since the last call: the drops as they were
    // decided, then per queue one batch accept for every accepted packet older than all
    // those still undecided, and one accept each for the others.
    void Decided(std::vector<uint8_t>& messages);
    // Writes verdict messages to the kernel, a batch per system call, and clears them. Any
    // thread, beside the other calls; messages must be sent in the order they were made (a
    // batch accept covers every older packet, a dropped one included, whose drop went first).
    void Send(std::vector<uint8_t>& messages) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The queues the kernel's table of this network namespace's queues shows bound to `socket`
// (by its port id; a copy of a socket is the socket), each with the packets it holds without
// a verdict, read or not; none when the table cannot be read. A queue stays bound to the
// socket until it is unbound through it or the socket's last copy closes: the daemon that
// handed it over takes it back (unbinds it) when the filter closes, but one that was killed
// leaves it bound to its client's copy.
std::optional<std::map<uint16_t, uint64_t>> QueuesBoundTo(int socket);

// Takes queues bound to `socket` back: what the kernel still holds of each, read by the
// reader or not, gets an accept verdict through `socket` (a batch verdict up to the queue's
// newest id), then each queue is unbound through it. Whoever reads the socket then gets
// nothing more of them, and its late verdicts find nothing. The packets let through; none
// when they could not be counted (the kernel's table cannot be read), and then the
// unbinding dropped them.
std::optional<uint64_t> TakeBackQueues(int socket, std::span<const uint16_t> numbers);

// Sends whole IP packets of the socket's family through a raw socket (IPPROTO_RAW, as the
// daemon hands with OPEN_SENDER), each to the destination it names, a batch per system call
// and in order. Each packet's errno goes to `errors` (0: it left); one the kernel refuses
// does not hold up the rest.
void SendRaw(int socket, std::span<const std::span<const uint8_t>> packets, std::span<int> errors);

}  // namespace netfilter
