// The service's side of the network filter device: opening it, the one routine through
// which the start sequence's requests go, the start sequence that loads the service's
// filter program, and the packet threads' channels and ports.
//
// The device is the vnetflt daemon's root-only SOCK_SEQPACKET socket (DevicePath()); a
// handle is the connected socket's descriptor, -1 when closed. Failures return false and
// leave errno as the last error (EINVAL for the invalid-parameter cases).
//
// Thread contract: the start sequence runs once before the packet threads exist; after
// it the packet threads share the handle, each through a PacketChannel of its own (the
// synchronous requests below are the start sequence's).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "netfilter/protocol.h"
#include "netfilter/rings.h"
#include "platform/unique_fd.h"

namespace Velnor::NetFilter {

// The address record exactly as the device reads and writes it (12 bytes).
struct NetFilterAddress {
    uint32_t interfaceIndex = 0;
    uint32_t subInterfaceIndex = 0;
    uint8_t direction = 0;  // 0 outbound, 1 inbound
    uint8_t unused[3] = {};
};
static_assert(sizeof(NetFilterAddress) == netfilter::kAddressSize);

inline constexpr uint64_t kServicePriorityArgument = 33172;  // 32768 + 404
inline constexpr uint64_t kServiceQueueLength = 8192;
inline constexpr uint64_t kServiceQueueTime = 1024;
inline constexpr uint32_t kReceiveBuffer = 0xFFFF;

// The device: the handle, and the kernel queue the daemon handed over. The service owns
// it and lends it to web protection, which starts it, lends the handle on to whatever reads
// through it (the packet threads' ports share it) and closes both once those have ended.
struct NetFilterDevice {
    // The connected device socket; closed while the device is not open.
    platform::UniqueFd handle;
    // The filter's kernel queue, when the daemon handed it over at the start (TAKE_QUEUE): the
    // packet threads read and answer it themselves (MakeDevicePorts takes it); closed
    // otherwise.
    platform::UniqueFd queue;
};

// Connects to the device; the handle or -1 (errno set). Only a daemon running as root is
// accepted as the device.
int OpenDevice();

// One request and the wait for its answer, at most 10 s: the header built from magic,
// version, selector and argument, the data buffer (input for START_FILTER, room for the
// answer for GET_PARAM). `bytes` is written only on success. RECV and SEND are no such
// requests (EINVAL): packets go through the channels and ports below.
bool IoControl(int handle, netfilter::ControlCode code, uint8_t selector, uint64_t argument, void* data,
               uint32_t length, uint32_t* bytes);
bool IoControlSync(int handle, netfilter::ControlCode code, uint8_t selector, uint64_t argument, void* data,
                   uint32_t length);

// Asks the device for message rings in shared memory beside the handle (OPEN_RINGS), for
// the packet channels; null with errno when it has none to give.
std::unique_ptr<netfilter::SharedRings> OpenRings(int handle);
// A raw IPv4 socket of the daemon's making, with its firewall mark, through which the
// reader sends its new packets itself (OPEN_SENDER); -1 (errno set) when the daemon gives
// none.
int OpenSender(int handle);

// The client's side of the daemon's watch of whoever reads a handed queue (PROBE,
// docs/network-filter.md): one PROBE stays pending on the handle, the daemon answers it now
// and then, and the next goes as each answer is read, so a client that stops answering
// (stopped, wedged) is found silent and its filter taken back, its queued packets let
// through. Whoever reads the handle after the start sequence does it through Answer.
// Thread-safe: a call reads the handle, answers and returns, one at a time.
class ProbeAnswerer {
  public:
    explicit ProbeAnswerer(int handle) : handle_(handle) {}
    // The first PROBE; false (errno set) when it cannot be sent.
    bool Start();
    // Reads what the daemon sent on the handle, without waiting, and sends the next PROBE
    // for a probe among it. False once the handle has ended (the daemon went, or took the
    // filter back): the readers end.
    bool Answer();

  private:
    bool Send();  // under lock_

    int handle_;
    std::mutex lock_;
    uint32_t pending_ = 0;  // the PROBE's id
    std::vector<uint8_t> buffer_;
};

// Parameter 0 (queue length, 1 to 8192) or 1 (queue time in ms, 128 to 2048) on the handle,
// as the start sequence sets them; anything else: false, errno EINVAL, no request.
bool SetParam(int handle, uint8_t parameter, uint64_t value);

// A packet the device handed over: its bytes (writable, owned by the port that received
// it), its address record and the name the device knows it by (the id of the RECV that
// delivered it), 0 when the port hands packets back by their bytes instead.
struct ReceivedPacket {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    NetFilterAddress address;
    uint32_t id = 0;
};

// How a packet thread reads and writes packets. One port serves one thread.
class PacketPort {
  public:
    virtual ~PacketPort() = default;
    // Waits for at least one packet, then appends what else has arrived: up to `max` of
    // the port's units (packets, or for a channel the daemon's messages of a few packets
    // each); the bytes stay valid until the next Receive. False when the port was closed
    // (errno ECANCELED) or failed.
    virtual bool Receive(std::vector<ReceivedPacket>& packets, size_t max) = 0;
    // A received packet goes on where it was held: by its name where it has one, else its
    // bytes go back through Send, its zero transport checksums filled in first (so that a
    // packet no longer held still leaves whole).
    virtual void Pass(ReceivedPacket& packet);
    // A received packet that must not go on: it is dropped at once (by its name, else through
    // Discard).
    virtual void Drop(ReceivedPacket& packet);
    // A new packet to go out (a received one's bytes handed back unchanged, as Pass does
    // without a name, go on where it was held; a transport checksum filled in where the device
    // delivered 0 counts as unchanged).
    virtual void Send(const uint8_t* packet, uint32_t length, const NetFilterAddress& address) = 0;
    // A received packet, by its bytes, that must not go on.
    virtual void Discard(const uint8_t* packet, uint32_t length, const NetFilterAddress& address) = 0;
    // The end of a batch: what Send and Discard gathered leaves now.
    virtual void Flush() {}
    // Before a judgement that may take long (the engine's check): another thread reads the
    // packets that come meanwhile, at once, or for a check of a `bounded` text (a name, at
    // most 255 bytes: it ends within microseconds) in a run only once it lasts (the port's
    // next call ends it). A URL is a sender's text of any length, whose canonical form may
    // take milliseconds. Nothing for a port that one thread reads alone.
    virtual void LetOthersRead(bool bounded) {}
    // Ends a waiting Receive, from any thread.
    virtual void Close() = 0;

    // A port over a handed kernel queue: whether the queue stays bound to the port's socket
    // after the device's end, the daemon killed rather than stopped (a daemon that closes the
    // filter takes its queue back first). The ports then judge on without the device, until
    // closed. False for a port that reads through the device. Any thread.
    virtual bool HoldsQueue() const { return false; }
    // The packets waiting in that queue for a verdict, read or not (0 when unknown).
    virtual uint64_t QueueWaiting() const { return 0; }
    // Once the ports have ended: lets through what still waits in that queue and unbinds it,
    // as the daemon does when it takes a queue back. The packets let through; none when they
    // could not be counted (the socket's close then drops them). 0 for a port that holds no
    // queue.
    virtual std::optional<uint64_t> LetQueueGo() { return 0; }
};

// One packet thread's channel over the shared handle. It keeps kChannelDepth RECV
// requests pending, reads their answers in batches (the daemon packs several into one
// message) and sends its requests together in Flush, in one message where they fit (with
// a new RECV for each packet it received). With rings a received packet is named by its
// RECV's id, so its verdict is a VERDICT of a few bytes; without, it goes back whole (SEND,
// DISCARD). None of them asks for an answer (request id 0), since the packet thread ignores
// their failures.
//
// The daemon hands out a TCP connection's segments one at a time (the next after the
// previous one was sent back or discarded), so the threads of one handle never judge two
// segments of one connection at once or out of order.
class PacketChannel final : public PacketPort {
  public:
    static constexpr size_t kChannelDepth = 64;
    static constexpr size_t kMaxBatch = 16;

    // `count` channels over the handle; the handle stays the caller's. One channel at a
    // time leads: only it reads the handle (and the rings). A channel that read several
    // packets at once hands the lead on before they are judged; one that read a single
    // packet keeps it, unless its judgement may take long (LetOthersRead), so that one slow
    // judgement never keeps the others from being read. After a batch, in a run of packets,
    // the leading channel looks for the next one without sleeping (platform/spin_policy.h); channels
    // without the lead sleep until the daemon writes on the handle or a channel that gave
    // the lead up hands it on, and each such event wakes one of them. With the handle's
    // `rings` (OpenRings), requests and answers go through them, and the handle carries only
    // what does not fit, the doorbell of a side that sleeps (or judges), and the end. Empty
    // (errno set) when the channels' wait cannot be set up.
    static std::vector<std::unique_ptr<PacketPort>> Open(
        int handle, size_t count, std::unique_ptr<netfilter::SharedRings> rings = nullptr);
    ~PacketChannel() override;

    bool Receive(std::vector<ReceivedPacket>& packets, size_t max) override;
    void Pass(ReceivedPacket& packet) override;
    void Drop(ReceivedPacket& packet) override;
    void Send(const uint8_t* packet, uint32_t length, const NetFilterAddress& address) override;
    void Discard(const uint8_t* packet, uint32_t length, const NetFilterAddress& address) override;
    void Flush() override;
    void LetOthersRead(bool bounded) override;
    // Shuts the shared handle down: every channel's Receive ends.
    void Close() override;

    struct Shared;

  private:
    PacketChannel(int handle, std::shared_ptr<Shared> shared);
    netfilter::RingReader* Ring() const;
    // Messages of the handle into the buffers without waiting: their count, 0 when there are
    // none, -1 with errno.
    int Read(size_t max);
    // Messages from the ring into the buffers from index `first` on, as Read takes them from
    // the handle: their count, -1 (EPROTO) when the ring cannot be read.
    int TakeRing(netfilter::RingReader& ring, size_t first, size_t max);
    // One look, without waiting, at the handle and the ring: the messages' count or -1.
    int LookOnce(size_t max);
    // What came, looking for it a while after a batch in a run (platform/spin_policy.h): the messages' count, 0
    // when nothing came, -1 with errno.
    int Fetch(size_t max);
    // Takes the lead when no channel holds it.
    bool TakeLead();
    // Gives the lead up (to judge or to sleep). Work that came meanwhile is never left: the
    // daemon rings the doorbell for what it writes from now on, and what waits already is
    // handed on to another channel or reported. kAlways wakes another channel whatever
    // waits (a burst: more is near); kIfWaiting only for what waits; kNever wakes none and
    // returns true when work waits (the caller goes on leading instead of sleeping).
    enum class HandOn { kAlways, kIfWaiting, kNever };
    bool GiveUp(HandOn handOn);
    // Sleeps until the handle brings something, a channel hands work on, or the end.
    void WaitForWork();
    // Ends every channel: the handle was shut down or the daemon went.
    void End();
    void Queue(netfilter::ControlCode code, const uint8_t* packet, uint32_t length, const NetFilterAddress& address);

    int handle_;
    std::shared_ptr<Shared> shared_;
    size_t owed_ = kChannelDepth;  // RECV requests to issue at the next Flush
    bool hot_ = false;             // the last Receive brought packets: look a while before sleeping
    bool leading_ = false;         // this channel reads the handle
    unsigned looks_ = 0;           // looks of the current Fetch
    // Every request of a batch in one message (or a few): one wake of the daemon.
    netfilter::MessageWriter outgoing_{1024};
    struct Buffers;
    std::unique_ptr<Buffers> buffers_;
};

// The packet threads' ports over the kernel queue the daemon handed over (`queue`, which
// they own), with the device `handle`, whose hangup ends them unless the queue stays bound
// to them (HoldsQueue: the daemon was killed; they then judge on); their new IPv4 packets leave
// through the sender the daemon hands (OpenSender), the others (or all, when it gives none)
// through the handle. One port reads the queue at a time and judges what one read brought (every
// packet that waited); having read several, it hands the reading on first. The others sleep
// until the queue brings more, or one hands the reading on: a burst, or a judgement that may
// take long (LetOthersRead), at once while packets wait, after a sleep or for a URL, and for
// a name in a run of packets only once it has lasted (a tick of a timer that runs with the
// run, 1-2 ms). A TCP
// connection's segments are judged one at a time and in order, as on the daemon's path.
// Empty (errno set) when the ports' wait cannot be set up.
std::vector<std::unique_ptr<PacketPort>> OpenQueuePorts(platform::UniqueFd queue, int handle, size_t count);

// Sends the requests gathered in `requests` from message `first` on through the handle, in
// order, a batch per system call; stops at a handle that fails (the daemon went).
void SendRequests(int handle, const netfilter::MessageWriter& requests, size_t first);

// The start sequence into `device` (closed before): open, compile ServiceFilterText, set
// the priority and the queue's length, take the filter's kernel queue when `takeQueue` and
// the daemon hands it over (device.queue), start the filter, set the queue time, then call
// startPacketThread. False when the device is absent or a step up to the filter's start
// failed (the device is then closed again); the queue-tuning failures are logged on `log`
// (when given) and the sequence goes on.
bool StartNetFilterDevice(NetFilterDevice& device, const std::function<void()>& startPacketThread,
                          bool takeQueue = true,
                          const std::function<void(std::string_view)>& log = {});

}  // namespace Velnor::NetFilter
