// A network namespace of a test's own, with its loopback interface up, for a test that runs
// the service: the service and the daemons it starts (the network filter installs firewall
// chains where it runs) then never touch the machine's own network or firewall. The
// namespace has no name: it is held by a descriptor and goes with the object and the last
// process in it, so a test that dies leaves nothing named behind.
//
// VethPair, below it, is the other shape a test's network takes: two named namespaces joined
// by a link, for programs started in either one with "ip netns exec".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

class PrivateNetwork {
  public:
    // Makes the namespace (root only); Made() and Error() tell how that went.
    PrivateNetwork();
    // Ends every process still in the namespace (SIGKILL), then lets it go.
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool Made() const { return fd_ >= 0; }
    const std::string& Error() const { return error_; }

    // Moves the calling process into the namespace; for a forked child before it executes
    // its program (async-signal-safe). False when it could not.
    bool Enter() const noexcept;
    // Runs `work` on a thread that joined the namespace: the sockets it makes (a test's
    // server on 127.0.0.1) live there and are reached from the processes in it.
    void RunInside(const std::function<void()>& work) const;

    // The processes now in the namespace.
    std::vector<pid_t> Processes() const;
    // True once no process is left in the namespace; false when some still are at the end
    // of `limit`.
    bool WaitEmpty(std::chrono::milliseconds limit) const;
    // Ends every process in the namespace with SIGKILL and waits for them to go.
    void KillAll() const;
    // For the end of a test: waits up to `limit` for the processes in the namespace to end,
    // then ends the rest. A line per process that had to be ended ("pid: command line"),
    // empty when none.
    std::string EndLeftovers(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  private:
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string error_;
};

// Two network namespaces of a test's own joined by a veth pair: "va" 198.18.0.1/24 in the
// first (A), "vb" 198.18.0.2/24 in the second (B), each with its loopback up. Both are removed,
// with everything in them (links, firewall rules), when the object goes. Nothing touches the
// machine's own namespace.
class VethPair {
  public:
    enum class Made {
        kReady,
        // The kernel has no network namespaces or no veth links: the one reason to skip.
        kUnsupported,
        // Anything else (not root, a tool missing, a name taken): the test fails on it.
        kFailed,
    };

    // stem: a short prefix of the namespaces' names; the process id follows it, so that
    // tests running at the same time never share a name.
    explicit VethPair(const std::string& stem);
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    // Makes the namespaces and the link (root only). For anything but kReady, Why() says what
    // failed: the step and what it printed.
    Made Make();
    const std::string& Why() const { return why_; }

    const std::string& A() const { return a_; }
    const std::string& B() const { return b_; }

    // A UDP socket of the named namespace, made on a thread that joined it; -1 on failure.
    static int UdpSocketIn(const std::string& ns);

  private:
    // Runs one step of Make; on failure keeps the command and its output in why_.
    bool Step(const std::string& command);

    std::string a_, b_;
    bool added_ = false;
    std::string why_;
};

}  // namespace testing_support
