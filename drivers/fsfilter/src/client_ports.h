// The daemon's three ports (scan, abort, query; docs/file-filter.md): root-only sockets
// that take one connection each from a peer running as root, and who reads the opens.
//
// The groups are the daemon's until the scan port's client asks for them (command 4):
// then the daemon stops reading (the loop at once, the overlays' reader once it holds no
// open), and only then does the result go, with the three groups' descriptors, so that
// no open is ever held by both. From then on the client reads and answers every open; the
// daemon probes it on the abort port now and then and takes the groups back when the
// connection ends, however it ended, or when the client answered nothing for the silence
// limit (its connections are then closed). The silence limit follows the kernel's
// lease-break time, read at each look at the client (fsprotocol/silence.h): where that is too
// short for a clean mark to stand, the handed groups' marks are flushed at each look too.
//
// One thread (the daemon's loop). `watch` tells the loop which descriptors to wait on.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/peer_watch.h"
#include "platform/unique_fd.h"

namespace fsfilter {

class ClientPorts {
  public:
    using Clock = std::chrono::steady_clock;
    // The process of the client that read the groups.
    struct Reader {
        pid_t pid = 0;
        int pidfd = -1;    // holds the process (-1: none could be had)
        size_t limit = 0;  // its descriptor limit at command 4: every open it read has a number below it
    };
    struct Hooks {
        // A client's descriptor to wait on, or to forget.
        std::function<void(int fd, size_t port, bool add)> watch;
        // The daemon is to stop reading the groups; true once nothing it read waits
        // unanswered (asked again until it is).
        std::function<bool()> stopReading;
        // The groups to hand over with command 4's result: the opens', the closes' and the
        // overlays'.
        std::function<std::array<int, 3>()> groups;
        // The groups are the daemon's again: `reader` read them (null: they never reached
        // the client), `why` is what happened, `silent` whether it went silent.
        std::function<void(const Reader* reader, const std::string& why, bool silent)> takeBack;
        // The lease-break time is too short for a clean mark to stand: the handed groups'
        // marks go.
        std::function<void()> flushMarks;
        std::function<void(const std::string&)> log;
    };
    ClientPorts(std::chrono::milliseconds scanTimeout, Hooks hooks);
    ~ClientPorts();  // removes the sockets
    ClientPorts(const ClientPorts&) = delete;
    ClientPorts& operator=(const ClientPorts&) = delete;

    // Makes the three sockets (mode 0600); 0 or an errno value with the reason.
    int Listen(std::string* error);
    int ListenerFd(size_t port) const { return listeners_[port].Get(); }

    // A peer came on a port's socket.
    void Accept(size_t port);
    // A record came from a port's client.
    void OnClient(size_t port, Clock::time_point now);

    // Whether the daemon reads the groups (no client asked for them, or it left).
    bool DaemonReads() const { return reading_ == Stage::Daemon; }
    // Sends command 4's result once the daemon's reading has stopped.
    void FinishHandOver(Clock::time_point now);
    // Probes the client that reads and takes the groups back from one that went silent.
    void Tick(Clock::time_point now);
    // When Tick has something to do next (max: nothing).
    Clock::time_point NextDue() const { return watch_.NextDue(); }

    // Unloading: tells the abort port's client; false when it is not there to hear it.
    bool SayUnloading();
    // The abort port's client (-1 when none), and its answer to the unloading message:
    // true once it came (or the client went).
    int AbortClientFd() const { return clients_[1].fd.Get(); }
    bool TakeUnloadingAnswer();

  private:
    enum class Stage { Daemon, HandingOver, Client };
    struct Client {
        platform::UniqueFd fd;
        bool connected = false;  // its connection context was accepted
        pid_t pid = 0;
        platform::UniqueFd process;  // a pidfd of its process
    };
    void Disconnect(size_t port, const std::string& why, bool silent = false);
    // The silence limit as the lease-break time makes it now, and the marks that cannot
    // stand at it.
    void Pace();
    void Result(size_t port, uint64_t id, uint32_t status, std::vector<uint8_t> body = {},
                std::span<const int> passFds = {});
    void OnConnect(size_t port, const std::vector<uint8_t>& body);
    void OnCommand(size_t port, uint64_t id, const std::vector<uint8_t>& body);
    void Log(const std::string& line) const {
        if (hooks_.log) hooks_.log(line);
    }

    const std::chrono::milliseconds scanTimeout_;
    Hooks hooks_;
    std::array<platform::UniqueFd, 3> listeners_;
    std::array<std::string, 3> paths_;
    std::array<Client, 3> clients_;  // by port: scan, abort, query
    Stage reading_ = Stage::Daemon;
    std::optional<uint64_t> handOver_;  // command 4's record id, while its result waits
    size_t readerLimit_ = 0;            // the reading client's descriptor limit
    platform::drivers::PeerWatch watch_;
    uint64_t nextMessage_ = 0;
};

}  // namespace fsfilter
