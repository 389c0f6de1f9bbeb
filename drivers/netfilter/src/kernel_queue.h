// The kernel side of the packet path: NFQUEUE's queues, from which the daemon reads the
// packets its chains divert and to which it gives their verdicts, and the raw sockets
// through which new packets leave with the daemon's firewall mark.
//
// PacketKernel is the role the daemon's logic is written against; OpenKernel gives the real
// one (netlink and raw sockets, root only), tests give their own. QueueVerdicts is the
// bookkeeping of one queue: which packets are read and still undecided, and how the
// accepts of a turn become as few verdicts as the kernel allows.
//
// Not thread-safe: the daemon's loop uses them alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "netfilter/kernel_match.h"
#include "netfilter/protocol.h"
#include "platform/unique_fd.h"

namespace netfilter {

// One packet the kernel queued, as read.
struct KernelPacket {
    uint16_t queue = 0;  // the NFQUEUE number
    uint32_t id = 0;     // the kernel's id of the packet in that queue
    Hook hook = Hook::Outbound;
    uint32_t inDevice = 0, outDevice = 0;
    bool loopback = false;        // it passes the loopback interface: no valid checksum
    bool checksumPending = false;  // the stack left its transport checksum to the device
    bool copied = true;            // the kernel sent its bytes (false: they could not be read)
    std::span<const uint8_t> bytes;  // valid during the call that hands the packet over
};

struct KernelVerdict {
    uint16_t queue = 0;
    uint32_t id = 0;
    bool accept = false;  // else drop
    bool upTo = false;    // a batch verdict: every packet of the queue up to `id` (accepts only)
    bool operator==(const KernelVerdict&) const = default;
};

// How a new packet left: Success with its length, or why not.
struct Injection {
    Status status = Status::Success;
    uint32_t length = 0;
};

class PacketKernel {
public:
    virtual ~PacketKernel() = default;
    // Polls readable while packets wait to be read.
    virtual int Fd() const = 0;
    // Starts (stops) taking the packets of a queue number; false when it cannot be had.
    virtual bool OpenQueue(uint16_t number) = 0;
    virtual void CloseQueue(uint16_t number) = 0;
    // Reads what waits without waiting, at most `batches` system calls of it, handing each
    // packet to `take` in the kernel's order. Whether any came; *drained tells whether the
    // last read emptied what waited.
    virtual bool Read(int batches, const std::function<void(const KernelPacket&)>& take, bool* drained) = 0;
    // Gives verdicts in the order listed, in one write where they fit (a drop before a later
    // batch accept that would cover it stays a drop).
    virtual void Give(std::span<const KernelVerdict> verdicts) = 0;
    // Sends new packets (IPv4 or IPv6, whole), in order within each family; how each left.
    virtual std::vector<Injection> Inject(std::span<const std::vector<uint8_t>> packets) = 0;
    // Queues for a reader of their own (TAKE_QUEUE): a netlink socket of their own with the
    // queues bound to it, their packets copied whole and at most `length` of them waiting,
    // past which the kernel drops the newest (no fail-open). Closed when they cannot be had.
    virtual platform::UniqueFd HandQueues(std::span<const uint16_t> numbers, uint32_t length) = 0;
    // A raw IPv4 socket of its own with the daemon's firewall mark, for a client that sends
    // its new packets itself (OPEN_SENDER); closed when it cannot be had.
    virtual platform::UniqueFd HandSender() = 0;
    // Takes them back: what the kernel still holds of each queue, read by the reader or not,
    // gets an accept verdict through `fd` (a batch verdict up to the queue's newest id), then
    // each queue is unbound through it. The reader's copy of the socket then gets nothing
    // more, and its late verdicts find nothing. The packets let through; none when they could
    // not be counted, and then the unbinding dropped them.
    virtual std::optional<uint64_t> TakeBack(int fd, std::span<const uint16_t> numbers) = 0;
    // The packets the queues hold without a verdict, read by their reader or not; none when
    // the kernel's table cannot be read.
    virtual std::optional<uint64_t> Waiting(std::span<const uint16_t> numbers) = 0;
};

// Verdicts as netlink messages appended to `out`, and their write to the kernel through an
// NFQUEUE socket (one write where they fit; a moment short of memory is waited out, since a
// verdict must not be lost). Shared by the daemon and the readers of handed queues.
void AppendVerdicts(std::span<const KernelVerdict> verdicts, std::vector<uint8_t>& out);
void SendVerdicts(int fd, std::vector<uint8_t>& messages);

// The queue numbers the kernel's table of this network namespace's queues shows bound, to
// whatever socket; none when the table cannot be read.
std::optional<std::set<uint16_t>> BoundQueues();

// NFQUEUE (its packets copied whole, its queues failing open) and the raw sockets. Null and a
// reason on failure; *unavailable is set when NFQUEUE itself is missing.
std::unique_ptr<PacketKernel> OpenKernel(std::string* error, bool* unavailable);

// The packets of one kernel queue that were read and not yet decided, and the accepts of the
// current turn. The kernel numbers a queue's packets with 32-bit ids that wrap around; here
// each packet gets its place in a 64-bit count instead, so that "older than" holds across
// the wrap as the kernel's batch verdict means it.
class QueueVerdicts {
public:
    explicit QueueVerdicts(uint16_t number) : number_(number) {}
    uint16_t Number() const { return number_; }

    // A packet read from the kernel, undecided until Accept or Drop: its place.
    uint64_t Arrived(uint32_t id);
    // The ids the kernel gave since the last call but never sent here: packets that could not
    // reach the reader's socket (full), which a queue that fails open lets through unjudged.
    uint64_t TakeSkipped() { return std::exchange(skipped_, 0); }
    // Accepted: its verdict goes at Flush, batched where it can be.
    void Accept(uint64_t place);
    // Dropped: its verdict goes to `out` now, ahead of any batch accept that could cover it.
    void Drop(uint64_t place, std::vector<KernelVerdict>& out);
    // The accepts decided since the last Flush: one batch verdict for every one older than
    // all the packets still undecided (the kernel's batch takes the queue's oldest packets
    // up to an id), one verdict each for the others.
    void Flush(std::vector<KernelVerdict>& out);
    // Drops every packet still undecided (the filter closes).
    void DropAll(std::vector<KernelVerdict>& out);
    size_t Undecided() const { return undecided_.size(); }

private:
    uint16_t number_;
    bool any_ = false;
    uint64_t newest_ = 0;  // the place of the newest id read so far
    uint64_t skipped_ = 0;
    std::set<uint64_t> undecided_;
    std::vector<uint64_t> accepted_;
};

}  // namespace netfilter
