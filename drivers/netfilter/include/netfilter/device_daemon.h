// The network filter daemon: serves the device protocol on its root-only socket, one
// independent filter per connection, and diverts the packets each filter's program
// matches through NFQUEUE.
//
// A started filter becomes chains of this daemon in the mangle table of iptables and
// ip6tables (VNETFLT-<handle>-IN, -OUT, -FWD), hooked only where the program can match,
// whose queue rules carry the program's tests the kernel can make (kernel_match.h), each
// jumping to NFQUEUE with --queue-bypass, so traffic flows while no daemon listens. A
// diverted packet stays held in the kernel without a verdict while its copy waits for a
// RECV; a SEND that carries a held packet's bytes becomes its accept verdict, a DISCARD its
// drop verdict, and other packets leave through a raw socket whose firewall mark the
// chains skip. Held packets that outlive the queue's length or age limits get a drop
// verdict; every packet the daemon reads gets a verdict. A client that reads its filter's
// kernel queue itself (TAKE_QUEUE) is probed and, once silent, taken back: its chains go and
// what it left queued is let through, the count in the log (DaemonOptions::log). A daemon
// that is killed takes nothing back: the client judges on, and the next run keeps the chains
// until the client has let that queue go.
//
// Its parts (private to the library): the loop here; a client's session with its filter and
// requests (client_session.h); the packets from the kernel to their verdict (held_packets.h);
// NFQUEUE and the raw sockets behind the PacketKernel role (kernel_queue.h); the chains
// behind the Firewall role (chains.h). Runs on one thread: Run() until Stop()
// (async-signal-safe) or a fatal error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace netfilter {

inline constexpr uint16_t kQueueBase = 22016;   // first NFQUEUE number of the daemon
inline constexpr uint32_t kInjectMark = 0x564E0000;  // firewall mark of injected packets
inline constexpr uint32_t kInjectMarkMask = 0xFFFF0000;
inline constexpr const char* kChainPrefix = "VNETFLT-";

struct DaemonOptions {
    std::string socketPath;   // default DevicePath()
    int queuesPerFilter = 1;  // >1 spreads a filter's packets over queues by address
    // Where the daemon says what it did on its own: each client taken back because it
    // answered nothing, and every packet let through unjudged, with the count (called on the
    // daemon's thread).
    std::function<void(std::string_view)> log;
};

class DeviceDaemon {
public:
    // Sets up the socket and NFQUEUE and removes chains a previous run left, but those of a
    // queue still bound (RemoveLeftChains), which it removes once the queue is free or 8.2 s
    // have passed. Null and a reason on failure; *unavailable is set when NFQUEUE itself is
    // missing.
    static std::unique_ptr<DeviceDaemon> Create(const DaemonOptions& options, std::string* error,
                                                bool* unavailable);
    ~DeviceDaemon();  // removes every chain, gives every held packet its verdict

    // Serves until Stop(); returns 0, or an errno value after a fatal error.
    int Run();
    void Stop();  // from any thread or a signal handler

    struct Impl;

private:
    explicit DeviceDaemon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Removes every chain of the daemon from iptables and ip6tables; 0 or an errno value.
int RemoveAllChains();
// Removes the chains a daemon that ended left in this network namespace from iptables and
// ip6tables, but those that divert to a queue still bound: a daemon that was killed leaves its
// client's handed queue bound to the client's copy of the socket, and the client judges
// what they divert until a new daemon's filter takes over. 0 or an errno value.
int RemoveLeftChains();

}  // namespace netfilter
