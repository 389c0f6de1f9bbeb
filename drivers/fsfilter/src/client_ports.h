// The daemon's three ports (scan, abort, query; docs/file-filter.md): root-only sockets
// that take one connection each from a peer running as root, the records read and
// answered, the connection contexts and commands handed to the held opens, and the scan
// port's client told of each request and each abort.
//
// One thread (the daemon's loop). `watch` tells the loop which descriptors to wait on.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "held_opens.h"
#include "platform/unique_fd.h"

namespace fsfilter {

class ClientPorts final : public ScanClient {
  public:
    // `kernelGroup`: the group the scan client may allow opens through (handed over with
    // its connection's result); `closesGroup`: the closes' group, handed over with the
    // result of command 4. `watch(fd, port, add)`: a client's descriptor to wait on, or to
    // forget.
    ClientPorts(int kernelGroup, int closesGroup, std::function<void(int fd, size_t port, bool add)> watch);
    // The held opens the clients' records go to; set before any record is read.
    void Attach(HeldOpens& opens) { opens_ = &opens; }
    ~ClientPorts() override;  // removes the sockets
    ClientPorts(const ClientPorts&) = delete;
    ClientPorts& operator=(const ClientPorts&) = delete;

    // Makes the three sockets (mode 0600); 0 or an errno value with the reason.
    int Listen(std::string* error);
    int ListenerFd(size_t port) const { return listeners_[port].Get(); }

    // A peer came on a port's socket.
    void Accept(size_t port);
    // A connection made elsewhere (a test's socket pair), served as one accepted from
    // process `pid`.
    void Adopt(size_t port, platform::UniqueFd fd, pid_t pid);
    // A record came from a port's client.
    void OnClient(size_t port, Clock::time_point now);

    // Unloading: tells the abort port's client; false when it is not there to hear it.
    bool SayUnloading();
    // The abort port's client (-1 when none), and its answer to the unloading message:
    // true once it came (or the client went).
    int AbortClientFd() const { return clients_[1].fd.Get(); }
    bool TakeUnloadingAnswer();

    // Sends command 4's result, with the numbers of the opens the daemon read that still
    // wait, once they fit in it (at once but for a flood of held opens).
    void FinishHandOver();

    bool SendRequest(const ScanMessage& message, int fd) override;
    bool SendAbort(uint64_t scanId, uint32_t workerId) override;
    bool SendNumberFree(int number) override;

  private:
    struct Client {
        platform::UniqueFd fd;
        bool connected = false;  // its connection context was accepted
        pid_t pid = 0;
    };
    void Disconnect(size_t port);
    void Result(size_t port, uint64_t id, Status status, std::vector<uint8_t> body = {}, int passFd = -1);
    void OnConnect(size_t port, const Record& record);
    void OnCommand(size_t port, const Record& record, platform::UniqueFd passed, Clock::time_point now);

    HeldOpens* opens_ = nullptr;
    const int kernelGroup_, closesGroup_;
    std::function<void(int, size_t, bool)> watch_;
    std::array<platform::UniqueFd, 3> listeners_;
    std::array<std::string, 3> paths_;
    std::array<Client, 3> clients_;  // by port: scan, abort, query
    std::optional<uint64_t> handOver_;  // command 4's record, while its result waits
    bool handedOver_ = false;           // its result went: numbers freed are told
};

}  // namespace fsfilter
